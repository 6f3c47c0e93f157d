#include "frame/Trace.h"

#include <chrono>
#include <string>

namespace qz {

std::string_view OutcomeName(ExchangeOutcome outcome) {
  switch (outcome) {
    case ExchangeOutcome::Ok:
      return "ok";
    case ExchangeOutcome::NoParent:
      return "no-parent";
    case ExchangeOutcome::HostResult:
      return "host-result";
    case ExchangeOutcome::BadReply:
      return "bad-reply";
    case ExchangeOutcome::ShortBuffer:
      return "short-buffer";
  }
  return "unknown";
}

namespace {

class System final : public Clock {
 public:
  [[nodiscard]] std::int64_t wallMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  [[nodiscard]] std::int64_t monotonicUs() const override {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

// Immutable and stateless: one instance serves every device.
const System kSystem;

}  // namespace

const Clock& SystemClock() {
  return kSystem;
}

void ReportStep(const TraceTarget& target, std::string_view step, std::string_view error) noexcept {
  if (target.sink == nullptr) return;
  try {
    StepEvent e;
    e.timeMs = target.clock->wallMs();
    e.device = target.device;
    e.member = target.member;
    e.step = step;
    e.error = error;
    target.sink->stepFailed(e);
  } catch (...) {
    // A sink that fails loses this event, nothing else.
  }
}

void ReportStep(const TraceTarget& target, std::string_view what, std::int64_t number,
                std::string_view error) noexcept {
  if (target.sink == nullptr) return;
  try {
    std::string step(what);
    step += ' ';
    step += std::to_string(number);
    ReportStep(target, step, error);
  } catch (...) {
    // Out of memory for the step's name: the event is lost, nothing else.
  }
}

}  // namespace qz
