// Run start and the acquisition cycle: a rotation of fourteen steps, each
// reading one parameter from every polled loop.
#include <limits>

#include "frame/HostObjects.h"
#include "link/Channels.h"
#include "link/Devbas.h"
#include "qz34m/Qz34mDevObj.h"

namespace qz::qz34m {

namespace {

constexpr std::int16_t kRunStartDivisor = 10;
constexpr std::int32_t kFirstStepIndex = 2;  // the first cycle reads the input specs

}  // namespace

std::int32_t PollStep(const ObjectRef& parent, std::int32_t devNumber, const Value& dat,
                      std::int32_t code, int step, std::int16_t loopCount,
                      LoopDivisorTable& loopDivisors) {
  const int loops = PolledLoops(loopCount);
  for (int loop = 1; loop <= loops; ++loop) {
    const std::int64_t address = std::int64_t{devNumber} + loop - 1;
    if (address < std::numeric_limits<std::int32_t>::min() ||
        address > std::numeric_limits<std::int32_t>::max()) {
      return -1;  // no bus address: counts as a loop that does not answer
    }
    const auto a = static_cast<std::int32_t>(address);
    if (devbas::SendRecvFrame(devbas::MakeReadFrame(a, code).view(), parent, a) != 0) return -1;

    std::int16_t& divisor = loopDivisors[static_cast<std::size_t>(loop)];
    devbas::StoreChannel(dat, loop, Value(devbas::Scaled(devbas::ReplyWord(0), divisor)));
    const double v = devbas::ReplyWord(6);

    if (step >= 9) {
      devbas::StoreChannel(dat, step + 52, Value(v));  // instrument-wide: the last loop polled wins
      continue;
    }
    const int channel = 6 * (step + 1) + loop;
    switch (step) {
      case 0:
      case 1:
      case 6:
        devbas::StoreChannel(
            dat, channel,
            Value(devbas::InputSpecAbove22(dat, kInputSpecBlock + loop) ? devbas::Scaled(v, divisor)
                                                                        : v));
        break;
      case 5:
        if (devbas::InputSpecAbove22(dat, kInputSpecBlock + loop)) {
          divisor =
              devbas::DivisorForDecimalPlaces(devbas::LoadChannel(dat, kDecimalPointBlock + loop));
          devbas::StoreChannel(dat, channel, Value(devbas::Scaled(v, divisor)));
        } else {
          divisor = kRunStartDivisor;
          devbas::StoreChannel(dat, channel, Value(v));
        }
        break;
      case 2:
        devbas::StoreChannel(dat, channel, Value(devbas::Scaled(v, divisor)));
        break;
      default:  // 3, 4, 7, 8: raw
        devbas::StoreChannel(dat, channel, Value(v));
        break;
    }
  }
  return 0;
}

std::int32_t Qz34mDevObj::InitDevRun(Value& savObj, Value& datObj) {
  host::LookupParent(savObj, datObj, ParentDevice);
  ParamCodes = kParamCodes;
  LoopDivisors.fill(kRunStartDivisor);
  PollIndex = kFirstStepIndex;
  return 0;
}

std::int32_t Qz34mDevObj::CollectDevDat(Value& /*datF*/, Value& dat, Value& /*msg*/) {
  ++PollIndex;
  if (PollIndex > kSteps - 1 || PollIndex < 0) PollIndex = 0;
  const std::int32_t r =
      PollStep(ParentDevice, DevNumber_, dat, ParamCodes[static_cast<std::size_t>(PollIndex)],
               PollIndex, LoopCount, LoopDivisors);
  devbas::StoreChannel(dat, 0, Value(static_cast<std::int16_t>(r == 0 ? 0 : 1)));
  for (int k = 1; k <= kMaxLoops; ++k) {
    ResumeNext([&] {
      // A channel the host's array cannot give keeps the entry as it was.
      const Value spec = ArrayOf(dat).load(static_cast<std::size_t>(kInputSpecBlock) +
                                           static_cast<std::size_t>(k));
      LoopInputSpecs[static_cast<std::size_t>(k)] = ToInt16(spec);
    });
  }
  return 0;
}

}  // namespace qz::qz34m
