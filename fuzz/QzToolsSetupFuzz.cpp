// The QzTools setup record: run start reads eight items through a SavObj
// whose items, types and failures come from the input, then registers with
// the parent and starts it listening; page requests, commands and cycles are
// mixed in, all called by name.
//
// Run start and the page request let nothing escape and run start returns 0;
// a direct page request fails only as a host error; the channel count is
// LastChannel + 1 with both tables of that size (0, the tables kept, for a
// negative LastChannel); a run start that ends with
// the parent registers once and listens once.
#include <memory>

#include "DriverFuzz.h"
#include "sim/SimSetupPage.h"
#include "qztools/QzToolsDevObj.h"

using namespace qz;
using qz::qztools::QzToolsDevObj;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const fuzz::Host host(in, true);
  const auto& parent = host.parent;
  const auto& dat = host.dat;
  const Value& savObj = host.savObj;
  const Value& datObj = host.datObj;
  auto pages = std::make_shared<sim::SimSetupPageFactory>();
  QzToolsDevObj object(pages);

  for (int rounds = in.ConsumeIntegralInRange<int>(1, 4); rounds > 0; --rounds) {
    pages->failCreate = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    pages->failCall = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    pages->result = in.ConsumeIntegral<std::int32_t>();
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: {
        const std::size_t registrations = parent->registrations;
        const std::size_t listens = parent->listens;
        const std::size_t tableA = object.SetupTableA.size();
        const std::size_t tableB = object.SetupTableB.size();
        QZ_REQUIRE(fuzz::Same(fuzz::CallRunTime(object, "InitDevRun", {savObj, datObj}),
                              Value(std::int32_t{0})));
        QZ_REQUIRE(object.DevChannel_ >= 0 && object.DevChannel_ <= qztools::kMaxLastChannel + 1);
        // Tables are sized for the channel count up to their bound, and never past it; a
        // negative LastChannel (no channels) sizes none and they keep what they held.
        const auto channels = static_cast<std::size_t>(object.DevChannel_);
        if (channels == 0) {
          QZ_REQUIRE(object.SetupTableA.size() == tableA);
          QZ_REQUIRE(object.SetupTableB.size() == tableB);
        } else if (channels <= qztools::kMaxSetupTableEntries) {
          QZ_REQUIRE(object.SetupTableA.size() == channels);
          QZ_REQUIRE(object.SetupTableB.size() == channels);
        } else {
          QZ_REQUIRE(object.SetupTableA.size() <= qztools::kMaxSetupTableEntries);
          QZ_REQUIRE(object.SetupTableB.size() <= qztools::kMaxSetupTableEntries);
        }
        QZ_REQUIRE(object.DatObjRef == ObjectRef(dat));
        if (object.ParentDevice == ObjectRef(parent)) {
          QZ_REQUIRE(parent->registrations == registrations + 1);
          QZ_REQUIRE(parent->listens == listens + 1);
        }
        std::vector<Value> none;
        QZ_REQUIRE(fuzz::Same(object.invoke("DevChannel", CallKind::PropertyGet, none),
                              Value(object.DevChannel_)));
        break;
      }
      case 1: {
        const Value r =
            fuzz::CallRunTime(object, "DevPropertyPage", {savObj, datObj, Value(), Value()});
        QZ_REQUIRE(r.kind() == ValueKind::Int32);
        break;
      }
      case 2: {
        std::vector<Value> args{savObj};
        try {
          object.invoke("SetDevPage", CallKind::Method, args);
        } catch (const HostError&) {
        }
        break;
      }
      case 3:
        QZ_REQUIRE(fuzz::Same(fuzz::CallRunTime(object, "RunDevCommand",
                                                {datObj, Value(in.ConsumeRandomLengthString(40))}),
                              Value(std::int32_t{0})));
        break;
      default:
        QZ_REQUIRE(
            fuzz::Same(fuzz::CallRunTime(object, "CollectDevDat", {Value(), MakeArray(2), Value()}),
                       Value(std::int32_t{0})));
        break;
    }
  }
  return 0;
}
