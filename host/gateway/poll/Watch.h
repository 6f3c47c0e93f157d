// What the gateway shows of itself over HTTP: a copy of each line's live
// state (its port, its devices' states, last records, statistics and recent
// exchanges) that the line's polling thread keeps up to date as it goes, and
// that readers copy out under a lock of its own. A reader never takes the
// line's lock, never waits for an exchange, and the polling thread never
// waits for a reader longer than the time to copy a few hundred bytes.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame/Stats.h"
#include "frame/Trace.h"
#include "host/gateway/Histogram.h"
#include "host/gateway/State.h"
#include "host/gateway/config/Config.h"
#include "host/gateway/poll/Publisher.h"
#include "host/runner/DeviceRunner.h"
#include "host/runner/Wire.h"

namespace qz::gateway {

// A frame's bytes kept in place (a request is 8 bytes, a reply 10): keeping
// an exchange allocates nothing.
class FrameBytes {
 public:
  static constexpr std::size_t kKept = 16;
  FrameBytes() = default;
  FrameBytes(std::initializer_list<std::uint8_t> bytes) {
    assign(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
  }
  // The first kKept bytes of `bytes`.
  void assign(std::span<const std::uint8_t> bytes) {
    size_ = std::min(bytes.size(), kKept);
    std::copy_n(bytes.begin(), size_, data_.begin());
  }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_.data(), size_}; }

 private:
  std::array<std::uint8_t, kKept> data_{};
  std::size_t size_ = 0;
};

// One exchange as the page lists it.
struct ExchangeView {
  std::int64_t timeMs = 0;  // wall clock, ms since 1970
  int tryNumber = 1;
  FrameBytes tx;
  FrameBytes rx;
  ExchangeOutcome outcome = ExchangeOutcome::Ok;
  std::int32_t hostResult = 0;
  std::string error;                           // no-parent: why
  std::optional<std::int32_t> claimedAddress;  // bad-reply: the address the reply's checksum names
  std::int64_t durationUs = 0;
};

// A device's last record as published, typed: the window renders it as the
// JSON topic carried it.
struct RecordKept {
  std::uint64_t seq = 0;
  std::int64_t timeMs = 0;
  runner::Cycle cycle;
  std::vector<runner::ValueMark> marks;
};

// The exchanges each device keeps for its row on the page.
inline constexpr std::size_t kExchangesKept = 32;

struct DeviceView {
  std::string name;
  runner::DeviceKind kind = runner::DeviceKind::Qz34m;
  std::int32_t address = 0;
  std::int32_t loops = 0;
  std::int64_t intervalMs = 0;
  std::vector<runner::Channel> channels;  // the driver's channel map, once known
  DeviceState state = DeviceState::Unknown;
  std::string cause;
  bool hasLink = false;  // whether `link` holds the device's statistics yet
  LinkStats link;
  DurationHistogram latency;  // every exchange, in seconds
  std::uint64_t cycles = 0;
  std::uint64_t failedCycles = 0;
  double lastCycleS = 0;                // how long the last cycle took
  std::optional<RecordKept> record;     // the last record published; none before the first
  std::int64_t lastGoodMs = -1;         // wall clock of the last good cycle
  std::vector<ExchangeView> exchanges;  // oldest first; only when asked for
};

struct LineView {
  std::string name;
  LineKind kind = LineKind::Sim;
  std::string path;
  bool open = false;
  std::string fault;  // why the port is not open, when it is not
  std::uint64_t opens = 0;
  std::uint64_t reconnects = 0;  // openings after the first
  double exchangesPerSecond = 0;
  std::vector<DeviceView> devices;
};

// How much a view carries: the counters and states only (metrics, health:
// cheapest to copy), with each device's channel map and last record (the
// plant as JSON), or with its exchanges kept too (the page's device rows).
enum class ViewDepth : std::uint8_t { Counters, Summary, Exchanges };

class LineWatch {
 public:
  explicit LineWatch(const LineSpec& spec);
  LineWatch(const LineWatch&) = delete;
  LineWatch& operator=(const LineWatch&) = delete;
  ~LineWatch();

  // Told by the line's polling thread.
  void opened();
  void closed(const std::string& cause);
  void channels(std::size_t device, const std::vector<runner::Channel>& channels);
  void state(std::size_t device, DeviceState state, const std::string& cause);
  // A cycle done: the device's statistics after it (nullptr: none), the
  // record published (nullptr: none), whether it was good and its length.
  void cycled(std::size_t device, const LinkStats* link, const RecordView* record, bool good,
              std::chrono::steady_clock::duration took);
  // Where the device's exchanges are reported: kept in its ring and timed in
  // its histogram. Lives as long as this watch.
  [[nodiscard]] TraceSink& trace(std::size_t device);

  // Any thread: a copy of the line as it stands.
  [[nodiscard]] LineView view(ViewDepth depth) const;

 private:
  class Sink;
  void exchanged(std::size_t device, const ExchangeEvent& event);

  mutable std::mutex mutex_;
  LineView line_;
  std::vector<std::unique_ptr<Sink>> sinks_;
  // Each device's last kExchangesKept exchanges, overwritten in turn: its
  // slots and where the next one goes.
  std::vector<std::vector<ExchangeView>> rings_;
  std::vector<std::size_t> ringNext_;
  // (time, exchanges on the line) about once a second, for the rate.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
  std::uint64_t exchanges_ = 0;
};

}  // namespace qz::gateway
