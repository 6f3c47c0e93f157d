/*
 * Checks the device's configuration members and the channel map that GetChlType writes, through
 * the names the host uses. Map cases set the loop count with put(), call GetChlType with two
 * arrays, then read channel types from the first and texts from the second. No run start is
 * needed, since the map depends on the loop count alone. The count is stored as given within 16
 * bits and held to 0..6 when the map is built, so odd counts are tested both as stored values and
 * by the texts they produce.
 */
#include <gtest/gtest.h>

#include "ChannelMapCases.h"
#include "Qz34mRig.h"

namespace qz::qz34m {
namespace {

using testing::Rig;

// Reads a text back from msg, the second argument of GetChlType; dat, the first, holds the types.
// The result has meaning once a case has passed the rig's own arrays to that call.
std::string Text(const Rig& r, int i) {
  return ToText(ArrayOf(r.msg).load(static_cast<std::size_t>(i)));
}
Value Type(const Rig& r, int i) {
  return ArrayOf(r.dat).load(static_cast<std::size_t>(i));
}

TEST(Qz34mConfig, ConstructionDefaultsAndIdentity) {
  Rig r;
  EXPECT_EQ(r.get("DevChannel"), Value(std::int32_t{66}));
  EXPECT_EQ(r.get("设置回路"), Value(std::int32_t{0}));
  EXPECT_EQ(r.get("DevNumber"), Value(std::int32_t{0}));
  EXPECT_EQ(r.get("DevType"), Value(std::int32_t{1}));
  EXPECT_EQ(r.get("DevStyle"), Value(std::int32_t{1}));
  EXPECT_EQ(r.get("DevIONumber"), Value(std::int32_t{0}));
  EXPECT_EQ(r.get("DevBaseIO"), Value(std::int32_t{0}));
  EXPECT_EQ(r.call("GetDevName"), Value("Zenvar_QZ34M仪表"));
  EXPECT_EQ(r.call("SetDevPage", {r.host.savObj}), Value(std::int32_t{0}));
  EXPECT_EQ(r.call("GetDevHelp"), Value(std::int32_t{0}));
  EXPECT_TRUE(r.host.sav->calls.empty()) << "configuration touched SavObj";
}

TEST(Qz34mConfig, InitNewDevResetsEverythingInitDevSetOnlyAddressAndLoops) {
  Rig r;
  // None of these four values is what a reset gives, so a reset cannot be mistaken for a value
  // left alone. Setpoint 2 and range 5 must outlive InitDevSet for the later zeros to show what
  // InitNewDev clears.
  r.put("Setpoint", Value(std::int32_t{2}));
  r.put("InputRange", Value(std::int32_t{5}));
  r.put("DevNumber", Value(std::int32_t{7}));
  r.put("设置回路", Value(std::int32_t{3}));
  r.call("InitDevSet", {r.host.savObj, r.host.datObj});
  EXPECT_EQ(r.get("Setpoint"), Value(std::int32_t{2}));
  EXPECT_EQ(r.get("InputRange"), Value(std::int32_t{5}));
  EXPECT_EQ(r.get("DevNumber"), Value(std::int32_t{1}));
  EXPECT_EQ(r.get("设置回路"), Value(std::int32_t{6}));
  r.call("InitNewDev", {r.host.savObj});
  EXPECT_EQ(r.get("Setpoint"), Value(std::int32_t{0}));
  EXPECT_EQ(r.get("InputRange"), Value(std::int32_t{0}));
  EXPECT_EQ(r.get("DevChannel"), Value(std::int32_t{66}));
}

TEST(Qz34mConfig, LoopSettingStoresAny16BitValueAndRefusesTheRest) {
  Rig r;
  for (std::int32_t v : {1, 2, 3, 4, 5, 6, 0, -1, 7, 32767, -32768}) {
    r.put("设置回路", Value(v));
    EXPECT_EQ(r.get("设置回路"), Value(v));
  }
  // The conversion to 16 bits throws before LoopCount is assigned, so the 3 stored here must still
  // be read back after both refusals.
  r.put("设置回路", Value(std::int32_t{3}));
  EXPECT_THROW(r.put("设置回路", Value(std::int32_t{32768})), HostError);
  EXPECT_THROW(r.put("设置回路", Value(std::int32_t{-32769})), HostError);
  EXPECT_EQ(r.get("设置回路"), Value(std::int32_t{3}));
}

TEST(Qz34mChannelMap, SixLoopsNameEveryChannel) {
  Rig r;
  r.put("设置回路", Value(std::int32_t{6}));
  ASSERT_EQ(r.call("GetChlType", {r.dat, r.msg}), Value(std::int32_t{0}));
  EXPECT_EQ(Type(r, 0), Value(std::int16_t{1}));
  EXPECT_EQ(Text(r, 0), "通讯状态");
  for (int i = 1; i < 66; ++i) {
    EXPECT_EQ(Type(r, i), Value(std::int16_t{2})) << i;
    EXPECT_EQ(Text(r, i).find("未使用"), std::string::npos) << i;
  }
  // The first channel of a block is its offset plus 1, as 13 = 12 + 1; 60 = 54 + 6 is the last
  // per-loop channel, and the instrument-wide ones follow.
  const std::pair<int, const char*> texts[] = {
      {1, "回路1PV值"}, {6, "回路6PV值"}, {7, "H.AL(1)"}, {13, "L.oA(1)"}, {19, "dF(1)"},
      {25, "Sn-34(1)"}, {31, "Sn-1(1)"},  {37, "diL(1)"}, {43, "diH(1)"},  {49, "ALP(1)"},
      {55, "Sn-2(1)"},  {60, "Sn-2(6)"},  {61, "Cn"},     {62, "bAud"},    {63, "Addr"},
      {64, "nonc"},     {65, "Loc"}};
  for (const auto& [i, text] : texts) EXPECT_EQ(Text(r, i), text) << i;
}

TEST(Qz34mChannelMap, LoopsBeyondLoopCountAreNotInUse) {
  struct Case {
    std::int32_t loopCount;
    std::vector<std::pair<int, const char*>> texts;
  };
  const Case cases[] = {
      {1,
       {{1, "回路1PV值"},
        {2, "回路2未使用"},
        {7, "H.AL(1)"},
        {8, "H.AL(2)未使用"},
        {60, "Sn-2(6)未使用"},
        {61, "Cn"}}},
      {0, {{0, "通讯状态"}, {1, "回路1未使用"}, {7, "H.AL(1)未使用"}, {65, "Loc"}}},
      // Outside 0..6: above 6 counts as 6, below 0 as 0.
      {7, {{6, "回路6PV值"}, {60, "Sn-2(6)"}}},
      {32767, {{6, "回路6PV值"}}},
      {-1, {{1, "回路1未使用"}, {61, "Cn"}}},
  };
  for (const auto& c : cases) {
    Rig r;
    r.put("设置回路", Value(c.loopCount));
    ASSERT_EQ(r.call("GetChlType", {r.dat, r.msg}), Value(std::int32_t{0})) << c.loopCount;
    for (const auto& [i, text] : c.texts) EXPECT_EQ(Text(r, i), text) << c.loopCount << " @" << i;
    for (int i = 1; i < 66; ++i) EXPECT_EQ(Type(r, i), Value(std::int16_t{2}));
  }
}

TEST(Qz34mChannelMap, WritesOnlyTheFirst66EntriesAndRepeatsIdentically) {
  Rig r;
  r.put("设置回路", Value(std::int32_t{2}));
  Value dat = MakeArray(80);
  Value msg = MakeArray(80);
  for (std::size_t i = 66; i < 80; ++i) {
    ArrayOf(dat).store(i, Value("tail"));
    ArrayOf(msg).store(i, Value("tail"));
  }
  r.call("GetChlType", {dat, msg});
  // A copy, not a reference: the second call writes into the same array, and a reference would
  // compare that array with itself.
  const auto first = dynamic_cast<VectorArray&>(ArrayOf(msg)).items();
  for (std::size_t i = 66; i < 80; ++i) {
    EXPECT_EQ(ArrayOf(dat).load(i), Value("tail"));
    EXPECT_EQ(ArrayOf(msg).load(i), Value("tail"));
  }
  r.call("GetChlType", {dat, msg});
  EXPECT_EQ(dynamic_cast<VectorArray&>(ArrayOf(msg)).items(), first);
}

TEST(Qz34mChannelMap, ShortArraysFailToTheCallerAfterWritingWhatFits) {
  Rig r;
  r.put("设置回路", Value(std::int32_t{6}));
  // Ten entries hold indices 0 to 9. The map writes 0, 1, 7 and then 13, where the store into dat
  // throws.
  Value dat = MakeArray(10);
  Value msg = MakeArray(10);
  try {
    r.call("GetChlType", {dat, msg});
    FAIL() << "short arrays accepted";
  } catch (const HostError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::OutOfRange);
  }
  // Loop 1's measured value (index 1) and its block-1 text (index 7) fit; the
  // block-2 channel of loop 1 (index 13) was the first that did not.
  EXPECT_EQ(ArrayOf(msg).load(1), Value("回路1PV值"));
  EXPECT_EQ(ArrayOf(msg).load(7), Value("H.AL(1)"));
  // Index 2 would fit, but loop 2 comes after the whole of loop 1.
  EXPECT_TRUE(ArrayOf(msg).load(2).empty());
}

// GetChlType reaches dat for the type before msg for the text, so a refused type must leave msg
// unreached for that entry.
TEST(Qz34mChannelMap, EachArrayIsReachedOnlyWhenItsFirstStoreComes) {
  qz::testing::ExpectEachArrayReachedOnlyWhenItsFirstStoreComes<Rig>();
}

}  // namespace
}  // namespace qz::qz34m
