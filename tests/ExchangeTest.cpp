#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "LinkTestSupport.h"
#include "sim/SimHost.h"

namespace qz::devbas {
namespace {

using sim::ExchangeFault;
using sim::Line;
using sim::SimHost;

// A fresh fixture is built for each test, so queued faults and changed buffers do not carry over.
// The links are declared after the hosts because their initializers use the hosts' parents.
class ExchangeTest : public ::testing::Test {
 protected:
  SimHost serial = SimHost::Make(Line::Serial, {sim::Model::Qz34m, 1, 2, 1});
  SimHost modem = SimHost::Make(Line::Modem, {sim::Model::Qz46, 1, 1, 1});
  RequestFrame frame = MakeReadFrame(1, 11);
  Link link = LinkTo(serial.parent, LinkVariant::Serial);
  Link modemLink = LinkTo(modem.parent, LinkVariant::Modem);

  static Link LinkTo(const std::shared_ptr<sim::SimParent>& parent, LinkVariant variant) {
    Link l(variant);
    l.parentSlot() = ObjectRef(parent);
    l.setAddress(1);
    return l;
  }
  // 0 for a good reply, -1 otherwise, as the drivers see an exchange.
  static int Result(const Exchange& x) { return x.ok() ? 0 : -1; }
};

TEST_F(ExchangeTest, AGoodReplyComesBackAsAValueAndStaysInTheBuffer) {
  const Exchange x = link.SendRecvFrame(frame);
  ASSERT_TRUE(x.ok());
  // The reply to a read of code 11 carries that parameter in the word at offset 6, and parameter 0
  // in the word at offset 2.
  EXPECT_EQ(x.reply.word(6), serial.instrument->parameter(1, 11));
  EXPECT_EQ(x.reply.word(2), serial.instrument->parameter(1, 0));
  EXPECT_EQ(x.tries, 1);
  EXPECT_EQ(CheckReply(link.buffer(), 1), 0);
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
    // One queued fault is used up by one exchange, so the second call in this loop finds none
    // waiting and has to succeed.
    serial.parent->upcoming = {row.fault};
    EXPECT_EQ(Result(link.SendRecvFrame(frame)), -1) << row.what;
    // The line works again at once: nothing sticks from the failure.
    EXPECT_EQ(Result(link.SendRecvFrame(frame)), 0) << "after " << row.what;
  }
  Link orphan(LinkVariant::Serial);
  EXPECT_EQ(Result(orphan.SendRecvFrame(frame)), -1) << "no parent device";

