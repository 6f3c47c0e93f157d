// Run start and the acquisition cycle: one parameter code per cycle over the
// modem, with the measured, set and output values and the alarm flags
// refreshed from every reply.
#include <cmath>

#include "frame/HostObjects.h"
#include "link/Channels.h"
#include "link/Devbas.h"
#include "qz46_phone/Qz46DevObj.h"

namespace qz::qz46 {

namespace {

constexpr std::int32_t kSensorDivisor = 10;  // thermocouple and resistance inputs
constexpr std::int32_t kDecimalPointCode = 12;

}  // namespace

std::int32_t RunStartDivisor(std::int32_t inputRange, std::int32_t setpoint) {
  if (inputRange == 0 || inputRange == 1) return kSensorDivisor;
  // 10 to the power of the decimal places, in single precision. Places
  // outside 0..3 are held at the nearest end, so the divisor is never 0 and
  // never overflows.
  if (setpoint < 0) return 1;
  if (setpoint > 3) return 1000;
  return static_cast<std::int32_t>(std::lround(std::pow(10.0F, static_cast<float>(setpoint))));
}

std::int32_t PollStep(const ObjectRef& parent, std::int32_t devNumber, const Value& dat,
                      std::int32_t& scaleDivisor, std::int32_t code, const std::string& phone) {
  const std::int32_t p = (code > kLastCode || code < 0) ? 0 : code;
  const auto frame = devbas::MakeReadFrame(devNumber, p);
  if (devbas::SendRecvFrame(frame.view(), parent, devNumber, phone) != 0) return -1;

  const double v = devbas::ReplyWord(6);
  switch (p) {
    case 1:
    case 2:
    case 13:
    case 14:
      devbas::StoreChannel(
          dat, p + 8,
          Value(devbas::InputSpecAbove22(dat, kInputSpecChannel) ? devbas::Scaled(v, scaleDivisor)
                                                                 : v));
      break;
    case 3:
    case 4:
    case 5:
    case 7:
    case 16:
      devbas::StoreChannel(dat, p + 8, Value(devbas::Scaled(v, scaleDivisor)));
      break;
    default:  // raw; code 0 lands in channel 8 and gives way to alarm bit 4 below
      devbas::StoreChannel(dat, p + 8, Value(v));
      break;
  }
  if (p == kDecimalPointCode) {
    scaleDivisor =
        devbas::InputSpecAbove22(dat, kInputSpecChannel)
            ? devbas::DivisorForDecimalPlaces(devbas::LoadChannel(dat, kDecimalPointChannel))
            : kSensorDivisor;
  }
  devbas::StoreChannel(dat, 1, Value(devbas::Scaled(devbas::ReplyWord(0), scaleDivisor)));
  devbas::StoreChannel(dat, 2, Value(devbas::Scaled(devbas::ReplyWord(2), scaleDivisor)));
  devbas::StoreChannel(dat, 3, Value(static_cast<double>(devbas::ReplyByte(4))));
  const auto alarms = static_cast<unsigned>(devbas::ReplyByte(5));
  for (unsigned k = 0; k < 5; ++k)
    devbas::StoreChannel(dat, 4 + static_cast<int>(k), Value((alarms >> k) & 1U ? 1.0 : 0.0));
  return 0;
}

std::int32_t Qz46DevObj::InitDevRun(Value& savObj, Value& datObj) {
  host::LookupParent(savObj, datObj, ParentDevice);
  ScaleDivisor = RunStartDivisor(InputRange_, Setpoint_);
  PollIndex = kFirstCode;
  return 0;
}

std::int32_t Qz46DevObj::CollectDevDat(Value& /*datF*/, Value& dat, Value& /*msg*/) {
  const std::int32_t r =
      PollStep(ParentDevice, DevNumber_, dat, ScaleDivisor, PollIndex, StrPhone_);
  ++PollIndex;
  if (PollIndex > kLastCode || PollIndex < 0) PollIndex = 0;
  devbas::StoreChannel(dat, 0, Value(static_cast<std::int16_t>(r == 0 ? 0 : 1)));
  ResumeNext([&] {
    // A channel the host's array cannot give keeps InputSpec as it was.
    InputSpec = ToInt16(ArrayOf(dat).load(static_cast<std::size_t>(kInputSpecChannel)));
  });
  return 0;
}

}  // namespace qz::qz46
