// The qz46_phone command interpreter, called by name as the host calls it.
// Input: the command text, then the device's state (address, telephone
// number, run start or not, the divisor and input spec a cycle may have
// left), then the host's answers to look-ups, stores and exchanges.
//
// Beyond the rules of every command: no field of the device changes, a WRITE
// goes out once, a READ at most twice, always to the device's own address
// with its telephone number.
#include <memory>
#include <tuple>

#include "DriverFuzz.h"
#include "qz46_phone/Qz46DevObj.h"

using namespace qz;
using qz::qz46::Qz46DevObj;

namespace {

auto Fields(const Qz46DevObj& o) {
  return std::make_tuple(o.DevNumber_, o.Link.phone(), o.DevChannel_, o.Setpoint_, o.InputRange_,
                         o.Link.parent(), o.ScaleDivisor, o.PollIndex, o.InputSpec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string cmd = in.ConsumeRandomLengthString(160);

  const fuzz::Host host(in, true);
  const auto& parent = host.parent;
  const auto& dat = host.dat;
  const Value& savObj = host.savObj;
  const Value& datObj = host.datObj;
  Qz46DevObj object;

  const std::int32_t devNumber = fuzz::PutDevNumber(in, object, *parent);
  fuzz::PutModemSettings(in, object, *parent);
  if (!in.ConsumeBool()) {
    QZ_REQUIRE(fuzz::Same(fuzz::CallRunTime(object, "InitDevRun", {savObj, datObj}),
                          Value(std::int32_t{0})));
    QZ_REQUIRE(fuzz::IsDivisor(object.ScaleDivisor));
    object.ScaleDivisor = fuzz::Pick<std::int32_t>(in, {object.ScaleDivisor, 10, 1, 100, 1000});
    object.InputSpec =
        fuzz::Pick<std::int16_t>(in, {0, 30, 22, 23, in.ConsumeIntegral<std::int16_t>()});
  }

  const auto before = Fields(object);
  const Value command = in.ConsumeBool() ? fuzz::AnyValue(in) : Value(cmd);
  const Value result = fuzz::CallRunTime(object, "RunDevCommand", {datObj, command});

  QZ_REQUIRE(Fields(object) == before);
  fuzz::CheckCommand(result, parent->exchanges, 2, 1, dat->stores);
  for (const auto& e : parent->exchanges) QZ_REQUIRE(parent->addressOf(e.request[0]) == devNumber);
  return 0;
}
