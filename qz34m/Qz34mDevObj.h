// The QZ34M multi-loop driver: one device object per instrument of up to six
// control loops, loop L answering at bus address DevNumber + L - 1.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "frame/DevObj.h"
#include "link/Devbas.h"
#include "qz34m/Identity.h"
#include "qz34m/Layout.h"

namespace qz::qz34m {

using LoopDivisorTable = std::array<std::int16_t, kMaxLoops + 1>;

// Loops actually polled and named: LoopCount clamped to 0..6.
[[nodiscard]] int PolledLoops(std::int16_t loopCount);

// One step of the rotation: reads parameter `code` (the device's ParamCodes
// entry of the step) from loops 1..loopCount through `link` and stores PV and
// the value into Dat as the step's rule says. 0 when every loop answered, -1
// at the first failed exchange (later loops are not polled).
std::int32_t PollStep(devbas::Link& link, std::int32_t devNumber, const Value& dat,
                      std::int32_t code, int step, std::int16_t loopCount,
                      LoopDivisorTable& loopDivisors);

// The loop a command's selector names, as the interpreter reads it: its
// first character, a digit giving 0 to 9, anything else 0.
[[nodiscard]] int SelectorLoop(std::string_view selector);
// The bus address a command with that selector goes to on a device at
// `devNumber`: the address at which the selector's loop answers (loop 1 at
// `devNumber`, loop 0 one below it).
[[nodiscard]] std::int64_t SelectorAddress(std::int32_t devNumber, std::string_view selector);

class Qz34mDevObj final : public DevObj {
 public:
  Qz34mDevObj() : DevObj(kQz34mIdentity) {}

  // Fields, in declaration order.
  std::int32_t DevNumber_ = 0;
  std::int16_t LoopCount = 0;
  std::int32_t DevChannel_ = kChannelCount;
  std::int32_t Setpoint_ = 0;
  std::int32_t InputRange_ = 0;
  devbas::Link Link{devbas::LinkVariant::Serial};  // the parent device and the exchange buffer
  std::int32_t PollIndex = 0;
  LoopDivisorTable LoopDivisors{};  // 0 stands for "unset" until run start
  std::array<std::int16_t, kMaxLoops + 1> LoopInputSpecs{};
  std::array<std::int32_t, kSteps> ParamCodes{};

  [[nodiscard]] std::string settingsText() override;
  [[nodiscard]] const LinkStats* exchangeStats() const override { return &Link.stats(); }

 protected:
  [[nodiscard]] TraceTarget& trace() override { return Link.trace(); }
  std::int32_t InitDevRun(Value& savObj, Value& datObj) override;
  std::int32_t RunDevCommand(Value& datObj, const std::string& cmd) override;
  std::int32_t CollectDevDat(Value& datF, Value& dat, Value& msg) override;
  std::string GetDevName() override { return "Zenvar_QZ34M仪表"; }
  std::int32_t SetDevPage(Value& /*savObj*/) override { return 0; }
  std::int32_t InitNewDev(Value& savObj) override;
  std::int32_t InitDevSet(Value& savObj, Value& datObj) override;
  std::int32_t GetChlType(Value& dat, Value& msg) override;
  std::int32_t DevChannel() override { return DevChannel_; }
  std::int32_t GetDevNumber() override { return DevNumber_; }
  void PutDevNumber(std::int32_t value) override { DevNumber_ = value; }
  std::int32_t GetSetpoint() override { return Setpoint_; }
  void PutSetpoint(std::int32_t value) override { Setpoint_ = value; }
  std::int32_t GetLoopSetting() override { return LoopCount; }
  void PutLoopSetting(std::int32_t value) override;
  std::int32_t GetInputRange() override { return InputRange_; }
  void PutInputRange(std::int32_t value) override { InputRange_ = value; }
};

std::shared_ptr<DevObj> MakeDevObj();

}  // namespace qz::qz34m
