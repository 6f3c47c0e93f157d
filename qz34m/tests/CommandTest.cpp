/*
 * Feeds READ and WRITE command texts to the device and checks the result code, the frames sent
 * and, for READ, the values stored under host names. In a selector the first character gives the
 * loop and the last two give the parameter index, so 103 is loop 1, index 3, code 11. Results are
 * 0 for success, 2 for a malformed command, 1 for a READ whose loop or index is out of range, and
 * -1 for other failures, a WRITE out of range included. A failed exchange is repeated once, and
 * commands leave the acquisition state unchanged.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Qz34mRig.h"

namespace qz::qz34m {
namespace {

using sim::ExchangeFault;
using testing::Rig;

constexpr auto& W = qz::testing::WriteFrameText;
constexpr auto& R = qz::testing::ReadFrameText;

struct CommandCase {
  const char* cmd;
  std::int32_t result;
  std::vector<std::string> frames;
  // Runs after run start. When left out it stays empty and must be tested before the call, since
  // calling an empty std::function throws.
  std::function<void(Rig&)> setup = nullptr;
};

// Sets directly what acquisition cycles would otherwise supply. The spec decides whether a
// conditionally scaled parameter is scaled, the divisor by how much: with 30 and 10, WRITE(101,25)
// sends 250; with spec 5 it would send 25.
void SetLoop(Rig& r, std::size_t loop, std::int16_t spec, std::int16_t divisor) {
  r.object->LoopInputSpecs[loop] = spec;
  r.object->LoopDivisors[loop] = divisor;
}

TEST(Qz34mCommands, ResultsAndFramesSent) {
  // A value is scaled first and then rounded, halves going to the even side: 25.5 times 10 goes
  // out as 255, unscaled 25.5 as 26 and 65534.5 as 65534, while 65535.5 becomes 65536 and is
  // refused. Index 11, code 22, is never scaled, so the rows that write to 111 show conversion and
  // range checks without a divisor.
  const CommandCase cases[] = {
      // Worked frames.
      {"WRITE(101,25.5)", 0, {"81814302FF004303"}, [](Rig& r) { SetLoop(r, 1, 30, 10); }},
      {"WRITE(101,25.5)", 0, {"818143021A005E02"}, [](Rig& r) { SetLoop(r, 1, 5, 10); }},
      {"WRITE(202,-1)", 0, {"82824305F6FF3B05"}},
      {"READ(113,T1,T2,T3,T4)", 0, {"8181521900005319"}},
      // Case, blanks and the parenthesis.
      {"read(103,pv1,sv1,mv1,sn1)", 0, {R(1, 11)}},
      {"   READ(103,T1,T2,T3,T4)   ignored", 0, {R(1, 11)}},
      {"READ( 103 , T1 ,T2,T3, T4 )", 0, {R(1, 11)}},
      {"READ (103,T1,T2,T3,T4)", 2, {}},
      {"READ 103", 2, {}},
      {"PEEK(103,T1,T2,T3,T4)", 2, {}},
      {"", 2, {}},
      // Separators missing: nothing is built from an operand that is not there.
      {"READ(103,T1,T2,T3)", 2, {}},
      {"READ(103,T1,T2,T3,T4", 2, {}},
      {"WRITE(101)", 2, {}},
      {"WRITE(101,5", 2, {}},
      // Selector forms.
      {"READ(12,T1,T2,T3,T4)", 0, {R(1, 24)}},  // loop 1, index 12
      {"READ(5,T1,T2,T3,T4)", 0, {R(5, 13)}},   // loop 5, index 5
      {"READ(,T1,T2,T3,T4)", 0, {R(0, 1)}},     // loop 0, index 0
      {"READ(1xy03,T1,T2,T3,T4)", 0, {R(1, 11)}},
      {"READ(A03,T1,T2,T3,T4)", 0, {R(0, 11)}},  // a letter is loop 0
      {"WRITE(1.7,25)", 0, {W(1, 2, 25)}, [](Rig& r) { SetLoop(r, 1, 30, 10); }},  // never scaled
      {"WRITE(101,25)", 0, {W(1, 2, 250)}, [](Rig& r) { SetLoop(r, 1, 30, 10); }},
      {"WRITE(1 1,25)", 0, {W(1, 2, 250)}, [](Rig& r) { SetLoop(r, 1, 30, 10); }},
      // Indices and loops outside the tables.
      {"READ(014,T1,T2,T3,T4)", 1, {}},
      {"WRITE(014,5)", -1, {}},
      {"READ(1-1,T1,T2,T3,T4)", 1, {}},
      {"READ(703,T1,T2,T3,T4)", 1, {}},
      {"WRITE(903,1)", -1, {}},
      // Loop 0 addresses DevNumber - 1 with the divisor of run start; a loop
      // above LoopCount is addressed all the same.
      {"WRITE(002,3)", 0, {W(0, 5, 30)}},
      {"WRITE(000,3)", 0, {W(0, 1, 3)}, [](Rig& r) { r.object->LoopDivisors[0] = 10; }},
      {"READ(503,T1,T2,T3,T4)",
       0,
       {R(5, 11)},
       [](Rig& r) { r.put("设置回路", Value(std::int32_t{3})); }},
      // Value operands.
      {"WRITE(101,NOSUCHOBJ)", -1, {}},
      {"WRITE(101,5,6)", 0, {W(1, 2, 5)}},
      {"WRITE(111,&FF)", 0, {W(1, 22, 255)}},
      {"WRITE(111,SETP)",
       0,
       {W(1, 22, 42)},
       [](Rig& r) { r.host.dat->define("SETP", Value(42.0)); }},
      {"WRITE(111,WORD)", -1, {}, [](Rig& r) { r.host.dat->define("WORD", Value("abc")); }},
      {"WRITE(111,1E999)", -1, {}},
      {"WRITE(111,.0000000000000000000000000000000000000000000001E46)", 0, {W(1, 22, 1)}},
      {"WRITE(111,LOOKUP)", -1, {}, [](Rig& r) { r.host.dat->raiseOnLookup = true; }},
      {"write(111,θερμοκρασίας)",
       0,
       {W(1, 22, 42)},
       [](Rig& r) { r.host.dat->define("ΘΕΡΜΟΚΡΑΣΊΑΣ", Value(42.0)); }},
      // The 16-bit value field: -32768..65535 go out, anything else is refused.
      {"WRITE(111,65535)", 0, {W(1, 22, 65535)}},
      {"WRITE(111,-32768)", 0, {W(1, 22, -32768)}},
      {"WRITE(111,70000)", -1, {}},
      {"WRITE(111,-32769)", -1, {}},
      {"WRITE(102,7000)", -1, {}},     // always scaled: 70000
      {"WRITE(111,65535.5)", -1, {}},  // rounds to 65536
      {"WRITE(111,65534.5)", 0, {W(1, 22, 65534)}},
      // One repetition of a failed exchange.
      {"READ(103,T1,T2,T3,T4)",
       0,
       {R(1, 11), R(1, 11)},
       [](Rig& r) { r.host.parent->upcoming = {ExchangeFault::Result9}; }},
      {"WRITE(111,1)",
       -1,
       {W(1, 22, 1), W(1, 22, 1)},
       [](Rig& r) { r.host.parent->fault = ExchangeFault::WrongChecksum; }},
      {"READ(103,T1,T2,T3,T4)",
       -1,
       {R(1, 11), R(1, 11)},
       [](Rig& r) { r.host.parent->fault = ExchangeFault::Result11; }},
  };
  for (const auto& c : cases) {
    Rig r(6, 0);  // loop 0 of DevNumber 1 answers too
    r.start(6);
    if (c.setup) c.setup(r);
    // Taken after setup, so that the comparison below sees just what the command itself changes.
    const auto specs = r.object->LoopInputSpecs;
    const auto divisors = r.object->LoopDivisors;
    EXPECT_EQ(r.command(c.cmd), c.result) << c.cmd;
    EXPECT_EQ(r.frames(), c.frames) << c.cmd;
    EXPECT_EQ(r.object->LoopInputSpecs, specs) << c.cmd;
    EXPECT_EQ(r.object->LoopDivisors, divisors) << c.cmd;
    // Still the value of run start: a command does not move the rotation.
    EXPECT_EQ(r.object->PollIndex, 2) << c.cmd;
  }
}

class Qz34mReadStores : public ::testing::Test {
 protected:
  void SetUp() override {
    r.start(6);
    // The value -999 marks a target that has not been stored to. "T4,T5" is one name, because the
    // fourth operand runs to the closing parenthesis, comma included.
    for (const char* t : {"T1", "T2", "T3", "T4", "T4,T5", "PV1", "SV1", "MV1", "SN1"}) {
      r.host.dat->define(t, Value(-999.0));
    }
    auto& inst = *r.host.instrument;
    inst.frozen = true;
    inst.loops()[0].pv = 1234;
    inst.loops()[0].mv = 50;
    inst.setParameter(1, 0, 1000);   // SV
    inst.setParameter(1, 1, -100);   // H.AL, index 0
    inst.setParameter(1, 12, -100);  // Sn-1, index 4
    SetLoop(r, 1, 30, 10);
  }
  Value stored(const char* name) { return r.host.dat->valueOf(name); }
  Rig r;
};

TEST_F(Qz34mReadStores, FourValuesScaledByTheRowsRule) {
  ASSERT_EQ(r.command("READ(100,T1,T2,T3,T4)"), 0);
  EXPECT_EQ(stored("T1"), Value(123.4));
  EXPECT_EQ(stored("T2"), Value(1000.0));  // SV is stored undivided
  EXPECT_EQ(stored("T3"), Value(50.0));
  EXPECT_EQ(stored("T4"), Value(-10.0));
  // 22 is not above 22, so H.AL is now stored as -100 instead of -100 / 10, while the measured
  // value is divided whatever the spec.
  r.object->LoopInputSpecs[1] = 22;
  ASSERT_EQ(r.command("READ(100,T1,T2,T3,T4)"), 0);
  EXPECT_EQ(stored("T4"), Value(-100.0));
  EXPECT_EQ(stored("T1"), Value(123.4));
  ASSERT_EQ(r.command("READ(104,T1,T2,T3,T4)"), 0);  // code 12: never divided
  EXPECT_EQ(stored("T4"), Value(-100.0));
}

TEST_F(Qz34mReadStores, NamesReachTheHostUpperCasedAndInOrder) {
  const struct {
    const char* cmd;
    std::vector<Value> names;
  } rows[] = {
      {"read(103,pv1,sv1,mv1,sn1)", {Value("PV1"), Value("SV1"), Value("MV1"), Value("SN1")}},
      // Every script, by the simple uppercase mapping.
      {"read(103,ıσος,ǆǅ2,ẁё,𐐨ѡ温)", {Value("IΣΟΣ"), Value("ǄǄ2"), Value("ẀЁ"), Value("𐐀Ѡ温")}},
  };
  for (const auto& row : rows) {
    r.host.dat->calls.clear();
    ASSERT_EQ(r.command(row.cmd), 0) << row.cmd;
    std::vector<Value> names;
    for (const auto& call : r.host.dat->calls) {
      if (call.member == "SetValueFromName") names.push_back(call.args.at(0));
    }
    EXPECT_EQ(names, row.names) << row.cmd;
  }
  ASSERT_EQ(r.command("READ(100,T1,T2,T3,T4,T5)"), 0);
  EXPECT_EQ(stored("T4,T5"), Value(-10.0));
}

TEST_F(Qz34mReadStores, StoresAreIndependentAndAFailedReadTouchesNothing) {
  r.host.dat->raisingMembers.clear();
  // Neither the undefined second name nor the empty fourth one fails the command or stops the
  // other stores; the empty name is still passed to the host.
  ASSERT_EQ(r.command("READ(100,T1,UNKNOWN,T3,)"), 0);
  EXPECT_EQ(stored("T1"), Value(123.4));
  EXPECT_EQ(stored("T3"), Value(50.0));
  EXPECT_EQ(r.host.dat->lastCall("SetValueFromName")->args.at(0), Value(""));

  r.host.dat->raiseOnStore = true;
  EXPECT_EQ(r.command("READ(100,T1,T2,T3,T4)"), 0);
  // Four calls from the first READ plus four from this one: a raising store does not keep the
  // later ones from being tried.
  EXPECT_EQ(r.host.dat->countCalls("SetValueFromName"), 8U);

  r.host.dat->raiseOnStore = false;
  r.host.instrument->setSilent(1, true);
  // T1 holds 123.4 from the first READ, so the marker is put back to make a stray store visible.
  r.host.dat->define("T1", Value(-999.0));
  EXPECT_EQ(r.command("READ(100,T1,T2,T3,T4)"), -1);
  EXPECT_EQ(stored("T1"), Value(-999.0));
}

TEST(Qz34mCommandsBeforeRunStart, EveryWellFormedCommandFails) {
  Rig r;
  r.call("InitNewDev", {r.host.savObj});
  EXPECT_EQ(r.command("READ(103,T1,T2,T3,T4)"), -1);
  EXPECT_EQ(r.command("WRITE(103,1)"), -1);
  // An index outside 0..13 is reported before the absence of a run start matters, hence 1 here and
  // not -1.
  EXPECT_EQ(r.command("READ(014,T1,T2,T3,T4)"), 1);
  EXPECT_TRUE(r.frames().empty());
}

}  // namespace
}  // namespace qz::qz34m
