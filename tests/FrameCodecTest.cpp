/*
 * Pins down the byte layout of request frames and the decoding of replies. Requests are built by
 * MakeReadFrame and MakeWriteFrame and compared as hex text with worked examples; replies go
 * through CheckReply and the Reply accessors. Both directions use a 16-bit sum that includes the
 * address and is sent low byte first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "LinkTestSupport.h"

namespace qz::devbas {
namespace {

using testing::HexBytes;

// Writing 1000 to code 1 at address 1 gives 0x80 + 1 = 81 twice, then 43, the code 01, and the
// value low byte first as E8 03. The checksum is 1 * 256 + 0x43 + 1000 + 1 = 1324 = 0x052C, sent
// as 2C 05. A read sends zeros in the value field and leaves the value out of the sum.
struct FrameCase {
  const char* what;
  bool write;
  std::int32_t address, code, value;
  const char* bytes;
};

// Every worked frame of the instrument protocol and of the two command
// interpreters, as the link builds it.
const FrameCase kFrames[] = {
    {"read code 11 at address 1", false, 1, 11, 0, "81 81 52 0B 00 00 53 0B"},
    {"read code 0 at address 0", false, 0, 0, 0, "80 80 52 00 00 00 52 00"},
    {"read code 25 at address 3", false, 3, 25, 0, "83 83 52 19 00 00 55 19"},
    {"write 1000 to code 1", true, 1, 1, 1000, "81 81 43 01 E8 03 2C 05"},
    {"write -1 to code 11 at 2", true, 2, 11, -1, "82 82 43 0B FF FF 44 0B"},
    {"address 130 wraps in the byte, counts in full", false, 130, 11, 0, "02 02 52 0B 00 00 D4 0B"},
    // QZ34M commands
    {"WRITE(101,25.5) scaled", true, 1, 2, 255, "81 81 43 02 FF 00 43 03"},
    {"WRITE(101,25.5) rounded", true, 1, 2, 26, "81 81 43 02 1A 00 5E 02"},
    {"WRITE(202,-1) always scaled", true, 2, 5, -10, "82 82 43 05 F6 FF 3B 05"},
    {"READ(113,...)", false, 1, 25, 0, "81 81 52 19 00 00 53 19"},
    // qz46_phone commands
    {"READ(11,...)", false, 1, 11, 0, "81 81 52 0B 00 00 53 0B"},
    {"WRITE(0,50.5)", true, 1, 0, 505, "81 81 43 00 F9 01 3D 02"},
    {"WRITE(1,12000) limited", true, 1, 1, 9999, "81 81 43 01 0F 27 53 28"},
    {"value field modulo 65536", true, 1, 1, 99990, "81 81 43 01 96 86 DA 87"},
    {"WRITE(22,5)", true, 1, 22, 50, "81 81 43 16 32 00 76 16"},
    {"WRITE(28,100)", true, 1, 28, 1000, "81 81 43 1C E8 03 2C 20"},
    {"WRITE(29,100)", true, 1, 29, 100, "81 81 43 1D 64 00 A8 1D"},
    {"WRITE(&56,100)", true, 1, 86, 1000, "81 81 43 56 E8 03 2C 5A"},
};

TEST(FrameCodec, WorkedFramesByteForByte) {
  for (const auto& c : kFrames) {
    const RequestFrame frame =
        c.write ? MakeWriteFrame(c.address, c.code, c.value) : MakeReadFrame(c.address, c.code);
    EXPECT_EQ(frame.str(), HexBytes(c.bytes)) << c.what;
  }
}

// For a read of code 11 at address 1 the sum is 11 * 256 + 0x52 + 1 = 2899 = 0x0B53.
TEST(FrameCodec, ChecksumDigitsLowByteFirst) {
  EXPECT_EQ(GetCheckSum(11, 1, 0, false), 0x0B53);      // sent as 53 0B
  EXPECT_EQ(GetCheckSum(11, 1, 12345, false), 0x0B53);  // a read ignores the value
  EXPECT_EQ(GetCheckSum(1, 1, 1000, true), 0x052C);
  EXPECT_EQ(MakeReadFrame(1, 11).str().substr(12), "530B");
}

TEST(FrameCodec, AnyIntegerInputGivesAWellFormedFrame) {
  // v as address, code and value: the write and the read frame, each
  // checksum matching the frame's own fields modulo 65536.
  struct Case {
    std::int32_t v;
    const char* write;
    std::uint32_t writeSum;
    const char* read;
  };
  const Case cases[] = {
      {INT32_MIN, "80 80 43 00 00 00 43 00", 0x0043, "80 80 52 00 00 00 52 00"},
      {-65537, "7F 7F 43 FF FF FF 41 FF", 0xFF41, "7F 7F 52 FF 00 00 51 FF"},
      {-1, "7F 7F 43 FF FF FF 41 FF", 0xFF41, "7F 7F 52 FF 00 00 51 FF"},
      {0, "80 80 43 00 00 00 43 00", 0x0043, "80 80 52 00 00 00 52 00"},
      {65536, "80 80 43 00 00 00 43 00", 0x0043, "80 80 52 00 00 00 52 00"},
      {INT32_MAX, "7F 7F 43 FF FF FF 41 FF", 0xFF41, "7F 7F 52 FF 00 00 51 FF"},
  };
  // For -1 the address byte is 0x80 - 1 = 7F and the write sum is -256 + 67 - 1 - 1 = -191, which
  // is 0xFF41 modulo 65536. INT32_MAX and -65537 have the same low 16 bits as -1, so they give the
  // same frames.
  for (const Case& c : cases) {
    const std::int32_t v = c.v;
    const RequestFrame w = MakeWriteFrame(v, v, v);
    const RequestFrame r = MakeReadFrame(v, v);
    EXPECT_EQ(w.str().size(), 16U);
    EXPECT_EQ(r.str().size(), 16U);
    EXPECT_EQ(w.str().find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(c.writeSum, w.bytes[6] + (std::uint32_t{w.bytes[7]} << 8U)) << v;
    EXPECT_EQ(w.str(), HexBytes(c.write)) << v;
    EXPECT_EQ(r.str(), HexBytes(c.read)) << v;
  }
  // Negative codes reduce modulo 256 like any other.
  EXPECT_EQ(MakeReadFrame(1, -1).bytes[3], 0xFF);
}

struct ReplyCase {
  const char* what = nullptr;
  std::initializer_list<std::uint8_t> bytes;
  std::int32_t address = 0;
  std::int32_t expected = 0;
};

// The four little-endian words before the checksum are added to the address, modulo 65536. In the
// third case 30000 + 30000 + 32868 + 20000 + 1 = 112869, which leaves 47333 = 0xB8E5, sent as E5
// B8. Address 65536 counts as 0 for the same reason.
TEST(FrameCodec, RepliesAcceptedAndRejectedByChecksum) {
  const ReplyCase cases[] = {
      {"good reply", {0xD2, 0x04, 0xE8, 0x03, 0x32, 0x01, 0x9C, 0xFF, 0x89, 0x09}, 1, 0},
      {"same bytes, wrong address",
       {0xD2, 0x04, 0xE8, 0x03, 0x32, 0x01, 0x9C, 0xFF, 0x89, 0x09},
       2,
       -1},
      {"sum above 65535 compared modulo",
       {0x30, 0x75, 0x30, 0x75, 0x64, 0x80, 0x20, 0x4E, 0xE5, 0xB8},
       1,
       0},
      {"zeros at address 0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
      {"zeros at address 1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, -1},
      {"zeros at address 65536", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 65536, 0},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bytes(c.bytes);
    EXPECT_EQ(CheckReply(bytes, c.address), c.expected) << c.what;
  }
}

TEST(FrameCodec, ReplyFieldsDecodeSignedWordsAndUnsignedBytes) {
  const std::vector<std::uint8_t> good{0xD2, 0x04, 0xE8, 0x03, 0x32, 0x01, 0x9C, 0xFF, 0x89, 0x09};
  const Reply r(good);
  EXPECT_EQ(r.word(0), 1234);
  EXPECT_EQ(r.word(2), 1000);
  EXPECT_EQ(r.byte(4), 50);
  EXPECT_EQ(r.byte(5), 1);
  EXPECT_EQ(r.word(6), -100);
  const std::vector<std::uint8_t> extremes{0x00, 0x80, 0xFF, 0x7F, 0xFF};
  const Reply e(extremes);
  EXPECT_EQ(e.word(0), -32768);
  EXPECT_EQ(e.word(2), 32767);
  EXPECT_EQ(e.byte(4), 255);
  // Outside the reply: 0, never a read out of range.
  EXPECT_EQ(r.word(9), 0);
  EXPECT_EQ(r.word(127), 0);
  // The offset of the second byte would wrap to 0 here, so a bounds test that adds 1 to the offset
  // first would let this through.
  EXPECT_EQ(r.word(SIZE_MAX), 0);
  EXPECT_EQ(r.byte(10), 0);
  EXPECT_EQ(r.byte(128), 0);
}

// Five zeros at address 0 would satisfy the sum if missing bytes counted as 0, so the length has
// to be tested on its own.
TEST(FrameCodec, AReplyShorterThanTenBytesIsRejected) {
  const std::vector<std::uint8_t> five{0, 0, 0, 0, 0};
  EXPECT_EQ(CheckReply(five, 0), -1);
  EXPECT_EQ(CheckReply({}, 0), -1);
  EXPECT_EQ(Reply(five).word(4), 0);  // the missing bytes read as 0
}

// The address is the first byte less 0x80, modulo 256: 0x81 gives 1 and 0x00 gives 128. The loop
// shows that 0 to 255 survive the round trip; an empty request gives 0.
TEST(FrameCodec, TheAddressOfARequestIsReadFromItsFirstByte) {
  const struct {
    std::vector<std::uint8_t> bytes;
    std::int32_t address;
  } rows[] = {{{0x81, 0x81, 0x52, 0x0B}, 1},
              {{0x80}, 0},
              {{0xFF}, 127},
              {{0x00}, 128},
              {{0x7F}, 255},
              {{}, 0}};
  for (const auto& row : rows) EXPECT_EQ(FrameAddress(row.bytes), row.address) << row.address;
  for (std::int32_t a = 0; a <= 255; ++a) {
    EXPECT_EQ(FrameAddress(MakeReadFrame(a, 11).bytes), a);
    EXPECT_EQ(FrameAddress(MakeWriteFrame(a, 11, 150).bytes), a);
  }
}

}  // namespace
}  // namespace qz::devbas
