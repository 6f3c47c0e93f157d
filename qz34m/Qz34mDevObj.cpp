// Configuration members and the channel map of the QZ34M device object.
#include "qz34m/Qz34mDevObj.h"

#include <algorithm>
#include <string>

namespace qz::qz34m {

namespace {

constexpr std::string_view kNotInUse = "未使用";

// The text of a per-loop channel: "回路" L "PV值" for the measured value,
// the step's label stem, L and ")" for the others; a loop that is not polled
// says so ("回路" L "未使用", "H.AL(" L ")未使用").
std::string LoopChannelText(const StepRule* step, int loop, bool polled) {
  std::string text(step == nullptr ? "回路" : step->label);
  text += std::to_string(loop);
  if (step == nullptr) {
    text += polled ? "PV值" : kNotInUse;
  } else {
    text += ')';
    if (!polled) text += kNotInUse;
  }
  return text;
}

}  // namespace

int PolledLoops(std::int16_t loopCount) {
  return std::clamp<int>(loopCount, 0, kMaxLoops);
}

std::shared_ptr<DevObj> MakeDevObj() {
  return std::make_shared<Qz34mDevObj>();
}

void Qz34mDevObj::PutLoopSetting(std::int32_t value) {
  LoopCount = ToInt16(Value(value));
}

std::int32_t Qz34mDevObj::InitNewDev(Value& /*savObj*/) {
  DevChannel_ = kChannelCount;
  Setpoint_ = 0;
  InputRange_ = 0;
  DevNumber_ = 1;
  LoopCount = kMaxLoops;
  return 0;
}

std::int32_t Qz34mDevObj::InitDevSet(Value& /*savObj*/, Value& /*datObj*/) {
  DevNumber_ = 1;
  LoopCount = kMaxLoops;
  return 0;
}

std::int32_t Qz34mDevObj::GetChlType(Value& dat, Value& msg) {
  // Each entry is written once, in this order, type before text; each array
  // is reached only when its store comes, so a store the host's arrays refuse
  // stops here and reaches the host with everything before it kept.
  auto put = [&](int index, std::int16_t type, std::string text) {
    const auto i = static_cast<std::size_t>(index);
    ArrayOf(dat).store(i, Value(type));
    ArrayOf(msg).store(i, Value(std::move(text)));
  };
  put(kStatusChannel, 1, "通讯状态");
  const int polled = PolledLoops(LoopCount);
  for (int loop = 1; loop <= kMaxLoops; ++loop) {
    put(kMeasuredBlock + loop, 2, LoopChannelText(nullptr, loop, loop <= polled));
    for (const StepRule& step : kStepRules) {
      if (step.block != 0) put(step.block + loop, 2, LoopChannelText(&step, loop, loop <= polled));
    }
  }
  for (const StepRule& step : kStepRules) {
    if (step.block == 0) put(step.wideChannel, 2, std::string(step.label));
  }
  return 0;
}

}  // namespace qz::qz34m

namespace qz::qz34m {

std::string Qz34mDevObj::settingsText() {
  return "DevNumber=" + std::to_string(DevNumber_) + " loops=" + std::to_string(LoopCount) +
         " Setpoint=" + std::to_string(Setpoint_) + " InputRange=" + std::to_string(InputRange_);
}

}  // namespace qz::qz34m
