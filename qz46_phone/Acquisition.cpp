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

std::int32_t PollStep(devbas::Link& link, std::int32_t devNumber, const Value& dat,
                      std::int32_t& scaleDivisor, std::int32_t code) {
  const std::int32_t p = (code > kLastCode || code < 0) ? 0 : code;
  link.setAddress(devNumber);
  const devbas::Exchange x = link.SendRecvFrame(devbas::MakeReadFrame(devNumber, p));
  if (!x.ok()) return -1;
  const devbas::Reply& reply = x.reply;
  const TraceTarget& t = link.trace();

  const double v = reply.word(6);
  const Scaling rule = kCodeRules[static_cast<std::size_t>(p)].cycle;
  const bool scaled =
      devbas::IsScaled(rule, devbas::DependsOnInputSpec(rule) &&
                                 devbas::InputSpecAbove22(t, dat, kInputSpecChannel));
  // Code 0 lands in channel 8 and gives way to alarm bit 4 below.
  devbas::StoreChannel(t, dat, p + kFirstParameterChannel,
                       Value(scaled ? devbas::Scaled(v, scaleDivisor) : v));
  if (p == kDecimalPointCode) {
    scaleDivisor =
        devbas::InputSpecAbove22(t, dat, kInputSpecChannel)
            ? devbas::DivisorForDecimalPlaces(devbas::LoadChannel(t, dat, kDecimalPointChannel))
            : kSensorDivisor;
  }
  devbas::StoreChannel(t, dat, 1, Value(devbas::Scaled(reply.word(0), scaleDivisor)));
  devbas::StoreChannel(t, dat, 2, Value(devbas::Scaled(reply.word(2), scaleDivisor)));
  devbas::StoreChannel(t, dat, 3, Value(static_cast<double>(reply.byte(4))));
  const auto alarms = static_cast<unsigned>(reply.byte(5));
  for (unsigned k = 0; k < 5; ++k)
    devbas::StoreChannel(t, dat, 4 + static_cast<int>(k), Value((alarms >> k) & 1U ? 1.0 : 0.0));
  return 0;
}

std::int32_t Qz46DevObj::InitDevRun(Value& savObj, Value& datObj) {
  host::LookupParent(savObj, datObj, Link.parentSlot(), Link.trace());
  ScaleDivisor = RunStartDivisor(InputRange_, Setpoint_);
  PollIndex = kFirstCode;
  reportRunStart();
  return 0;
}

std::int32_t Qz46DevObj::CollectDevDat(Value& /*datF*/, Value& dat, Value& /*msg*/) {
  const TraceTarget& t = Link.trace();
  const std::int32_t r = PollStep(Link, DevNumber_, dat, ScaleDivisor, PollIndex);
  ++PollIndex;
  if (PollIndex > kLastCode || PollIndex < 0) PollIndex = 0;
  devbas::StoreChannel(t, dat, kStatusChannel, Value(static_cast<std::int16_t>(r == 0 ? 0 : 1)));
  Trap(t, {"read input spec channel", kInputSpecChannel}, [&] {
    // A channel the host's array cannot give keeps InputSpec as it was.
    InputSpec = ToInt16(ArrayOf(dat).load(static_cast<std::size_t>(kInputSpecChannel)));
  });
  return 0;
}

}  // namespace qz::qz46
