// The table of device kinds: names as plant files and --device take them,
// the addresses each kind occupies and those its commands reach, and a
// device object of each that names itself as its DLL would, and the
// parameter each channel the plant may write reaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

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
  } spans[] = {{DeviceKind::Qz34m, 6, 6},
               {DeviceKind::Qz34m, 1, 1},
               {DeviceKind::Qz34m, 0, 1},
               {DeviceKind::Qz46, 6, 1},
               {DeviceKind::QzTools, 3, 1}};
  for (const auto& c : spans) {
    EXPECT_EQ(AddressSpan(c.kind, c.loops), c.span) << KindOf(c.kind).label << " " << c.loops;
  }
  // A QZ34M command goes to the loop its selector's first digit names; a
  // QZ46's always to the device's own address.
  EXPECT_EQ(KindOf(DeviceKind::Qz34m).commandAddress(7, "3SV"), 9);
  EXPECT_EQ(KindOf(DeviceKind::Qz34m).commandAddress(7, "SV"), 6);
  EXPECT_EQ(KindOf(DeviceKind::Qz46).commandAddress(7, "3SV"), 7);
}

// Each channel the plant may write names the WRITE operand of its own
// parameter: written through the driver to a simulated instrument, that
// channel, and no other of the map's parameters, reads the new value once
// the rotation came round. Measured values, flags, the status and the
// line's own settings (baud rate, address) are not written.
TEST(Kinds, EachWritableChannelIsWrittenByItsOwnOperand) {
  const struct {
    DeviceKind kind;
    std::vector<std::size_t> readOnly;
  } kinds[] = {
      // The status, the six PVs, bAud and Addr.
      {DeviceKind::Qz34m, {0, 1, 2, 3, 4, 5, 6, 62, 63}},
      // The status, PV, MV, the five alarm flags, the baud rate and address.
      {DeviceKind::Qz46, {0, 1, 3, 4, 5, 6, 7, 8, 29, 30}},
  };
  for (const auto& k : kinds) {
    runner::DeviceConfig config;
    config.kind = k.kind;
    config.loops = KindOf(k.kind).maxLoops;
    if (k.kind == DeviceKind::Qz46) config.phone = "1";
    const auto freshRunner = [&] {
      auto r =
          std::make_unique<runner::DeviceRunner>(k.kind, SimulatedLine(k.kind, 1, config.loops, 5));
      r->configure(config);
      EXPECT_EQ(r->start(), 0);
      return r;
    };
    const std::size_t rotation = k.kind == DeviceKind::Qz34m ? 14 : 26;
    const std::vector<runner::Channel> map = freshRunner()->channels();
    for (const runner::Channel& c : map) {
      const bool readOnly =
          std::find(k.readOnly.begin(), k.readOnly.end(), c.index) != k.readOnly.end();
      EXPECT_EQ(c.writeOperand.empty(), readOnly) << c.name;
      if (readOnly) continue;
      auto r = freshRunner();
      std::vector<Value> before;
      for (std::size_t i = 0; i < rotation; ++i) before = r->collect().values;
      const double value = ToDouble(before[c.index]) + 3;
      const std::string write = "WRITE(" + c.writeOperand + "," + std::to_string(value) + ")";
      ASSERT_EQ(r->command(write).result, 0) << write;
      std::vector<Value> after;
      for (std::size_t i = 0; i < rotation; ++i) after = r->collect().values;
      EXPECT_DOUBLE_EQ(ToDouble(after[c.index]), value) << c.name << " by " << write;
      for (const runner::Channel& other : map) {
        if (other.index == c.index || other.writeOperand.empty()) continue;
        // The decimal places and the input type rescale their loop's values.
        if (c.name.starts_with("Sn") || c.name.starts_with("diP")) break;
        EXPECT_EQ(ToDouble(after[other.index]), ToDouble(before[other.index]))
            << other.name << " changed by " << write;
      }
    }
  }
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
