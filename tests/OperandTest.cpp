#include <gtest/gtest.h>

#include <cmath>

#include "sim/SimHost.h"
#include "link/Devbas.h"

namespace qz::devbas {
namespace {

using sim::Line;
using sim::SimHost;

// One text and the value expected in each dialect. They differ on a trailing capital H: 12H is 12
// in the first and hexadecimal 18 in the second. After & four digits give a signed word, so &FFFF
// is -1, while the five digits of &0FFFF give 65535.
struct OperandCase {
  const char* text;
  double qz34m;
  double qz46;
};

// Numeric forms in both dialects.
const OperandCase kNumbers[] = {
    {"&ff", 255, 255},
    {"&", 0, 0},
    {"&1G", 1, 1},
    {"&FFFF", -1, -1},
    {"&8000", -32768, -32768},
    {"&10000", 65536, 65536},
    {"&0FFFF", 65535, 65535},
    {"&FFFFFFFF", -1, -1},
    {"&7FFFFFFF", 2147483647, 2147483647},
    {"&123456789", 0x23456789, 0x23456789},
    {"+7", 7, 7},
    {"-0.5", -0.5, -0.5},
    {".25", 0.25, 0.25},
    {"1E3", 1000, 1000},
    {"7A", 7, 7},
    {"0FFH", 0, 255},
    {"12H", 12, 18},
    {"12h", 12, 12},
    {"12abc", 12, 12},
    {"1 2 . 5", 12.5, 12.5},
    {"-\t3\n", -3, -3},
    {"+", 0, 0},
    {"-.", 0, 0},
    {"1.2.3", 1.2, 1.2},
    {"2E", 2, 2},
    {"2E+", 2, 2},
    {"1D2", 100, 100},
    {"5.", 5, 5},
    {"0000000000000000000000000000000000000000000000001", 1, 1},
    {"0FFFFH", 0, 65535},
    // Zeros after the point only move the digits behind them.
    {".0000000000000000000000000000000000000000000001E46", 1, 1},
    {"-0.00000000000000000000000000000000000000000000000000000000000025D62", -25, -25},
    {"0.0000000000000000000000000000000000000000000001E46", 1, 1},
    {". 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 "
     "5 E 46",
     5, 5},
};

TEST(GetOperandValue, NumericFormsOfBothDialects) {
  auto h = SimHost::Make(Line::Serial);
  for (const auto& c : kNumbers) {
    for (auto [dialect, expected] :
         {std::pair{OperandDialect::Qz34m, c.qz34m}, std::pair{OperandDialect::Qz46, c.qz46}}) {
      Value slot;
      EXPECT_EQ(GetOperandValue(h.datObj, c.text, slot, dialect), 0) << c.text;
      EXPECT_EQ(slot, Value(expected)) << c.text << " dialect " << static_cast<int>(dialect);
    }
  }
  EXPECT_EQ(h.dat->countCalls("GetValueFromName"), 0U) << "a number went to the host";
}

TEST(GetOperandValue, HugeDecimalsGiveInfinityNotAFailure) {
  Value slot;
  // An empty Value can stand in for the data object because a number is read without the host.
  ASSERT_EQ(GetOperandValue(Value(), "1E999", slot, OperandDialect::Qz34m), 0);
  EXPECT_TRUE(std::isinf(ToDouble(slot)));
  // 400 nines come to about 1E400, beyond the largest double of about 1.8E308.
  ASSERT_EQ(GetOperandValue(Value(), std::string(400, '9'), slot, OperandDialect::Qz34m), 0);
  EXPECT_TRUE(std::isinf(ToDouble(slot)));
  ASSERT_EQ(GetOperandValue(Value(), "1E-999", slot, OperandDialect::Qz34m), 0);
  EXPECT_EQ(ToDouble(slot), 0.0);
}

TEST(ParseDecimalOperand, ThousandsOfDigitsRoundLikeTheFullText) {
  const std::string zeros(5000, '0');
  EXPECT_EQ(ParseDecimalOperand("1" + zeros + "E-5000"), 1.0);
  // The 7 stands at place 5001 after the point, so the exponent brings it back to exactly 7.
  EXPECT_EQ(ParseDecimalOperand("." + zeros + "7E5001"), 7.0);
  EXPECT_EQ(ParseDecimalOperand("0." + zeros), 0.0);
  EXPECT_EQ(ParseDecimalOperand("." + std::string(1000000, '0') + "3E1000001"), 3.0);
  // 2^53 + 1 lies halfway between two doubles: exactly halfway rounds to the
  // even one, and a nonzero digit thousands of places further on tips it up.
  EXPECT_EQ(ParseDecimalOperand("9007199254740993." + zeros), 9007199254740992.0);
  EXPECT_EQ(ParseDecimalOperand("9007199254740993." + zeros + "1"), 9007199254740994.0);
  // The same magnitude as on the line before, with the exponent doing the work of the point: the
  // last 1 is worth 1E-5001.
  EXPECT_EQ(ParseDecimalOperand("-9007199254740993" + zeros + "1E-5001"), -9007199254740994.0);
  EXPECT_EQ(ParseDecimalOperand("0.1" + zeros + "9"), 0.1);
  // Leading zeros do not count, which leaves 1E5000.
  EXPECT_TRUE(std::isinf(ParseDecimalOperand(zeros + "1" + zeros)));
  EXPECT_EQ(ParseDecimalOperand(zeros + "1" + zeros + "E-5001"), 0.1);
}

TEST(GetOperandValue, EverythingElseIsADataObjectName) {
  auto h = SimHost::Make(Line::Serial);
  h.dat->define("A1", Value(42.0));
  h.dat->define("#1", Value("text"));
  h.dat->define("", Value(3.0));
  // A leading blank makes the text a name, although blanks inside a number are skipped.
  h.dat->define(" 5", Value(5.0));
  h.dat->define("FFH", Value(9.0));
  const struct {
    const char* text = nullptr;
    Value value;
  } names[] = {{"A1", Value(42.0)},
               {"#1", Value("text")},
               {"", Value(3.0)},
               {" 5", Value(5.0)},
               {"FFH", Value(9.0)}};
  for (const auto& n : names) {
    Value slot;
    EXPECT_EQ(GetOperandValue(h.datObj, n.text, slot, OperandDialect::Qz46), 0) << n.text;
    EXPECT_EQ(slot, n.value) << n.text;
    // The name must reach the host exactly as written, leading blank included.
    EXPECT_EQ(h.dat->lastCall("GetValueFromName")->args.at(0), Value(n.text));
  }
}

TEST(GetOperandValue, AnUnknownNameGivesMinusOneAndAHostFailureReachesTheCaller) {
  auto h = SimHost::Make(Line::Serial);
  Value slot(7.0);
  EXPECT_EQ(GetOperandValue(h.datObj, "MISSING", slot, OperandDialect::Qz34m), -1);
  // A lookup that finds nothing leaves the caller's slot as it was.
  EXPECT_EQ(slot, Value(7.0));
  h.dat->raiseOnLookup = true;
  EXPECT_THROW(GetOperandValue(h.datObj, "A1", slot, OperandDialect::Qz34m), HostError);
  // Unlike a number, a name needs the data object, so an empty one raises.
  EXPECT_THROW(GetOperandValue(Value(), "A1", slot, OperandDialect::Qz34m), HostError);
}

}  // namespace
}  // namespace qz::devbas
