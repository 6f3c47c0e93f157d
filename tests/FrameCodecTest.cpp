#include <gtest/gtest.h>

#include "LinkTestSupport.h"

namespace qz::devbas {
namespace {

using testing::HexBytes;
using testing::LoadReply;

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
    const FrameText frame =
        c.write ? MakeWriteFrame(c.address, c.code, c.value) : MakeReadFrame(c.address, c.code);
    EXPECT_EQ(frame.view(), HexBytes(c.bytes)) << c.what;
  }
}

TEST(FrameCodec, ChecksumDigitsLowByteFirst) {
  EXPECT_EQ(GetCheckSum(11, 1, 0, false).view(), "530B");      // sum 0x0B53
  EXPECT_EQ(GetCheckSum(11, 1, 12345, false).view(), "530B");  // a read ignores the value
  EXPECT_EQ(GetCheckSum(1, 1, 1000, true).view(), "2C05");
}

TEST(FrameCodec, AnyIntegerInputGivesAWellFormedFrame) {
  for (std::int32_t v : {INT32_MIN, -65537, -1, 0, 65536, INT32_MAX}) {
    const FrameText w = MakeWriteFrame(v, v, v);
    const FrameText r = MakeReadFrame(v, v);
    EXPECT_EQ(w.view().size(), 16U);
    EXPECT_EQ(r.view().size(), 16U);
    EXPECT_EQ(w.view().find_first_not_of("0123456789ABCDEF"), std::string_view::npos);
  }
  // Negative codes reduce modulo 256 like any other.
  EXPECT_EQ(MakeReadFrame(1, -1).view().substr(6, 2), "FF");
}

struct ReplyCase {
  const char* what = nullptr;
  std::initializer_list<std::uint8_t> bytes;
  std::int32_t address = 0;
  std::int32_t expected = 0;
};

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
    LoadReply(c.bytes);
    EXPECT_EQ(CheckReply(c.address), c.expected) << c.what;
  }
}

TEST(FrameCodec, ReplyFieldsDecodeSignedWordsAndUnsignedBytes) {
  LoadReply({0xD2, 0x04, 0xE8, 0x03, 0x32, 0x01, 0x9C, 0xFF, 0x89, 0x09});
  EXPECT_EQ(ReplyWord(0), 1234);
  EXPECT_EQ(ReplyWord(2), 1000);
  EXPECT_EQ(ReplyByte(4), 50);
  EXPECT_EQ(ReplyByte(5), 1);
  EXPECT_EQ(ReplyWord(6), -100);
  LoadReply({0x00, 0x80, 0xFF, 0x7F, 0xFF});
  EXPECT_EQ(ReplyWord(0), -32768);
  EXPECT_EQ(ReplyWord(2), 32767);
  EXPECT_EQ(ReplyByte(4), 255);
  // Outside the buffer: 0, never a read out of range.
  EXPECT_EQ(ReplyWord(127), 0);
  EXPECT_EQ(ReplyWord(-1), 0);
  EXPECT_EQ(ReplyByte(128), 0);
}

TEST(FrameCodec, AReplyShorterThanTenBytesIsRejected) {
  FrameBuffer() = ByteArray{0, 0, 0, 0, 0};
  EXPECT_EQ(CheckReply(0), -1);
  EXPECT_EQ(ReplyWord(4), 0);
  FrameBuffer() = Value(std::int32_t{10});
  EXPECT_EQ(CheckReply(0), -1);
  EXPECT_EQ(ReplyByte(0), 0);
  FrameBuffer() = ByteArray(kFrameBufferSize, 0);
}

}  // namespace
}  // namespace qz::devbas
