// The qz46_phone dial-up driver: one single-loop QZ46 instrument at one bus
// address, reached through the modem of the host's parent device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "frame/DevObj.h"
#include "link/Devbas.h"
#include "qz46_phone/Identity.h"
#include "qz46_phone/Rules.h"

namespace qz::qz46 {

// Reads parameter `code` (above 25 reads 0) through the modem link and stores the
// reply into Dat. 0 after a valid reply, -1 when the exchange failed (Dat is
// then untouched). May re-derive `scaleDivisor` (code 12).
std::int32_t PollStep(devbas::Link& link, std::int32_t devNumber, const Value& dat,
                      std::int32_t& scaleDivisor, std::int32_t code);

// The first divisor of a run, from the configured input range and decimal places.
[[nodiscard]] std::int32_t RunStartDivisor(std::int32_t inputRange, std::int32_t setpoint);

class Qz46DevObj final : public DevObj {
 public:
  Qz46DevObj() : DevObj(kQz46Identity) {}

  // Fields, in declaration order.
  std::int32_t DevNumber_ = 0;
  std::int32_t DevChannel_ = kChannelCount;
  std::int32_t Setpoint_ = 0;
  std::int32_t InputRange_ = 0;
  // The parent device, the telephone number (property StrPhone) and the exchange buffer.
  devbas::Link Link{devbas::LinkVariant::Modem};
  std::int32_t ScaleDivisor = 0;
  std::int32_t PollIndex = 0;
  std::int16_t InputSpec = 0;

  [[nodiscard]] std::string settingsText() override;
  [[nodiscard]] const LinkStats* exchangeStats() const override { return &Link.stats(); }

 protected:
  [[nodiscard]] TraceTarget& trace() override { return Link.trace(); }
  std::int32_t InitDevRun(Value& savObj, Value& datObj) override;
  std::int32_t RunDevCommand(Value& datObj, const std::string& cmd) override;
  std::int32_t CollectDevDat(Value& datF, Value& dat, Value& msg) override;
  std::string GetDevName() override { return "Zenvar_QZ46仪表"; }
  std::int32_t SetDevPage(Value& /*savObj*/) override { return 0; }
  std::int32_t InitNewDev(Value& savObj) override;
  std::int32_t InitDevSet(Value& savObj, Value& datObj) override;
  std::int32_t GetChlType(Value& dat, Value& msg) override;
  std::int32_t DevChannel() override { return DevChannel_; }
  std::int32_t GetDevNumber() override { return DevNumber_; }
  void PutDevNumber(std::int32_t value) override { DevNumber_ = value; }
  std::string GetStrPhone() override { return Link.phone(); }
  void PutStrPhone(const std::string& value) override { Link.setPhone(value); }
  std::int32_t GetSetpoint() override { return Setpoint_; }
  void PutSetpoint(std::int32_t value) override { Setpoint_ = value; }
  std::int32_t GetInputRange() override { return InputRange_; }
  void PutInputRange(std::int32_t value) override { InputRange_ = value; }
};

std::shared_ptr<DevObj> MakeDevObj();

}  // namespace qz::qz46