  // This is a switch on the instrument and not a queued fault, so it comes after the rows that
  // need a good reply.
  serial.instrument->setSilent(1, true);
  EXPECT_EQ(Result(link.SendRecvFrame(frame)), -1) << "silent address";
}

TEST_F(ExchangeTest, ResultNineFailsEvenWithAValidReplyInTheBuffer) {
  serial.parent->upcoming = {ExchangeFault::Result9};
  EXPECT_EQ(Result(link.SendRecvFrame(frame)), -1);
  EXPECT_EQ(CheckReply(link.buffer(), 1), 0);  // the reply is there, the host's count decides
}

TEST_F(ExchangeTest, TheReplyIsTestedAgainstTheGivenAddress) {
  // Only the address used for checking changes. The frame was built for address 1 and still
  // reaches that instrument, whose reply checksum includes the 1 and so is one too low for address
  // 2.
  link.setAddress(2);
  EXPECT_EQ(Result(link.SendRecvFrame(frame)), -1);
  EXPECT_EQ(CheckReply(link.buffer(), 1), 0);  // the rejected reply stays in the buffer
  link.setAddress(1);
  EXPECT_EQ(Result(link.SendRecvFrame(frame)), 0);
}

TEST_F(ExchangeTest, SerialArgumentsInOrderWithTheWholeBuffer) {
  auto* buffer = link.bufferValue().get<ByteArray>();
  ASSERT_NE(buffer, nullptr);
  // Bytes from 8 on are filled with their own index, so the loop further down can show that
  // writing the 8-byte request leaves the rest alone. That loop reads the recorded argument,
  // because the link's own buffer holds the reply by then.
  for (std::size_t i = 8; i < buffer->size(); ++i) (*buffer)[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(Result(link.SendRecvFrame(frame)), 0);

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
    modemLink.setPhone(phone);
    ASSERT_EQ(Result(modemLink.SendRecvFrame(frame)), 0) << phone;
    const sim::CallRecord* call = modem.parent->lastCall("ComOutInDatModem");
    ASSERT_NE(call, nullptr);
    ASSERT_EQ(call->args.size(), 7U);
    EXPECT_EQ(call->args[1], Value(std::int32_t{8}));
    EXPECT_EQ(call->args[5], Value(std::int16_t{1000}));
    EXPECT_EQ(call->args[6], Value(phone));
  }
  // A serial parent has no modem exchange, and the reverse.
  Link serialAsModem = LinkTo(serial.parent, LinkVariant::Modem);
  serialAsModem.setPhone("123");
  EXPECT_EQ(Result(serialAsModem.SendRecvFrame(frame)), -1);
  Link modemAsSerial = LinkTo(modem.parent, LinkVariant::Serial);
  EXPECT_EQ(Result(modemAsSerial.SendRecvFrame(frame)), -1);
}

TEST_F(ExchangeTest, TriesAreAttemptsUntilAGoodReply) {
  const struct {
    const char* what;
    std::deque<ExchangeFault> faults;
    int tries;
    bool ok;
    int made;
  } rows[] = {
      {"good at once", {}, 2, true, 1},
      {"one failure, then good", {ExchangeFault::WrongChecksum}, 2, true, 2},
      {"two failures in two tries", {ExchangeFault::Result9, ExchangeFault::Raise}, 2, false, 2},
      {"one try only", {ExchangeFault::Result11}, 1, false, 1},
      {"no try asked still tries once", {}, 0, true, 1},
  };
  for (const auto& row : rows) {
    serial.parent->upcoming = row.faults;
    // The parent's counter runs on through all the rows, so only the difference belongs to this
    // one. It has to agree with the number of tries the link reports.
    const std::size_t before = serial.parent->exchanges;
    const Exchange x = link.SendRecvFrame(frame, row.tries);
    EXPECT_EQ(x.ok(), row.ok) << row.what;
    EXPECT_EQ(x.tries, row.made) << row.what;
    EXPECT_EQ(serial.parent->exchanges - before, static_cast<std::size_t>(row.made)) << row.what;
  }
}

TEST_F(ExchangeTest, ABufferTheParentReplacedIsRenewedForTheNextRequest) {
  serial.parent->upcoming = {ExchangeFault::ShortBuffer};
  EXPECT_EQ(link.SendRecvFrame(frame).outcome, Outcome::ShortBuffer);
  // The failed call leaves the short buffer as the parent made it; full size comes back only with
  // the next request.
  EXPECT_LT(link.buffer().size(), kReplyLength);
  ASSERT_TRUE(link.SendRecvFrame(frame).ok());
  EXPECT_EQ(link.buffer().size(), kFrameBufferSize);
  link.bufferValue() = Value(std::int32_t{10});  // no byte array at all
  EXPECT_TRUE(link.buffer().empty());
  EXPECT_TRUE(link.SendRecvFrame(frame).ok());
}

// Two devices, each with its own link, exchanging at the same time on two
// threads: every reply belongs to the device that asked for it.
// The rule that the link and a watching parent device share: each outcome
// from the parent's result and the buffer it left, with the reply shown.
TEST(JudgeExchange, EachOutcomeFromTheResultAndTheBufferLeft) {
  // A reply for address 1, then two bytes the parent left behind it.
  const std::vector<std::uint8_t> left{0x37, 0x01, 0xE8, 0x03, 0x64, 0x08,
                                       0x1E, 0x00, 0xA2, 0x0D, 0xEE, 0xEE};
  const std::vector<std::uint8_t> five{0x37, 0x01, 0xE8, 0x03, 0x64};
  // A checksum that fits address 256: no bus address.
  const std::vector<std::uint8_t> foreign{0x37, 0x01, 0xE8, 0x03, 0x64,
                                          0x08, 0x1E, 0x00, 0xA1, 0x0E};
  const struct {
    const char* what;
    std::optional<std::int32_t> result;
    std::vector<std::uint8_t> buffer;
    std::int32_t address;
    Outcome outcome;
    // Length of the reply view. Where the result is not 10 it follows that result, but stays
    // between 0 and what the buffer holds: -1 gives 0, and 200 gives the 12 bytes of left.
    std::size_t replyBytes;
    // The address that would make a rejected checksum fit. The four data words of left add up to
    // 3489 and its checksum is 0x0DA2 = 3490, so it claims address 1. In foreign the checksum is
    // 0x0EA1 = 3745, which leaves 256, and no address is given.
    std::optional<std::int32_t> claimed;
  } rows[] = {
      {"the call failed", std::nullopt, left, 1, Outcome::NoParent, 0, std::nullopt},
      {"result 9", 9, left, 1, Outcome::HostResult, 9, std::nullopt},
      {"result 0", 0, left, 1, Outcome::HostResult, 0, std::nullopt},
      {"result -1", -1, left, 1, Outcome::HostResult, 0, std::nullopt},
      {"result 200, as far as the buffer holds", 200, left, 1, Outcome::HostResult, 12,
       std::nullopt},
      {"result 10, five bytes left", 10, five, 1, Outcome::ShortBuffer, 5, std::nullopt},
      {"result 10, no byte array", 10, {}, 1, Outcome::ShortBuffer, 0, std::nullopt},
      {"a reply for the address", 10, left, 1, Outcome::Ok, 10, std::nullopt},
      {"a reply for address 1 checked at 3", 10, left, 3, Outcome::BadReply, 10, 1},
      {"a reply for no bus address", 10, foreign, 1, Outcome::BadReply, 10, std::nullopt},
  };
  for (const auto& row : rows) {
    const Verdict v = JudgeExchange(row.result, row.buffer, row.address);
    EXPECT_EQ(v.outcome, row.outcome) << row.what;
    EXPECT_EQ(v.reply.size(), row.replyBytes) << row.what;
    if (!v.reply.empty()) {
      // Equal pointers show that the reply is not copied, so a Verdict must not outlive the buffer
      // it was judged from.
      EXPECT_EQ(v.reply.data(), row.buffer.data()) << row.what;  // a view of what was left
    }
    EXPECT_EQ(v.claimedAddress, row.claimed) << row.what;
  }
}

TEST(LinkPerDevice, DevicesOnTwoThreadsKeepTheirRepliesApart) {
  SimHost a = SimHost::Make(Line::Serial, {sim::Model::Qz34m, 1, 1, 1});
  SimHost b = SimHost::Make(Line::Serial, {sim::Model::Qz34m, 1, 1, 2});
  a.instrument->setParameter(1, 11, 111);
  b.instrument->setParameter(1, 11, 222);
  // Each thread has its own host, link and error counter, so nothing here needs a lock. The
  // instruments hold 111 and 222 for the same code, so a reply that crossed over would show as a
  // wrong value.
  auto run = [](SimHost& h, std::int32_t expected, int& wrong) {
    Link l(LinkVariant::Serial);
    l.parentSlot() = ObjectRef(h.parent);
    l.setAddress(1);
    for (int k = 0; k < 2000; ++k) {
      const Exchange x = l.SendRecvFrame(MakeReadFrame(1, 11));
      if (!x.ok() || x.reply.word(6) != expected) ++wrong;
    }
  };
  int wrongA = 0;
  int wrongB = 0;
  std::thread ta([&] { run(a, 111, wrongA); });
  std::thread tb([&] { run(b, 222, wrongB); });
  // Both joins have to come before the counters are read, since the threads write them without
  // synchronisation.
  ta.join();
  tb.join();
  EXPECT_EQ(wrongA, 0);
  EXPECT_EQ(wrongB, 0);
}

}  // namespace
}  // namespace qz::devbas
