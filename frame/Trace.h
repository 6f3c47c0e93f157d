// What a device reports about its own work while it runs: every exchange
// with its parent device and every step of a run-time member that failed
// and was skipped. A host that wants to see them attaches a sink; with none
// attached a device pays one branch per exchange.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>

namespace qz {

// How one exchange ended, as far as the parent device reveals it.
enum class ExchangeOutcome : std::uint8_t {
  Ok,
  NoParent,     // no parent device, its member missing, or the host raised
  HostResult,   // the parent answered a result other than 10
  BadReply,     // result 10 but the checksum does not match the address
  ShortBuffer,  // result 10 but the parent left fewer than 10 bytes, or no byte array
};
inline constexpr std::size_t kExchangeOutcomes = 5;

// "ok", "no-parent", "host-result", "bad-reply", "short-buffer".
[[nodiscard]] std::string_view OutcomeName(ExchangeOutcome outcome);

struct ExchangeEvent {
  std::int64_t timeMs = 0;  // wall clock at the start of the try, ms since 1970-01-01 UTC
  std::string_view device;  // the device's label, as its host named it
  std::int32_t address = 0;
  int tryNumber = 1;  // 1 for the first try of a request
  std::span<const std::uint8_t> request;
  // What the parent left as the reply, also when it was refused: ten bytes
  // for ok and bad-reply, what there is for short-buffer, the count the
  // parent reported for host-result; empty when nothing came back.
  std::span<const std::uint8_t> reply;
  ExchangeOutcome outcome = ExchangeOutcome::Ok;
  std::int32_t hostResult = 0;  // the parent's result (0 when the call failed)
  std::optional<std::int32_t>
      claimedAddress;      // bad-reply: a bus address (0..255) whose checksum the reply carries
  std::string_view error;  // no-parent: why
  std::int64_t durationUs = 0;
};

// A step of a run-time member that failed and was skipped.
struct StepEvent {
  std::int64_t timeMs = 0;
  std::string_view device;
  std::string_view member;  // "CollectDevDat", "InitDevRun", ...
  std::string_view step;    // what was skipped: "store channel 7", "look up the parent device", ...
  std::string_view error;
};

class TraceSink {
 public:
  TraceSink() = default;
  TraceSink(const TraceSink&) = delete;
  TraceSink& operator=(const TraceSink&) = delete;
  virtual ~TraceSink() = default;

  virtual void exchange(const ExchangeEvent& event) = 0;
  virtual void stepFailed(const StepEvent& event) = 0;
  // A run start, with the device's settings as "name=value" pairs separated by blanks.
  virtual void runStarted(std::int64_t timeMs, std::string_view device, std::string_view settings) {
    (void)timeMs;
    (void)device;
    (void)settings;
  }
};

// The two clocks a device reads: the wall clock for the time of an event and
// a monotonic clock for durations. Tests hand in their own.
class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;
  [[nodiscard]] virtual std::int64_t wallMs() const = 0;
  [[nodiscard]] virtual std::int64_t monotonicUs() const = 0;
};

// The system's clocks.
[[nodiscard]] const Clock& SystemClock();

// Where one device reports: the sink (none by default), the device's label,
// the run-time member it is in and the clocks.
struct TraceTarget {
  TraceSink* sink = nullptr;
  std::string_view device;
  std::string_view member;
  const Clock* clock = &SystemClock();
};

// Reports a skipped step to the target's sink, if any. Never raises.
void ReportStep(const TraceTarget& target, std::string_view step, std::string_view error) noexcept;

// As ReportStep, the step named `what` followed by a number ("store channel 7").
void ReportStep(const TraceTarget& target, std::string_view what, std::int64_t number,
                std::string_view error) noexcept;

// Runs one step of a run-time member: a failure of any kind inside `step` is
// trapped, reported as `what` and the caller carries on with its next step.
// Returns whether the step completed.
template <class F>
bool Trap(const TraceTarget& target, std::string_view what, F&& step) noexcept {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    ReportStep(target, what, e.what());
  } catch (...) {
    ReportStep(target, what, "unknown failure");
  }
  return false;
}

// As Trap, for a step named by `what` and a number.
template <class F>
bool Trap(const TraceTarget& target, std::string_view what, std::int64_t number,
          F&& step) noexcept {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    ReportStep(target, what, number, e.what());
  } catch (...) {
    ReportStep(target, what, number, "unknown failure");
  }
  return false;
}

}  // namespace qz
