// Run start and the acquisition cycle: a rotation of fourteen steps, each
// reading one parameter from every polled loop.
#include <limits>

#include "frame/HostObjects.h"
#include "link/Devbas.h"
#include "qz34m/Qz34mDevObj.h"

namespace qz::qz34m {

namespace {

constexpr std::int16_t kRunStartDivisor = 10;
constexpr std::int32_t kFirstStepIndex = 2;  // the first cycle reads the input specs
constexpr double kInputSpecLimit = 22;

// Channel stores and reads during acquisition are steps of their own: a host
// array that refuses one (too short, not an array) costs that value only.
void Store(const Value& dat, int index, Value value) {
  ResumeNext([&] { ArrayOf(dat).store(static_cast<std::size_t>(index), std::move(value)); });
}

Value Load(const Value& dat, int index) {
  Value v;
  ResumeNext([&] { v = ArrayOf(dat).load(static_cast<std::size_t>(index)); });
  return v;
}

// A divisor is 1, 10, 100 or 1000 once run start has set it; "unset" (0)
// divides by 1 rather than by zero.
double Divide(double raw, std::int16_t divisor) {
  return divisor == 0 ? raw : raw / divisor;
}

bool InputSpecAbove22(const Value& dat, int loop) {
  return ComparesGreater(Load(dat, kInputSpecBlock + loop), kInputSpecLimit);
}

// The divisor named by a loop's decimal-point setting: 1 -> 10, 2 -> 100,
// 3 -> 1000, anything else 1.
std::int16_t DivisorForDecimalPlaces(const Value& places) {
  double d = -1;
  ResumeNext([&] { d = ToDouble(places); });
  if (d == 1) return 10;
  if (d == 2) return 100;
  if (d == 3) return 1000;
  return 1;
}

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
    Store(dat, loop, Value(Divide(devbas::ReplyWord(0), divisor)));
    const double v = devbas::ReplyWord(6);

    if (step >= 9) {
      Store(dat, step + 52, Value(v));  // instrument-wide: the last loop polled wins
      continue;
    }
    const int channel = 6 * (step + 1) + loop;
    switch (step) {
      case 0:
      case 1:
      case 6:
        Store(dat, channel, Value(InputSpecAbove22(dat, loop) ? Divide(v, divisor) : v));
        break;
      case 5:
        if (InputSpecAbove22(dat, loop)) {
          divisor = DivisorForDecimalPlaces(Load(dat, kDecimalPointBlock + loop));
          Store(dat, channel, Value(Divide(v, divisor)));
        } else {
          divisor = kRunStartDivisor;
          Store(dat, channel, Value(v));
        }
        break;
      case 2:
        Store(dat, channel, Value(Divide(v, divisor)));
        break;
      default:  // 3, 4, 7, 8: raw
        Store(dat, channel, Value(v));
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
  Store(dat, 0, Value(static_cast<std::int16_t>(r == 0 ? 0 : 1)));
  for (int k = 1; k <= kMaxLoops; ++k) {
    ResumeNext([&] {
      // A channel the host's array cannot give keeps the entry as it was.
      const Value spec = ArrayOf(dat).load(static_cast<std::size_t>(kInputSpecBlock + k));
      LoopInputSpecs[static_cast<std::size_t>(k)] = ToInt16(spec);
    });
  }
  return 0;
}

}  // namespace qz::qz34m
