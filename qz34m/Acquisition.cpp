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

std::int32_t PollStep(devbas::Link& link, std::int32_t devNumber, const Value& dat,
                      std::int32_t code, int step, std::int16_t loopCount,
                      LoopDivisorTable& loopDivisors) {
  const StepRule& rule = kStepRules[static_cast<std::size_t>(step)];
  const TraceTarget& t = link.trace();
  const int loops = PolledLoops(loopCount);
  for (int loop = 1; loop <= loops; ++loop) {
    const std::int64_t address = std::int64_t{devNumber} + loop - 1;
    if (address < std::numeric_limits<std::int32_t>::min() ||
        address > std::numeric_limits<std::int32_t>::max()) {
      return -1;  // no bus address: counts as a loop that does not answer
    }
    const auto a = static_cast<std::int32_t>(address);
    link.setAddress(a);
    const devbas::Exchange x = link.SendRecvFrame(devbas::MakeReadFrame(a, code));
    if (!x.ok()) return -1;

    std::int16_t& divisor = loopDivisors[static_cast<std::size_t>(loop)];
    devbas::StoreChannel(t, dat, loop, Value(devbas::Scaled(x.reply.word(0), divisor)));
    const double v = x.reply.word(6);
    const bool specAbove22 = devbas::DependsOnInputSpec(rule.scaling) &&
                             devbas::InputSpecAbove22(t, dat, kInputSpecBlock + loop);
    if (rule.derivesDivisor) {
      divisor = specAbove22 ? devbas::DivisorForDecimalPlaces(
                                  devbas::LoadChannel(t, dat, kDecimalPointBlock + loop))
                            : kRunStartDivisor;
    }
    const bool scaled = devbas::IsScaled(rule.scaling, specAbove22);
    // An instrument-wide parameter has one channel: the last loop polled wins.
    devbas::StoreChannel(t, dat, StepChannel(rule, loop),
                         Value(scaled ? devbas::Scaled(v, divisor) : v));
  }
  return 0;
}

std::int32_t Qz34mDevObj::InitDevRun(Value& savObj, Value& datObj) {
  host::LookupParent(savObj, datObj, Link.parentSlot(), Link.trace());
  ParamCodes = kParamCodes;
  LoopDivisors.fill(kRunStartDivisor);
  PollIndex = kFirstStepIndex;
  reportRunStart();
  return 0;
}

std::int32_t Qz34mDevObj::CollectDevDat(Value& /*datF*/, Value& dat, Value& /*msg*/) {
  const TraceTarget& t = Link.trace();
  ++PollIndex;
  if (PollIndex > kSteps - 1 || PollIndex < 0) PollIndex = 0;
  const std::int32_t r =
      PollStep(Link, DevNumber_, dat, ParamCodes[static_cast<std::size_t>(PollIndex)], PollIndex,
               LoopCount, LoopDivisors);
  devbas::StoreChannel(t, dat, kStatusChannel, Value(static_cast<std::int16_t>(r == 0 ? 0 : 1)));
  for (int k = 1; k <= kMaxLoops; ++k) {
    Trap(t, {"read input spec channel", kInputSpecBlock + k}, [&] {
      // A channel the host's array cannot give keeps the entry as it was.
      const Value spec = ArrayOf(dat).load(static_cast<std::size_t>(kInputSpecBlock) +
                                           static_cast<std::size_t>(k));
      LoopInputSpecs[static_cast<std::size_t>(k)] = ToInt16(spec);
    });
  }
  return 0;
}

}  // namespace qz::qz34m
