/*
 * Checks how a loosely typed Value is turned into numbers and text, and how arrays of such values
 * behave. Conversions to integers round halves to the even neighbour first and test the range
 * afterwards, and failures reach the caller as a HostError whose kind tells overflow, mismatch and
 * bad index apart. Comparison is the lenient counterpart: what is not a number compares as false
 * and raises nothing. Arrays keep their size, and copies of the Value refer to the same elements.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "frame/Value.h"

namespace qz {
namespace {

TEST(RoundHalfEven, HalvesGoToTheEvenNeighbour) {
  struct Case {
    double in, out;
  };
  for (const auto& c : {Case{0.5, 0}, Case{1.5, 2}, Case{2.5, 2}, Case{3.5, 4}, Case{-0.5, 0},
                        Case{-1.5, -2}, Case{-2.5, -2}, Case{2.4999, 2}, Case{2.5001, 3},
                        Case{-7.0, -7}, Case{25.5, 26}, Case{254.5, 254}}) {
    // Rounding -0.5 may give a negative zero, which compares equal to 0.
    EXPECT_EQ(RoundHalfEven(c.in), c.out) << c.in;
  }
}

TEST(ToInt16, ConvertsWithRoundingAndRaisesOverflowOutsideTheRange) {
  EXPECT_EQ(ToInt16(Value(32767.4)), 32767);
  EXPECT_EQ(ToInt16(Value(-32768.5)), -32768);  // half to even stays in range
  EXPECT_EQ(ToInt16(Value()), 0);
  EXPECT_EQ(ToInt16(Value("23")), 23);
  EXPECT_EQ(ToInt16(Value(true)), -1);
  // 32767.5 lies halfway and goes to the even 32768, one past the range, whereas -32768.5 above
  // goes to -32768 and fits.
  for (const Value& bad : {Value(32767.5), Value(std::int32_t{40000}), Value(-32769.0),
                           Value(std::numeric_limits<double>::quiet_NaN())}) {
    try {
      (void)ToInt16(bad);
      // Leaves the test function at once, so later values are not tried after a missing overflow.
      FAIL() << "no overflow";
    } catch (const HostError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Overflow);
    }
  }
  try {
    (void)ToInt16(Value("abc"));
    FAIL() << "no mismatch";
  } catch (const HostError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::TypeMismatch);
  }
}

TEST(ToInt32, RaisesOverflowBeyondThirtyTwoBits) {
  EXPECT_EQ(ToInt32(Value(2147483647.0)), 2147483647);
  EXPECT_EQ(ToInt32(Value(std::int16_t{-5})), -5);
  // 2147483648 is 2 to the power 31, the first value too large, and a double holds it exactly.
  EXPECT_THROW((void)ToInt32(Value(2147483648.0)), HostError);
  EXPECT_THROW((void)ToInt32(Value(ObjectRef())), HostError);
}

TEST(ToDouble, AcceptsNumbersAndNumericTextsOnly) {
  EXPECT_EQ(ToDouble(Value(std::int16_t{7})), 7.0);
  // Blanks around a number are accepted; letters after it, as in "12abc" below, are not.
  EXPECT_EQ(ToDouble(Value(" -1.5 ")), -1.5);
  EXPECT_EQ(ToDouble(Value()), 0.0);
  EXPECT_THROW((void)ToDouble(Value("12abc")), HostError);
  EXPECT_THROW((void)ToDouble(MakeArray(2)), HostError);
}

TEST(ComparesGreater, EmptyAndNonNumbersNeverCompareGreater) {
  EXPECT_FALSE(ComparesGreater(Value(), 22));
  EXPECT_FALSE(ComparesGreater(Value(22.0), 22));
  EXPECT_TRUE(ComparesGreater(Value(22.5), 22));
  EXPECT_TRUE(ComparesGreater(Value(std::int16_t{23}), 22));
  EXPECT_TRUE(ComparesGreater(Value("30"), 22));
  EXPECT_FALSE(ComparesGreater(Value("thirty"), 22));
  EXPECT_FALSE(ComparesGreater(Value(std::numeric_limits<double>::quiet_NaN()), 22));
}

TEST(ValueArray, FixedSizeAndAStoreBeyondTheEndReachesTheCaller) {
  Value arr = MakeArray(3);
  ArrayOf(arr).store(2, Value(1.5));
  EXPECT_EQ(ArrayOf(arr).load(2), Value(1.5));
  EXPECT_TRUE(ArrayOf(arr).load(0).empty());
  try {
    // Three elements have indices 0 to 2, so 3 is the first one outside.
    ArrayOf(arr).store(3, Value(1.0));
    FAIL() << "store past the end succeeded";
  } catch (const HostError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::OutOfRange);
  }
  EXPECT_EQ(ArrayOf(arr).size(), 3U);
  // Copies of the value share the host's array.
  Value alias = arr;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
  ArrayOf(alias).store(0, Value("x"));
  EXPECT_EQ(ArrayOf(arr).load(0), Value("x"));
}

TEST(ToText, FormatsNumbersShortest) {
  EXPECT_EQ(ToText(Value(123.4)), "123.4");
  EXPECT_EQ(ToText(Value(std::int32_t{-7})), "-7");
  EXPECT_EQ(ToText(Value()), "");
}

}  // namespace
}  // namespace qz
