/*
 * Drives the device object through its host-facing members against a simulated instrument on a
 * modem line, and checks the frames sent, the values stored and the state left behind. Most tests
 * call Rig::start first, then either collect(), which polls one parameter code and moves PollIndex
 * on, or command(), which runs one READ or WRITE. Some set PollIndex, ScaleDivisor or InputSpec
 * directly on the object to reach a given code or scaling without running the whole rotation.
 * Expected frames are built for address 1, which InitNewDev assigns.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ChannelMapCases.h"
#include "DeviceRig.h"
#include "qz46_phone/Qz46DevObj.h"

namespace qz::qz46 {
namespace {

using sim::ExchangeFault;

// Includes a hyphen and a space, so the comparison with the parent's call argument also shows that
// the number is passed on unchanged.
constexpr const char* kPhone = "0571-8765 4321";

// Joins one device object to a simulated instrument and to a parent that expects kPhone.
// Construction leaves the object unconfigured, so a test can examine its defaults or the behaviour
// before run start; the others call start().
struct Rig : qz::testing::DeviceRig<Qz46DevObj> {
  Rig() : DeviceRig(sim::Line::Modem, {sim::Model::Qz46, 1, 1, 5}, kChannelCount) {
    host.parent->requiredPhone = kPhone;
  }
  // InitNewDev, the number to dial, then run start.
  void start(std::int32_t inputRange = 5, std::int32_t setpoint = 1) {
    // Has to come before the property puts, because InitNewDev sets InputRange and Setpoint back
    // to 0. initDevRun comes last, as the starting divisor is derived from those two.
    call("InitNewDev", {host.savObj});
    put("StrPhone", Value(kPhone));
    put("InputRange", Value(inputRange));
    put("Setpoint", Value(setpoint));
    initDevRun();
  }
};

// The instrument answers at address 1.
std::string R(std::int32_t code) {
  return qz::testing::ReadFrameText(1, code);
}
// Takes the value as it stands in the frame, after limiting, scaling and rounding: WRITE(3.5,2)
// with divisor 10 is expected as W(4, 20).
std::string W(std::int32_t code, std::int32_t value) {
  return qz::testing::WriteFrameText(1, code, value);
}

// ---- configuration and channel map ----

TEST(Qz46Config, DefaultsAndIdentity) {
  Rig r;
  EXPECT_EQ(r.get("DevChannel"), Value(std::int32_t{34}));
  // The address is 0 until InitNewDev or InitDevSet makes it 1.
  EXPECT_EQ(r.get("DevNumber"), Value(std::int32_t{0}));
  EXPECT_EQ(r.get("StrPhone"), Value(""));
  EXPECT_EQ(r.call("GetDevName"), Value("Zenvar_QZ46仪表"));
  EXPECT_EQ(r.call("SetDevPage", {r.host.savObj}), Value(std::int32_t{0}));
  EXPECT_EQ(r.get("DevType"), Value(std::int32_t{1}));
  EXPECT_EQ(r.get("DevBaseIO"), Value(std::int32_t{0}));

  r.put("Setpoint", Value(std::int32_t{2}));
  r.put("InputRange", Value(std::int32_t{5}));
  r.put("StrPhone", Value("12345"));
  r.put("DevNumber", Value(std::int32_t{9}));
  // Resets the address and nothing else, so Setpoint keeps its 2 below.
  r.call("InitDevSet", {r.host.savObj, r.host.datObj});
  EXPECT_EQ(r.get("DevNumber"), Value(std::int32_t{1}));
  EXPECT_EQ(r.get("Setpoint"), Value(std::int32_t{2}));
  r.call("InitNewDev", {r.host.savObj});
  EXPECT_EQ(r.get("Setpoint"), Value(std::int32_t{0}));
  EXPECT_EQ(r.get("InputRange"), Value(std::int32_t{0}));
  // InitNewDev clears the two settings but leaves the telephone number alone.
  EXPECT_EQ(r.get("StrPhone"), Value("12345"));
  EXPECT_EQ(r.object->PollIndex, 10);
  // Both calls were given the save object and neither may touch it.
  EXPECT_TRUE(r.host.sav->calls.empty());
}

// The texts are written out again here instead of being taken from the driver's tables, so an
// accidental edit there makes this test fail.
TEST(Qz46ChannelMap, AllThirtyFourEntriesByteForByte) {
  const char* texts[34] = {"通讯状态",
                           "PV值",
                           "SV值",
                           "MV值",
                           "HlAL报警",
                           "LoAL报警",
                           "dHAl报警",
                           "dLAL报警",
                           "orAL报警",
                           "HIAL 上限报警",
                           "LoAL 下限报警",
                           "dHAL 正偏差报警",
                           "dLAL 负偏差报警",
                           "dF   回差",
                           "CtrL 控制方式",
                           "M5   保持参数",
                           "P    速率参数",
                           "t    滞后参数",
                           "Ctl  控制周期",
                           "Sn   输入规格",
                           "diP  小数点位置",
                           "diL  下限显示",
                           "diH  上限显示",
                           "ALP  报警输出定义",
                           "Sc   输入修正",
                           "oP1  主输出规格",
                           "OPL  输出下限",
                           "OPH  输出上限",
                           "CF   系统功能定义",
                           "波特率",
                           "通讯地址",
                           "dL   数字滤波大小",
                           "run  运行参数",
                           "LOC  参数锁"};
  Rig r;
  r.dat = MakeArray(40);
  r.msg = MakeArray(40);
  // The arrays are longer than the channel map, so a store past channel 33 would overwrite one of
  // these markers.
  for (std::size_t i = 34; i < 40; ++i) ArrayOf(r.msg).store(i, Value("keep"));
  // The same in every state: fresh, configured, running.
  for (int state = 0; state < 3; ++state) {
    if (state == 1) r.call("InitNewDev", {r.host.savObj});
    if (state == 2) r.start();
    ASSERT_EQ(r.call("GetChlType", {r.dat, r.msg}), Value(std::int32_t{0}));
    for (int i = 0; i < 34; ++i) {
      EXPECT_EQ(r.text(i), texts[i]) << i;
      // Type 1 marks the status channel and the five alarm flags, type 2 the numeric channels.
      const bool onOff = i == 0 || (i >= 4 && i <= 8);
      EXPECT_EQ(r.channel(i), Value(std::int16_t{onOff ? std::int16_t{1} : std::int16_t{2}})) << i;
    }
    for (int i = 34; i < 40; ++i) EXPECT_EQ(r.text(i), "keep");
  }
  // The types of channels 9 to 33 do not fit in 20 elements, so the call throws in that loop. The
  // alarm texts were stored before it, which is why channel 8 already has its text.
  Value shortDat = MakeArray(20);
  Value shortMsg = MakeArray(20);
  EXPECT_THROW(r.call("GetChlType", {shortDat, shortMsg}), HostError);
  EXPECT_EQ(ArrayOf(shortMsg).load(8), Value("orAL报警"));
}

TEST(Qz46ChannelMap, EachArrayIsReachedOnlyWhenItsFirstStoreComes) {
  qz::testing::ExpectEachArrayReachedOnlyWhenItsFirstStoreComes<Rig>();
}

// ---- run start and acquisition ----

TEST(Qz46Acquisition, RunStartDivisorFromInputRangeAndDecimalPlaces) {
  struct Case {
    std::int32_t inputRange, setpoint, divisor;
  };
  // Ranges 0 and 1 give 10 whatever the setpoint. Ranges 5 and 9 give ten to the power of the
  // setpoint held within 0..3, so -4 gives 1 and 7 gives 1000; the largest 32-bit value shows that
  // the limit is applied before it can overflow.
  for (const auto& c :
       {Case{0, 2, 10}, Case{1, 3, 10}, Case{5, 2, 100}, Case{5, 0, 1}, Case{9, 1, 10},
        Case{9, 3, 1000}, Case{9, -4, 1}, Case{9, 7, 1000}, Case{9, 2147483647, 1000}}) {
    Rig r;
    r.start(c.inputRange, c.setpoint);
    EXPECT_EQ(r.object->ScaleDivisor, c.divisor) << c.inputRange << "/" << c.setpoint;
    EXPECT_EQ(r.object->PollIndex, 10);
  }
}

TEST(Qz46Acquisition, CodesOfTheFirstCyclesAndThePhoneNumberOnEveryExchange) {
  Rig r;
  r.start();
  std::vector<std::string> expected;
  // Twenty-one cycles, enough to go from the starting code 10 through 25 and on past the wrap to
  // 0.
  for (std::int32_t code :
       {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 0, 1, 2, 3, 4}) {
    ASSERT_EQ(r.collect(), 0);
    EXPECT_EQ(r.channel(0), Value(std::int16_t{0})) << code;
    expected.push_back(R(code));
  }
  EXPECT_EQ(r.frames(), expected);
  // Argument 6 of the parent's call carries the number to dial.
  for (const auto& call : r.host.parent->calls) EXPECT_EQ(call.args.at(6), Value(kPhone));
}

TEST(Qz46Acquisition, CodeTwelveRederivesTheDivisorBeforeChannelsOneAndTwo) {
  struct Case {
    double channel19;
    std::int16_t decimals;
    std::int32_t divisor;
  };
  // Above specification 22 the decimals set the divisor, so 3 gives 1000. At 22 the divisor is 10
  // even though the instrument reports 3 decimals.
  for (const auto& c : {Case{25, 3, 1000}, Case{25, 0, 1}, Case{25, 2, 100}, Case{22, 3, 10}}) {
    Rig r;
    r.start(5, 1);  // divisor 10 until code 12
    r.host.instrument->frozen = true;
    r.host.instrument->loops()[0].pv = 1234;
    // Parameter 0 is the set value, which also comes back in the reply to other codes and lands in
    // channel 2.
    r.host.instrument->setParameter(1, 0, 1000);
    r.host.instrument->setParameter(1, 11, static_cast<std::int16_t>(c.channel19));
    r.host.instrument->setParameter(1, 12, c.decimals);
    r.collect();  // code 10
    r.collect();  // code 11 -> channel 19
    // Channel 19 must hold the specification before code 12 is polled, since the new divisor
    // depends on both.
    ASSERT_EQ(r.channel(19), Value(c.channel19));
    r.collect();  // code 12
    EXPECT_EQ(r.channel(20), Value(static_cast<double>(c.decimals)));
    EXPECT_EQ(r.object->ScaleDivisor, c.divisor) << c.channel19 << "/" << c.decimals;
    // The new divisor already applies in the cycle that read it: with 3 decimals 1234 becomes
    // 1.234, where the old divisor would have left 123.4.
    EXPECT_EQ(r.channel(1), Value(1234.0 / c.divisor));
    EXPECT_EQ(r.channel(2), Value(1000.0 / c.divisor));
    EXPECT_EQ(r.object->InputSpec, static_cast<std::int16_t>(c.channel19));
  }
}

TEST(Qz46Acquisition, AlarmFlagsAndCodeZero) {
  Rig r;
  r.start();
  r.host.instrument->frozen = true;
  // 0x15 is binary 10101, so bits 0, 2 and 4 are set and channels 4, 6 and 8 read 1.
  r.host.instrument->loops()[0].forcedAlarm = 0x15;
  r.host.instrument->loops()[0].pv = 1000;  // no alarm of its own
  r.object->PollIndex = 0;                  // next cycle reads code 0 (the set value, 1000)
  ASSERT_EQ(r.collect(), 0);
  const double flags[] = {1, 0, 1, 0, 1};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(r.channel(4 + k), Value(flags[k])) << 4 + k;
  EXPECT_EQ(r.channel(3), Value(static_cast<double>(r.host.instrument->loops()[0].mv)));
  // With bit 4 clear, channel 8 must read 0 although the same cycle fetched 1000 for code 0.
  r.host.instrument->loops()[0].forcedAlarm = 0;
  r.object->PollIndex = 0;
  r.collect();
  EXPECT_EQ(r.channel(8), Value(0.0)) << "channel 8 shows alarm bit 4, never the code-0 value";
}

TEST(Qz46Acquisition, ScaledCodesAndConditionalCodes) {
  // Every parameter reads 500 from the instrument; the divisor is 10. The
  // channel (code + 8) holds 50 where the code is scaled.
  const struct {
    // The columns are the expected channel values for a specification above 22 and for one that is
    // not. Codes 11 and 12 have no row because they carry the specification and the decimal places
    // themselves. Code 22 stays at 500 in both columns, since its scaling applies to a WRITE and
    // not to the cycle.
    int code;
    double withSpec30, withSpec22;
  } rows[] = {
      {1, 50, 500},   {2, 50, 500},   {3, 50, 50},    {4, 50, 50},    {5, 50, 50},
      {6, 500, 500},  {7, 50, 50},    {8, 500, 500},  {9, 500, 500},  {10, 500, 500},
      {13, 50, 500},  {14, 50, 500},  {15, 500, 500}, {16, 50, 50},   {17, 500, 500},
      {18, 500, 500}, {19, 500, 500}, {20, 500, 500}, {21, 500, 500}, {22, 500, 500},
      {23, 500, 500}, {24, 500, 500}, {25, 500, 500},
  };
  // 22 is the boundary itself and must count as not above it.
  for (const std::int16_t spec : {std::int16_t{30}, std::int16_t{22}}) {
    Rig r;
    r.start(5, 1);  // divisor 10
    r.host.instrument->setParameter(1, 11, spec);
    for (int code = 1; code <= 25; ++code) {
      if (code != 11 && code != 12) r.host.instrument->setParameter(1, code, 500);
    }
    r.object->PollIndex = 11;
    r.collect();  // spec into channel 19
    // Fixes the divisor the rows are calculated with: 500 / 10 = 50.
    r.object->ScaleDivisor = 10;
    for (const auto& row : rows) {
      r.object->PollIndex = row.code;
      r.collect();
      EXPECT_EQ(r.channel(row.code + 8), Value(spec == 30 ? row.withSpec30 : row.withSpec22))
          << "code " << row.code << " spec " << spec;
    }
  }
}

TEST(Qz46Acquisition, AFailedCycleWritesOnlyTheStatusChannel) {
  for (ExchangeFault fault : {ExchangeFault::Raise, ExchangeFault::Result9,
                              ExchangeFault::WrongChecksum, ExchangeFault::ShortBuffer}) {
    Rig r;
    r.start();
    // One good cycle first, so the comparison below runs against channels that have been filled.
    r.collect();
    const auto before = dynamic_cast<VectorArray&>(ArrayOf(r.dat)).items();
    r.host.parent->fault = fault;
    // A failed exchange still returns 0; the host learns of it from the 1 in channel 0.
    EXPECT_EQ(r.collect(), 0);
    const auto after = dynamic_cast<VectorArray&>(ArrayOf(r.dat)).items();
    EXPECT_EQ(after[0], Value(std::int16_t{1}));
    for (std::size_t i = 1; i < after.size(); ++i) EXPECT_EQ(after[i], before[i]) << i;
    // The good cycle moved the index from 10 to 11 and the failed one to 12, so a code whose read
    // failed is not repeated until the rotation comes round again.
    EXPECT_EQ(r.object->PollIndex, 12);
  }
  Rig wrongNumber;
  wrongNumber.start();
  // Changed after run start, which shows that the number is taken at the time of the exchange and
  // not fixed by initDevRun.
  wrongNumber.put("StrPhone", Value("999"));
  wrongNumber.collect();
  EXPECT_EQ(wrongNumber.channel(0), Value(std::int16_t{1}));
}

TEST(Qz46Acquisition, RotationWrapsAfterCode25) {
  Rig r;
  r.start();
  r.object->PollIndex = 24;
  std::vector<std::int32_t> seen;
  for (int i = 0; i < 3; ++i) {
    r.collect();
    seen.push_back(r.object->PollIndex);
  }
  // These are the indexes left after each cycle, so the codes actually read were 24, 25 and 0.
  EXPECT_EQ(seen, (std::vector<std::int32_t>{25, 0, 1}));
}

// ---- commands ----

struct CommandCase {
  const char* cmd;
  // 0 is done, -1 failed and 2 unparsable. A code that cannot be used gives 1 for a READ but -1
  // for a WRITE.
  std::int32_t result;
  // An empty list means that the command was turned down before anything reached the line.
  std::vector<std::string> frames;
  // Runs after start() and before the command, so it can override what run start set.
  std::function<void(Rig&)> setup = nullptr;
};

// Sets by hand what acquisition would otherwise supply: 30 makes codes 1, 2, 13 and 14 scaled, 5
// leaves them raw.
void Spec(Rig& r, std::int16_t spec) {
  r.object->InputSpec = spec;
}

TEST(Qz46Commands, ResultsAndFramesSent) {
  // The value field is sent low byte first: 50.5 x 10 = 505 = 0x01F9 appears as F901. Limiting
  // comes before scaling, so WRITE(1,12000) sends 9999 with specification 5, but with 30 it
  // becomes 99990 and is refused. The rule is chosen by the code as written and the frame byte by
  // the rounded code: 1.4 goes out as code 1 without the scaling of code 1, and 3.5 rounds to 4.
  const CommandCase cases[] = {
      // Worked frames (divisor 10).
      {"READ(11,T1,T2,T3,T4)", 0, {"8181520B0000530B"}},
      {"WRITE(0,50.5)", 0, {"81814300F9013D02"}},
      {"WRITE(1,12000)", 0, {"818143010F275328"}, [](Rig& r) { Spec(r, 5); }},
      {"WRITE(22,5)", 0, {"8181431632007616"}},
      {"WRITE(28,100)", 0, {"8181431CE8032C20"}},
      {"WRITE(29,100)", 0, {"8181431D6400A81D"}},
      {"WRITE(&56,100)", 0, {"81814356E8032C5A"}},
      {"write(1ch,100)", 0, {"8181431CE8032C20"}},
      {"WRITE(&1C,100)", 0, {"8181431CE8032C20"}},
      // Values a 16-bit field cannot carry are refused (9999 x 10, -20000 x 10).
      {"WRITE(1,12000)", -1, {}, [](Rig& r) { Spec(r, 30); }},
      {"WRITE(5,-20000)", -1, {}},
      {"WRITE(5,-3276.8)", 0, {W(5, -32768)}},
      {"WRITE(9,12000)", 0, {W(9, 12000)}},  // a whole code beyond the table: no limit, not scaled
      {"WRITE(9,70000)", -1, {}},
      {"WRITE(1.4,20000)", 0, {W(1, 9999)}},  // a fraction: limited, not scaled
      {"WRITE(3.5,2)", 0, {W(4, 20)}},        // 3 to 5 inclusive: scaled
      {"WRITE(86,100)", 0, {W(86, 1000)}},
      {"WRITE(84,100)", 0, {W(84, 1000)}},
      {"WRITE(27,100)", 0, {W(27, 100)}},
      // Codes that do not fit the code byte are refused.
      {"WRITE(257,1)", -1, {}},
      {"WRITE(-1,5)", -1, {}},
      {"READ(257,T1,T2,T3,T4)", 1, {}},
      {"READ(-1,T1,T2,T3,T4)", 1, {}},
      {"READ(255.4,T1,T2,T3,T4)", 0, {R(255)}},
      {"READ(-0.4,T1,T2,T3,T4)", 0, {R(0)}},
      // A code written with many zeros after the point: the first is the
      // whole code 1; the second is a fraction, code 0 on the wire but not
      // scaled as code 0 is.
      {"WRITE(.0000000000000000000000000000000000000000000001E46,100)", 0, {W(1, 100)}},
      {"WRITE(0.000000000000000000000000000000000000000000000000001,100)", 0, {W(0, 100)}},
      // Names.
      {"READ(NOSUCHOBJ,T1,T2,T3,T4)", 1, {}},
      {"WRITE(NOSUCHOBJ,5)", -1, {}},
      {"WRITE(11,NOSUCHOBJ)", -1, {}},
      {"write(11,ǆѡ_ß)", 0, {W(11, 7)}, [](Rig& r) { r.host.dat->define("ǄѠ_ß", Value(7.0)); }},
      {"READ(CODE,T1,T2,T3,T4)",
       0,
       {R(13)},
       [](Rig& r) { r.host.dat->define("CODE", Value(13.0)); }},
      {"WRITE(CODE,1)", -1, {}, [](Rig& r) { r.host.dat->define("CODE", Value("x")); }},
      {"READ(CODE,T1,T2,T3,T4)", 1, {}, [](Rig& r) { r.host.dat->raiseOnLookup = true; }},
      {"WRITE(11,1E400)", -1, {}},
      // Grammar.
      {"  READ(11,T1,T2,T3,T4)  tail", 0, {R(11)}},
      {"READ (11,T1,T2,T3,T4)", 2, {}},
      {"READ 11", 2, {}},
      {"READ(11,T1,T2,T3)", 2, {}},
      {"WRITE(11,5", 2, {}},
      {"WRITE(11,5,6)", 0, {W(11, 5)}},
      // Attempts: READ twice, WRITE once.
      {"READ(11,T1,T2,T3,T4)",
       0,
       {R(11), R(11)},
       [](Rig& r) { r.host.parent->upcoming = {ExchangeFault::Result9}; }},
      {"READ(11,T1,T2,T3,T4)",
       -1,
       {R(11), R(11)},
       [](Rig& r) { r.host.parent->fault = ExchangeFault::WrongChecksum; }},
      {"WRITE(11,5)",
       -1,
       {W(11, 5)},
       [](Rig& r) { r.host.parent->upcoming = {ExchangeFault::Result9}; }},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case keeps faults, names and the frame log of one command out of the
    // next.
    Rig r;
    r.start(5, 1);
    if (c.setup) c.setup(r);
    // Taken after setup, which may itself change InputSpec. Commands use the scaling state of the
    // cycle but must not alter it.
    const std::int32_t divisor = r.object->ScaleDivisor;
    const std::int16_t spec = r.object->InputSpec;
    EXPECT_EQ(r.command(c.cmd), c.result) << c.cmd;
    EXPECT_EQ(r.frames(), c.frames) << c.cmd;
    EXPECT_EQ(r.object->ScaleDivisor, divisor) << c.cmd;
    EXPECT_EQ(r.object->InputSpec, spec) << c.cmd;
  }
}

class Qz46ReadStores : public ::testing::Test {
 protected:
  void SetUp() override {
    r.start(5, 1);  // divisor 10
    // The -1 shows whether a target was written. "T4,T5" is a single name containing a comma,
    // needed for the READ with five targets.
    for (const char* t : {"T1", "T2", "T3", "T4", "T4,T5"}) r.host.dat->define(t, Value(-1.0));
    auto& inst = *r.host.instrument;
    inst.frozen = true;
    inst.loops()[0].pv = 1234;
    inst.loops()[0].mv = 50;
    inst.setParameter(1, 0, 1000);
    // The same raw 300 under each code, so differences in T4 come from the scaling rule alone.
    for (int code : {1, 22, 84, 86, 88, 85}) inst.setParameter(1, code, 300);
  }
  Value stored(const char* name) { return r.host.dat->valueOf(name); }
  Rig r;
};

TEST_F(Qz46ReadStores, ValuesAndTheRowsOfEachCode) {
  r.object->InputSpec = 30;
  ASSERT_EQ(r.command("READ(1,T1,T2,T3,T4)"), 0);
  // 1234 / 10. T1 and T2 are divided by the divisor, T3 is stored as the plain byte, and T4
  // follows the rule of the code, here 300 / 10.
  EXPECT_EQ(stored("T1"), Value(123.4));
  EXPECT_EQ(stored("T2"), Value(100.0));
  EXPECT_EQ(stored("T3"), Value(50.0));
  EXPECT_EQ(stored("T4"), Value(30.0));
  r.object->InputSpec = 22;
  ASSERT_EQ(r.command("READ(1,T1,T2,T3,T4)"), 0);
  EXPECT_EQ(stored("T4"), Value(300.0));
  // The specification affects T4 but not the measured value, which is still divided.
  EXPECT_EQ(stored("T1"), Value(123.4));
  // Code 22 is scaled for a WRITE only, and 86 is the exception among the even codes from 26 on;
  // 84 and 88 show its neighbours scaled, and the odd 85 stays raw.
  const std::pair<const char*, double> rows[] = {{"READ(22,T1,T2,T3,T4)", 300},
                                                 {"READ(86,T1,T2,T3,T4)", 300},
                                                 {"READ(84,T1,T2,T3,T4)", 30},
                                                 {"READ(88,T1,T2,T3,T4)", 30},
                                                 {"READ(85,T1,T2,T3,T4)", 300}};
  for (const auto& [cmd, value] : rows) {
    ASSERT_EQ(r.command(cmd), 0) << cmd;
    EXPECT_EQ(stored("T4"), Value(value)) << cmd;
  }
  // The fourth target takes all the remaining text up to the bracket, so the value goes to the
  // object named "T4,T5".
  ASSERT_EQ(r.command("READ(1,T1,T2,T3,T4,T5)"), 0);
  EXPECT_EQ(stored("T4,T5"), Value(300.0));
}

TEST_F(Qz46ReadStores, AFailedReadStoresNothing) {
  r.host.parent->fault = ExchangeFault::Raise;
  EXPECT_EQ(r.command("READ(1,T1,T2,T3,T4)"), -1);
  EXPECT_EQ(stored("T1"), Value(-1.0));
  // Stricter than looking at T1 alone, as it rules out a store to any of the four targets.
  EXPECT_EQ(r.host.dat->countCalls("SetValueFromName"), 0U);
}

// start() is left out on purpose. The literal code 11 resolves, so the READ gets as far as the
// exchange and returns -1, not the 1 of a refused code.
TEST(Qz46CommandsBeforeRunStart, FailWithoutAParent) {
  Rig r;
  EXPECT_EQ(r.command("READ(11,T1,T2,T3,T4)"), -1);
  EXPECT_EQ(r.command("WRITE(11,5)"), -1);
}

}  // namespace
}  // namespace qz::qz46
