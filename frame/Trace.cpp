#include "frame/Trace.h"

#include <chrono>
#include <string>

namespace qz {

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

const TraceTarget& Untraced() {
  static const TraceTarget kNowhere;
  return kNowhere;
}

void ReportStep(const TraceTarget& target, const StepName& name, std::string_view error) noexcept {
  if (target.sink == nullptr) return;
  try {
    std::string numbered;
    std::string_view step = name.what;
    if (name.number) {
      numbered = std::string(name.what) + ' ' + std::to_string(*name.number);
      step = numbered;
    }
    StepEvent e;
    e.timeMs = target.clock->wallMs();
    e.device = target.device;
    e.member = target.member;
    e.step = step;
    e.error = error;
    target.sink->stepFailed(e);
  } catch (...) {
    // A sink that fails, or no memory for the step's name: this event is
    // lost, nothing else.
  }
}

}  // namespace qz
