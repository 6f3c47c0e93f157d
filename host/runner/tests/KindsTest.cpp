// The table of device kinds: names as plant files and --device take them,
// the addresses each kind occupies and those its commands reach, and a
// device object of each that names itself as its DLL would.
#include <gtest/gtest.h>

#include "host/kinds/Kinds.h"
#include "host/runner/DeviceRunner.h"

namespace qz::kinds {
namespace {

TEST(Kinds, NamesAsThePlantAndTheCommandLineWriteThem) {
  ASSERT_EQ(PlantKindNames(), (std::vector<std::string>{"qz34m", "qz46"}));
  const struct {
    const char* name;
    const Kind* kind;
  } cases[] = {{"qz34m", &KindOf(DeviceKind::Qz34m)},
               {"QZ46", &KindOf(DeviceKind::Qz46)},
               {"Qz34M", &KindOf(DeviceKind::Qz34m)},
               {"qztools", nullptr},
               {"qz46 ", nullptr},
               {"", nullptr}};
  for (const auto& c : cases) EXPECT_EQ(FindPlantKind(c.name), c.kind) << c.name;
}

TEST(Kinds, AddressesOccupiedAndReachedByCommands) {
  const struct {
    DeviceKind kind;
    std::int32_t loops;
    std::int64_t span;
  } spans[] = {{DeviceKind::Qz34m, 6, 6}, {DeviceKind::Qz34m, 1, 1}, {DeviceKind::Qz34m, 0, 1},
               {DeviceKind::Qz46, 6, 1},  {DeviceKind::QzTools, 3, 1}};
  for (const auto& c : spans) {
    EXPECT_EQ(AddressSpan(c.kind, c.loops), c.span) << KindOf(c.kind).label << " " << c.loops;
  }
  // A QZ34M command goes to the loop its selector's first digit names; a
  // QZ46's always to the device's own address.
  EXPECT_EQ(KindOf(DeviceKind::Qz34m).commandAddress(7, "3SV"), 9);
  EXPECT_EQ(KindOf(DeviceKind::Qz34m).commandAddress(7, "SV"), 6);
  EXPECT_EQ(KindOf(DeviceKind::Qz46).commandAddress(7, "3SV"), 7);
}

TEST(Kinds, EachMakesItsOwnDeviceObject) {
  for (const DeviceKind k : {DeviceKind::Qz34m, DeviceKind::Qz46, DeviceKind::QzTools}) {
    const Kind& row = KindOf(k);
    EXPECT_EQ(row.kind, k);
    ASSERT_NE(row.make(), nullptr) << row.label;
    EXPECT_EQ(std::string(runner::KindName(k)), row.label);
  }
  EXPECT_FALSE(KindOf(DeviceKind::QzTools).simModel.has_value());
  EXPECT_EQ(SimulatedLine(DeviceKind::Qz46, 1, 1, 1)->line(), sim::Line::Modem);
}

}  // namespace
}  // namespace qz::kinds
