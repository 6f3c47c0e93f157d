#include <gtest/gtest.h>

#include "LinkTestSupport.h"
#include "host/sim/SimHost.h"

namespace qz::devbas {
namespace {

using sim::ExchangeFault;
using sim::Line;
using sim::SimHost;

class ExchangeTest : public ::testing::Test {
 protected:
  SimHost serial = SimHost::Make(Line::Serial, {sim::Model::Qz34m, 1, 2, 1});
  SimHost modem = SimHost::Make(Line::Modem, {sim::Model::Qz46, 1, 1, 1});
  FrameText frame = MakeReadFrame(1, 11);
};

TEST_F(ExchangeTest, AGoodReplyLandsAtTheStartOfFrameBuffer) {
  ASSERT_EQ(SendRecvFrame(frame.view(), serial.parent, 1), 0);
  EXPECT_EQ(ReplyWord(6), serial.instrument->parameter(1, 11));
  EXPECT_EQ(ReplyWord(2), serial.instrument->parameter(1, 0));
  EXPECT_EQ(CheckReply(1), 0);
}

TEST_F(ExchangeTest, EveryFailureRowGivesMinusOneAndNothingEscapes) {
  const struct {
    const char* what;
    ExchangeFault fault;
  } rows[] = {
      {"member missing", ExchangeFault::MemberMissing},
      {"host raises", ExchangeFault::Raise},
      {"result 9 with a valid reply", ExchangeFault::Result9},
      {"result 11 with a valid reply", ExchangeFault::Result11},
      {"wrong checksum", ExchangeFault::WrongChecksum},
      {"buffer replaced by a shorter array", ExchangeFault::ShortBuffer},
  };
  for (const auto& row : rows) {
    serial.parent->upcoming = {row.fault};
    EXPECT_EQ(SendRecvFrame(frame.view(), serial.parent, 1), -1) << row.what;
    // The line works again at once: nothing sticks from the failure.
    EXPECT_EQ(SendRecvFrame(frame.view(), serial.parent, 1), 0) << "after " << row.what;
  }
  EXPECT_EQ(SendRecvFrame(frame.view(), nullptr, 1), -1) << "no parent device";

  serial.instrument->setSilent(1, true);
  EXPECT_EQ(SendRecvFrame(frame.view(), serial.parent, 1), -1) << "silent address";
}

TEST_F(ExchangeTest, ResultNineFailsEvenWithAValidReplyInTheBuffer) {
  serial.parent->upcoming = {ExchangeFault::Result9};
  EXPECT_EQ(SendRecvFrame(frame.view(), serial.parent, 1), -1);
  EXPECT_EQ(CheckReply(1), 0);  // the reply is there, the host's count decides
}

TEST_F(ExchangeTest, TheReplyIsTestedAgainstTheGivenAddress) {
  EXPECT_EQ(SendRecvFrame(frame.view(), serial.parent, 2), -1);
  EXPECT_EQ(CheckReply(1), 0);  // the rejected reply stays in the buffer
  EXPECT_EQ(SendRecvFrame(frame.view(), serial.parent, 1), 0);
}

TEST_F(ExchangeTest, SerialArgumentsInOrderWithTheWholeBuffer) {
  auto* buffer = FrameBuffer().get<ByteArray>();
  ASSERT_NE(buffer, nullptr);
  for (std::size_t i = 8; i < buffer->size(); ++i) (*buffer)[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(SendRecvFrame(frame.view(), serial.parent, 1), 0);

  const sim::CallRecord* call = serial.parent->lastCall("ComOutInDat");
  ASSERT_NE(call, nullptr);
  ASSERT_EQ(call->args.size(), 6U);
  const auto* sent = call->args[0].get<ByteArray>();
  ASSERT_NE(sent, nullptr);
  ASSERT_EQ(sent->size(), kFrameBufferSize);
  EXPECT_EQ(std::vector<std::uint8_t>(sent->begin(), sent->begin() + 8),
            (std::vector<std::uint8_t>{0x81, 0x81, 0x52, 0x0B, 0x00, 0x00, 0x53, 0x0B}));
  for (std::size_t i = 8; i < sent->size(); ++i) {
    ASSERT_EQ((*sent)[i], static_cast<std::uint8_t>(i)) << "byte " << i << " changed";
  }
  EXPECT_EQ(call->args[1], Value(std::int32_t{8}));
  EXPECT_EQ(call->args[2], Value(std::int16_t{1}));
  EXPECT_EQ(call->args[3], Value(std::int16_t{10}));
  EXPECT_EQ(call->args[4], Value(std::int16_t{0}));
  EXPECT_EQ(call->args[5], Value(std::int16_t{300}));
}

TEST_F(ExchangeTest, ModemPassesTheTelephoneNumberAsStoredIncludingEmpty) {
  for (const std::string phone : {"0571-8888 1234", ""}) {
    ASSERT_EQ(SendRecvFrame(frame.view(), modem.parent, 1, phone), 0) << phone;
    const sim::CallRecord* call = modem.parent->lastCall("ComOutInDatModem");
    ASSERT_NE(call, nullptr);
    ASSERT_EQ(call->args.size(), 7U);
    EXPECT_EQ(call->args[1], Value(std::int32_t{8}));
    EXPECT_EQ(call->args[5], Value(std::int16_t{1000}));
    EXPECT_EQ(call->args[6], Value(phone));
  }
  // A serial parent has no modem exchange, and the reverse.
  EXPECT_EQ(SendRecvFrame(frame.view(), serial.parent, 1, "123"), -1);
  EXPECT_EQ(SendRecvFrame(frame.view(), modem.parent, 1), -1);
}

TEST_F(ExchangeTest, FrameTextsThatDoNotFitTheBufferAreNotSent) {
  const std::string tooLong(2 * (kFrameBufferSize + 1), '0');
  EXPECT_EQ(SendRecvFrame(tooLong, serial.parent, 1), -1);
  EXPECT_EQ(SendRecvFrame("81G1", serial.parent, 1), -1);
  EXPECT_EQ(serial.parent->exchanges, 0U);
}

}  // namespace
}  // namespace qz::devbas
