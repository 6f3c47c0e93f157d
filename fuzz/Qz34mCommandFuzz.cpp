// The QZ34M command interpreter, called by name as the host calls it.
// Input: the command text, then the device's state (address, run start or
// not, the divisors and input specs a cycle may have left), then the host's
// answers to look-ups, stores and exchanges.
//
// Beyond the rules of every command: no field of the device changes, and
// frames go only to the loops 0 to 6 of the device, for one of its fourteen
// parameter codes.
#include <algorithm>
#include <memory>
#include <tuple>

#include "DriverFuzz.h"
#include "qz34m/Qz34mDevObj.h"

using namespace qz;
using qz::qz34m::Qz34mDevObj;

namespace {

auto Fields(const Qz34mDevObj& o) {
  return std::make_tuple(o.DevNumber_, o.LoopCount, o.DevChannel_, o.Setpoint_, o.InputRange_,
                         o.Link.parent(), o.PollIndex, o.LoopDivisors, o.LoopInputSpecs,
                         o.ParamCodes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string cmd = in.ConsumeRandomLengthString(160);

  const fuzz::Host host(in, false);
  const auto& parent = host.parent;
  const auto& dat = host.dat;
  const Value& savObj = host.savObj;
  const Value& datObj = host.datObj;
  Qz34mDevObj object;

  const std::int32_t devNumber = fuzz::PutDevNumber(in, object, *parent);
  const bool runStarted = !in.ConsumeBool();
  if (runStarted) {
    QZ_REQUIRE(fuzz::Same(fuzz::CallRunTime(object, "InitDevRun", {savObj, datObj}),
                          Value(std::int32_t{0})));
    for (std::size_t loop = 0; loop < object.LoopDivisors.size(); ++loop) {
      object.LoopDivisors[loop] = fuzz::Pick<std::int16_t>(in, {10, 1, 100, 1000});
      object.LoopInputSpecs[loop] =
          fuzz::Pick<std::int16_t>(in, {0, 30, 22, 23, in.ConsumeIntegral<std::int16_t>()});
    }
  }

  const auto before = Fields(object);
  const Value command = in.ConsumeBool() ? fuzz::AnyValue(in) : Value(cmd);
  const Value result = fuzz::CallRunTime(object, "RunDevCommand", {datObj, command});

  QZ_REQUIRE(Fields(object) == before);
  fuzz::CheckCommand(result, parent->exchanges, 2, 2, dat->stores);
  for (const auto& e : parent->exchanges) {
    const std::int64_t loop = parent->addressOf(e.request[0]) - devNumber + 1;
    QZ_REQUIRE(loop >= 0 && loop <= 6);
    if (runStarted) {
      QZ_REQUIRE(std::count(qz34m::kParamCodes.begin(), qz34m::kParamCodes.end(), e.request[3]) ==
                 1);
    }
  }
  return 0;
}
