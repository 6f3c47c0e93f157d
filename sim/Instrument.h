// A simulated temperature controller that speaks the wire protocol from the
// instrument's side: it takes 8-byte request frames, keeps a table of
// parameter values per loop address, applies writes and answers with the
// 10-byte reply. A request whose checksum does not match is ignored, as a
// real instrument ignores it. Measured values drift toward the set value with
// a little seeded noise, so runs are alive yet repeatable.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace qz::sim {

enum class Model : std::uint8_t {
  Qz34m,  // up to six loops at consecutive addresses
  Qz46,   // one loop, alarm bits live
};

struct InstrumentConfig {
  Model model = Model::Qz34m;
  std::int32_t firstAddress = 1;
  int loops = 6;  // QZ34M only; clamped to 1..6, QZ46 has one
  std::uint64_t seed = 1;
};

// Parameter codes the simulator gives a meaning to.
namespace code {
inline constexpr int kSetValue = 0;
inline constexpr int kHighAlarm = 1;
inline constexpr int kLowAlarm = 2;
inline constexpr int kDeviationHigh = 3;
inline constexpr int kDeviationLow = 4;
inline constexpr int kInputSpec = 11;
inline constexpr int kDecimalPoint = 12;
inline constexpr int kAddress = 22;
}  // namespace code

using Reply = std::array<std::uint8_t, 10>;
using Request = std::array<std::uint8_t, 8>;

class Instrument {
 public:
  struct Loop {
    std::int32_t address = 0;
    double pv = 0;  // raw units (tenths with one decimal place)
    std::uint8_t mv = 0;
    std::uint8_t forcedAlarm = 0;  // bits OR-ed into the alarm byte (bit 4: sensor fault)
    bool silent = false;
    std::array<std::int16_t, 256> params{};
  };

  // `unit` numbers the instrument among those sharing one line (0 for the
  // first or only one). Later units start from other measured and set values,
  // so that whoever reads the line can tell which instrument answered.
  explicit Instrument(InstrumentConfig config, int unit = 0);

  // Serves one request frame. No reply when no loop takes it: wrong length,
  // an address no loop has, a checksum that does not match, a silent loop or
  // an unknown command byte.
  std::optional<Reply> serve(std::span<const std::uint8_t> request);

  [[nodiscard]] const InstrumentConfig& config() const { return config_; }
  [[nodiscard]] std::vector<Loop>& loops() { return loops_; }
  [[nodiscard]] const std::vector<Loop>& loops() const { return loops_; }
  // The loop at `address`, or nullptr.
  Loop* loop(std::int32_t address);

  void setParameter(std::int32_t address, int code, std::int16_t value);
  [[nodiscard]] std::int16_t parameter(std::int32_t address, int code);
  void setSilent(std::int32_t address, bool silent);
  [[nodiscard]] std::uint64_t served() const { return served_; }
  // A frozen instrument answers with the values as set, without drifting.
  bool frozen = false;

  // The alarm byte the loop reports now.
  [[nodiscard]] static std::uint8_t AlarmBits(const Loop& loop);
  // A reply with its checksum seeded with `address`.
  [[nodiscard]] static Reply MakeReply(std::int16_t pv, std::int16_t sv, std::uint8_t mv,
                                       std::uint8_t alarm, std::int16_t param,
                                       std::int32_t address);
  // A request frame as the drivers build it (for simulator-side tests and tools).
  [[nodiscard]] static Request MakeRequest(std::int32_t address, std::uint8_t command,
                                           std::uint8_t code, std::int16_t value);

 private:
  void advance(Loop& loop);

  InstrumentConfig config_;
  std::vector<Loop> loops_;
  std::mt19937_64 rng_;
  std::uint64_t served_ = 0;
};

}  // namespace qz::sim
