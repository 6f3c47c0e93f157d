/*
 * Runs the acquisition cycle against a simulated serial instrument and checks the frames sent, the
 * channels stored and the state carried between cycles. A case builds a Rig, sets instrument
 * values, calls start() and then collect() once per rotation step, so the number of collect()
 * calls decides which parameter is read. Run start leaves PollIndex at 2 and a cycle advances it
 * before polling, which makes code 11, index 3, the first one read. A failed exchange shows as 1
 * in channel 0 while collect() still returns 0.
 */
#include <gtest/gtest.h>

#include "Qz34mRig.h"

namespace qz::qz34m {
namespace {

using sim::ExchangeFault;
using testing::Rig;

constexpr auto& ReadFrame = qz::testing::ReadFrameText;

TEST(Qz34mAcquisition, FirstSixteenCyclesFollowTheRotationOverThePolledLoops) {
  // The instrument has six loops at addresses 5 to 10 but the loop count is 3, so loops 4 to 6
  // stay untouched because of the count, not because nothing answers there.
  Rig r(6, 5);
  r.start(3, 5);
  // Fourteen steps starting at index 3, then codes 11 and 12 again to show the wrap.
  const std::int32_t codes[] = {11, 12, 13, 14, 15, 23, 20, 21, 22, 24, 25, 1, 2, 5, 11, 12};
  std::vector<std::string> expected;
  for (std::int32_t code : codes) {
    ASSERT_EQ(r.collect(), 0);
    for (std::int32_t address : {5, 6, 7}) expected.push_back(ReadFrame(address, code));
  }
  EXPECT_EQ(r.frames(), expected);
  EXPECT_EQ(r.channel(0), Value(std::int16_t{0}));
  // Loops 4 to 6 are never touched, nor are their divisors.
  for (int loop = 4; loop <= 6; ++loop) {
    for (int block : {0, 6, 12, 18, 24, 30, 36, 42, 48, 54}) {
      EXPECT_TRUE(r.channel(block + loop).empty()) << block + loop;
    }
    EXPECT_EQ(r.object->LoopDivisors[static_cast<std::size_t>(loop)], 10);
  }
}

TEST(Qz34mAcquisition, StepFiveDerivesTheDivisorFromTheInstrument) {
  struct Case {
    std::int16_t inputSpec, decimals;
    std::int16_t divisor;
    double diL;  // instrument diL 1234 as stored
  };
  // Spec 22 is the boundary: it is not above 22, so the divisor stays 10 and diL is stored
  // undivided as 1234, whereas spec 23 with 2 places gives 1234 / 100 = 12.34.
  for (const auto& c : {Case{23, 2, 100, 12.34}, Case{23, 0, 1, 1234}, Case{23, 3, 1000, 1.234},
                        Case{23, 1, 10, 123.4}, Case{22, 2, 10, 1234}}) {
    Rig r(1);
    r.host.instrument->setParameter(1, 11, c.inputSpec);
    r.host.instrument->setParameter(1, 12, c.decimals);
    r.host.instrument->setParameter(1, 13, 1234);
    r.start(1);
    r.collect();  // code 11 -> channel 25
    r.collect();  // code 12 -> channel 31
    r.host.instrument->loops()[0].pv = 5000;
    r.collect();  // code 13: derives the divisor
    EXPECT_EQ(r.object->LoopDivisors[1], c.divisor) << c.inputSpec << "/" << c.decimals;
    EXPECT_EQ(r.channel(37), Value(c.diL)) << c.inputSpec << "/" << c.decimals;
    // The measured value of that same cycle still used the divisor of run start.
    EXPECT_NEAR(ToDouble(r.channel(1)) * 10, r.host.instrument->loops()[0].pv, 1.0);
    EXPECT_EQ(r.object->LoopInputSpecs[1], c.inputSpec);
  }
}

TEST(Qz34mAcquisition, ScalingOfEachStepFollowsTheInputSpec) {
  Rig r(1);
  r.host.instrument->setParameter(1, 11, 30);
  r.host.instrument->setParameter(1, 12, 2);
  for (int code : {1, 2, 5, 14, 15, 23, 20}) r.host.instrument->setParameter(1, code, 1500);
  r.start(1);
  // The rotation runs steps 3 to 13 and then 0 to 2, so H.AL, L.oA and dF are read after step 5
  // has set the divisor: 1500 / 100 = 15. Read before it, with the divisor still 10, they would be
  // 150.
  for (int i = 0; i < 14; ++i) r.collect();  // one full rotation: divisor 100 from step 5
  ASSERT_EQ(r.object->LoopDivisors[1], 100);
  EXPECT_EQ(r.channel(7), Value(15.0));     // H.AL conditional, spec 30
  EXPECT_EQ(r.channel(13), Value(15.0));    // L.oA conditional
  EXPECT_EQ(r.channel(19), Value(15.0));    // dF always
  EXPECT_EQ(r.channel(43), Value(15.0));    // diH conditional
  EXPECT_EQ(r.channel(49), Value(1500.0));  // ALP raw
  EXPECT_EQ(r.channel(55), Value(1500.0));  // Sn-2 raw
  EXPECT_EQ(r.channel(61), Value(1500.0));  // Cn raw
}

TEST(Qz34mAcquisition, ASilentLoopEndsTheStepAndEarlierLoopsKeepTheirFreshValues) {
  Rig r(6);
  r.start(6);
  r.collect();  // all six answer: status 0
  ASSERT_EQ(r.channel(0), Value(std::int16_t{0}));
  const Value loop5Before = r.channel(5);
  r.host.instrument->setSilent(3, true);
  // Dropping the first cycle's requests leaves just the frames of the failing cycle, and freezing
  // holds the measured value at 777, which the divisor 10 turns into 77.7.
  r.host.parent->requests.clear();
  r.host.instrument->frozen = true;
  r.host.instrument->loops()[0].pv = 777;
  EXPECT_EQ(r.collect(), 0);
  EXPECT_EQ(r.channel(0), Value(std::int16_t{1}));
  // Loops 1 and 2 polled, loop 3 tried, nothing after it.
  EXPECT_EQ(r.frames(),
            (std::vector<std::string>{ReadFrame(1, 12), ReadFrame(2, 12), ReadFrame(3, 12)}));
  EXPECT_EQ(r.channel(1), Value(77.7));  // refreshed in the failing cycle
  EXPECT_EQ(r.channel(5), loop5Before);  // not refreshed, not cleared
}

TEST(Qz34mAcquisition, StatusChannelAndResultInEveryCase) {
  {
    Rig r;
    r.start(0);
    EXPECT_EQ(r.collect(), 0);
    EXPECT_EQ(r.channel(0), Value(std::int16_t{0}));  // no loop polled, nothing failed
    EXPECT_TRUE(r.frames().empty());
    EXPECT_EQ(r.object->PollIndex, 3);
  }
  for (ExchangeFault fault : {ExchangeFault::Raise, ExchangeFault::Result9,
                              ExchangeFault::WrongChecksum, ExchangeFault::ShortBuffer}) {
    Rig r;
    r.start(6);
    // The fault stays on, so a single request means that loop 1 failed and loops 2 to 6 were not
    // tried.
    r.host.parent->fault = fault;
    EXPECT_EQ(r.collect(), 0);
    EXPECT_EQ(r.channel(0), Value(std::int16_t{1}));
    EXPECT_EQ(r.host.parent->exchanges, 1U) << "no retry in the acquisition cycle";
  }
  {
    Rig r;  // no parent anywhere
    r.host.sav->parentFails = true;
    r.start(6);
    EXPECT_EQ(r.object->Link.parent(), nullptr);
    EXPECT_EQ(r.collect(), 0);
    EXPECT_EQ(r.channel(0), Value(std::int16_t{1}));
  }
}

TEST(Qz34mAcquisition, RotationWrapsAfterStepThirteenAndRunStartRestartsIt) {
  Rig r(1);
  r.start(1);
  std::vector<std::int32_t> seen;
  for (int i = 0; i < 13; ++i) {
    r.collect();
    seen.push_back(r.object->PollIndex);
  }
  EXPECT_EQ(seen, (std::vector<std::int32_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0, 1}));
  r.object->LoopDivisors[1] = 1000;
  r.start(1);
  EXPECT_EQ(r.object->PollIndex, 2);
  EXPECT_EQ(r.object->LoopDivisors[1], 10);
}

TEST(Qz34mAcquisition, InstrumentWideChannelsEndWithTheLastLoopPolled) {
  Rig r(3);
  // Cn is read from each polled loop into the single channel 61, so 11 and 22 are overwritten by
  // loop 3's 33.
  r.host.instrument->setParameter(1, 20, 11);
  r.host.instrument->setParameter(2, 20, 22);
  r.host.instrument->setParameter(3, 20, 33);
  r.start(3);
  for (int i = 0; i < 7; ++i) r.collect();  // the seventh cycle is step 9, code 20
  EXPECT_EQ(r.channel(61), Value(33.0));
}

TEST(Qz34mAcquisition, HostileArraysNeverEscapeAndKeepTheInputSpecs) {
  Rig r(1);
  r.start(1);
  r.collect();  // input spec 30 read into channel 25 and copied
  ASSERT_EQ(r.object->LoopInputSpecs[1], 30);
  // Channel 25 cannot be loaded from an array of three, an empty value or a text, so the last spec
  // copied must survive.
  for (const Value& bad : {MakeArray(3), Value(), Value("not an array")}) {
    r.dat = bad;
    EXPECT_EQ(r.collect(), 0);
    EXPECT_EQ(r.object->LoopInputSpecs[1], 30);
  }
  r.dat = MakeArray(kChannelCount);
  ArrayOf(r.dat).store(25, Value(1e9));  // cannot become a 16-bit spec
  // A silent loop stores no parameter, so the planted 1e9 is not replaced during this cycle.
  r.host.instrument->setSilent(1, true);
  EXPECT_EQ(r.collect(), 0);
  EXPECT_EQ(r.object->LoopInputSpecs[1], 30);
}

}  // namespace
}  // namespace qz::qz34m
