// What a device reports about its own work while it runs: every exchange
// with its parent device and every step of a run-time member that failed
// and was skipped. A host that wants to see them attaches a sink; with none
// attached a device pays one branch per exchange.
#pragma once

#include <array>
#include <cstddef>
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

// Every outcome with the name that the traces, the trace file, the
// statistics and the gateway give it, in the order of the enumeration: Ok
// first, then the failures. What walks the outcomes walks this table.
struct OutcomeEntry {
  ExchangeOutcome outcome;
  std::string_view name;
};
inline constexpr std::array<OutcomeEntry, 5> kOutcomes{{
    {ExchangeOutcome::Ok, "ok"},
    {ExchangeOutcome::NoParent, "no-parent"},
    {ExchangeOutcome::HostResult, "host-result"},
    {ExchangeOutcome::BadReply, "bad-reply"},
    {ExchangeOutcome::ShortBuffer, "short-buffer"},
}};
// The failures: every outcome but Ok, in the same order.
inline constexpr std::span<const OutcomeEntry> kFailureOutcomes =
    std::span<const OutcomeEntry>(kOutcomes).subspan(1);

namespace detail {
consteval bool OutcomesInOrder() {
  for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
    if (static_cast<std::size_t>(kOutcomes[i].outcome) != i) return false;
  }
  return kOutcomes[0].outcome == ExchangeOutcome::Ok;
}
static_assert(OutcomesInOrder(), "kOutcomes lists the outcomes in the enumeration's order");
}  // namespace detail

// The position of `outcome` in kOutcomes (and in arrays counted by outcome).
[[nodiscard]] constexpr std::size_t OutcomeIndex(ExchangeOutcome outcome) {
  return static_cast<std::size_t>(outcome);
}

// "ok", "no-parent", "host-result", "bad-reply", "short-buffer".
[[nodiscard]] constexpr std::string_view OutcomeName(ExchangeOutcome outcome) {
  const std::size_t i = OutcomeIndex(outcome);
  return i < kOutcomes.size() ? kOutcomes[i].name : std::string_view("unknown");
}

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

// A target that reports nowhere: for a step whose failure the device
// swallows without a word (the help viewer, a setting read as a number).
[[nodiscard]] const TraceTarget& Untraced();

// What a skipped step is called in the trace: a name, with a number after
// it when one is given ("store channel 7").
struct StepName {
  // Implicit: a text is a step's name.
  StepName(const char* name) : what(name) {}       // NOLINT(google-explicit-constructor)
  StepName(std::string_view name) : what(name) {}  // NOLINT(google-explicit-constructor)
  StepName(std::string_view name, std::int64_t n) : what(name), number(n) {}

  std::string_view what;
  std::optional<std::int64_t> number;
};

// Reports a skipped step to the target's sink, if any. Never raises.
void ReportStep(const TraceTarget& target, const StepName& step, std::string_view error) noexcept;

// Runs one step of a run-time member: a failure of any kind inside `step` is
// trapped, reported to `target` as the step `name` and the caller carries on
// with its next step. Returns whether the step completed. The one way the
// frame, the link and the drivers run a step that must not stop the member.
template <class F>
bool Trap(const TraceTarget& target, const StepName& name, F&& step) noexcept {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    ReportStep(target, name, e.what());
  } catch (...) {
    ReportStep(target, name, "unknown failure");
  }
  return false;
}

}  // namespace qz
