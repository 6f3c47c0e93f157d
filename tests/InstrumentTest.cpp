#include <gtest/gtest.h>

#include <cmath>

#include "sim/Instrument.h"

namespace qz::sim {
namespace {

// Bytes 6 and 7 hold the parameter, low byte first; the cast makes 0xFFFF read as -1.
std::int16_t ParamOf(const Reply& r) {
  return static_cast<std::int16_t>(r[6] | (r[7] << 8));
}

TEST(Instrument, AnswersEachLoopAtItsOwnAddressWithAValidChecksum) {
  Instrument inst({Model::Qz34m, 5, 3, 1});
  for (std::int32_t address : {5, 6, 7}) {
    auto reply = inst.serve(Instrument::MakeRequest(address, 0x52, code::kAddress, 0));
    ASSERT_TRUE(reply) << address;
    EXPECT_EQ(ParamOf(*reply), address);
    std::uint32_t sum = 0;
    // The checksum is the sum of four little-endian words plus the address, cut to 16 bits.
    for (std::size_t w = 0; w < 8; w += 2)
      sum += static_cast<std::uint32_t>((*reply)[w] | ((*reply)[w + 1] << 8));
    sum += static_cast<std::uint32_t>(address);
    EXPECT_EQ(sum & 0xFFFFU, static_cast<std::uint32_t>((*reply)[8] | ((*reply)[9] << 8)));
  }
  EXPECT_FALSE(inst.serve(Instrument::MakeRequest(8, 0x52, 1, 0)));
  EXPECT_FALSE(inst.serve(Instrument::MakeRequest(4, 0x52, 1, 0)));
}

// The measured value goes out as a signed word: beyond its range it is held
// at the nearest end, on every ABI (whatever the width of `long`).
TEST(Instrument, MeasuredValueBeyondTheWordIsHeldAtItsEnds) {
  Instrument inst({Model::Qz46, 1, 1, 1});
  // Serving otherwise moves pv toward the set value, and here the planted value must reach the
  // reply unchanged.
  inst.frozen = true;
  const struct {
    double pv;
    std::int16_t sent;
  } cases[] = {{5e9, 32767},   {-5e9, -32768}, {32767.4, 32767}, {-32768.6, -32768},
               {1e300, 32767}, {-0.4, 0},      {1234.5, 1235},   {std::nan(""), 0}};
  for (const auto& c : cases) {
    inst.loops()[0].pv = c.pv;
    const auto reply = inst.serve(Instrument::MakeRequest(1, 0x52, 11, 0));
    ASSERT_TRUE(reply) << c.pv;
    EXPECT_EQ(static_cast<std::int16_t>((*reply)[0] | ((*reply)[1] << 8)), c.sent) << c.pv;
  }
}

TEST(Instrument, IgnoresRequestsWithAWrongChecksumOrShape) {
  Instrument inst({Model::Qz46, 1, 1, 1});
  auto bad = Instrument::MakeRequest(1, 0x52, 11, 0);
  // Byte 6 is the low half of the request's checksum, so one flipped bit breaks it.
  bad[6] ^= 1U;
  EXPECT_FALSE(inst.serve(bad));
  auto mixed = Instrument::MakeRequest(1, 0x52, 11, 0);
  mixed[1] = 0x82;
  EXPECT_FALSE(inst.serve(mixed));
  const std::array<std::uint8_t, 5> shortFrame{0x81, 0x81, 0x52, 0x0B, 0};
  EXPECT_FALSE(inst.serve(shortFrame));
  EXPECT_EQ(inst.served(), 0U);
}

TEST(Instrument, WritesApplyAndTheSetValueDrivesTheMeasuredValue) {
  Instrument inst({Model::Qz46, 1, 1, 1});
  auto reply = inst.serve(Instrument::MakeRequest(1, 0x43, code::kSetValue, 500));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ParamOf(*reply), 500);
  EXPECT_EQ(inst.parameter(1, code::kSetValue), 500);
  // Requests drive the simulation: pv moves as they are served, and 200 bring it near 500.
  for (int i = 0; i < 200; ++i) (void)inst.serve(Instrument::MakeRequest(1, 0x52, 1, 0));
  EXPECT_NEAR(inst.loops()[0].pv, 500.0, 10.0);
}

TEST(Instrument, SameSeedSameReplies) {
  Instrument a({Model::Qz34m, 1, 6, 42});
  Instrument b({Model::Qz34m, 1, 6, 42});
  for (int i = 0; i < 50; ++i) {
    const auto request =
        Instrument::MakeRequest(1 + i % 6, 0x52, static_cast<std::uint8_t>(i % 26), 0);
    EXPECT_EQ(a.serve(request), b.serve(request));
  }
}

TEST(Instrument, AlarmBitsFollowTheLimits) {
  Instrument inst({Model::Qz46, 1, 1, 1});
  Instrument::Loop& loop = inst.loops()[0];
  loop.pv = 2000;  // above the high alarm and the upper deviation
  // 0x05 is bits 0 and 2, the upper limits; the lower ones are bits 1 and 3, 0x0A.
  EXPECT_EQ(Instrument::AlarmBits(loop) & 0x05U, 0x05U);
  loop.pv = 50;  // below the low alarm and the lower deviation
  EXPECT_EQ(Instrument::AlarmBits(loop) & 0x0AU, 0x0AU);
  loop.forcedAlarm = 0x10;
  EXPECT_NE(Instrument::AlarmBits(loop) & 0x10U, 0U);
}

}  // namespace
}  // namespace qz::sim
