#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <future>
#include <thread>

#include "LinesTestSupport.h"

namespace qz::lines {
namespace {

using testing::Exchange;
using testing::GoodReply;
using testing::Hex;
using testing::Outcome;
using testing::Read;
using testing::SimThread;

SimOptions TwoLoops() {
  SimOptions o;
  o.model = sim::Model::Qz34m;
  o.loops = 2;
  return o;
}

// ---- serial line ----

TEST(SerialParentTest, DriverExchangesGetTheSimulatedInstrumentsReplies) {
  SimThread sim(TwoLoops());
  ASSERT_FALSE(sim.path().empty()) << sim.err.text();
  auto parent = std::make_shared<SerialParent>(sim.path(), LineSettings{});
  // The simulator holds the instrument the in-process simulated host builds.
  sim::Instrument reference({sim::Model::Qz34m, 1, 2, 1});

  for (const std::int32_t address : {1, 2}) {
    for (const int code : {0, 1, 11, 12, 22}) {
      devbas::Link link(devbas::LinkVariant::Serial);
      link.parentSlot() = parent;
      link.setAddress(address);
      const devbas::Exchange x = link.SendRecvFrame(devbas::MakeReadFrame(address, code));
      ASSERT_TRUE(x.ok()) << "address " << address << " code " << code;
      EXPECT_EQ(x.reply.word(6), reference.parameter(address, code));
    }
  }
  devbas::Link link(devbas::LinkVariant::Serial);
  link.parentSlot() = parent;
  link.setAddress(2);
  ASSERT_TRUE(link.SendRecvFrame(devbas::MakeWriteFrame(2, 0, 1234)).ok());
  // A caller that comes later (once the first has let the port go) finds
  // the same instrument on the line.
  link.parentSlot() = nullptr;
  parent.reset();
  link.parentSlot() = std::make_shared<SerialParent>(sim.path(), LineSettings{});
  const devbas::Exchange x = link.SendRecvFrame(devbas::MakeReadFrame(2, 0));
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(x.reply.word(2), 1234) << "the set value written a moment ago";
}

TEST(SerialParentTest, ASilentAddressTimesOutAndTheOthersStillAnswer) {
  SimOptions o = TwoLoops();
  o.silent = {2};
  SimThread sim(o);
  SerialParent parent(sim.path(), {});
  const Outcome silent = Exchange(parent, Read(2, 11), 40);
  EXPECT_EQ(silent.result, 0);
  EXPECT_EQ(parent.lineFault(), "") << "an instrument that does not answer is no port fault";
  EXPECT_TRUE(GoodReply(Exchange(parent, Read(1, 11), 300), 1));
  EXPECT_EQ(sim.traced("SILENT").size(), 1U);
}

TEST(SerialParentTest, ALateReplyIsDiscardedBeforeTheNextRequest) {
  SimOptions o = TwoLoops();
  o.delayMs = 80;
  SimThread sim(o);
  SerialParent parent(sim.path(), {});
  EXPECT_NE(Exchange(parent, Read(1, 11), 20).result, 10) << "timed out before the delayed reply";
  ASSERT_TRUE(testing::Readable(parent.line().fd(), 3000)) << "the late reply arrives";

  const Outcome next = Exchange(parent, Read(1, 12), 1000);
  ASSERT_TRUE(GoodReply(next, 1));
  EXPECT_EQ(testing::ReplyOf(next).word(6), 1)
      << "decimal places (code 12), not the input spec (code 11)";
}

// An instrument played by the test on the master end of a pseudo-terminal:
// for each request it hears, `answer` decides what goes back and when.
class ScriptedInstrument {
 public:
  using Answer = std::function<void(const sim::Request&, SerialLine&)>;
  explicit ScriptedInstrument(Answer answer)
      : pty_(OpenPty()),
        // The slave held open meanwhile, as the simulator does, so that the
        // line does not hang up before the parent opens it.
        held_(::open(pty_.slavePath.c_str(), O_RDWR | O_NOCTTY)),
        answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      try {
        while (!stop_) {
          sim::Request request{};
          if (pty_.master->read(request, 50) == request.size()) answer_(request, *pty_.master);
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  ScriptedInstrument(const ScriptedInstrument&) = delete;
  ScriptedInstrument& operator=(const ScriptedInstrument&) = delete;
  ~ScriptedInstrument() {
    stop_ = true;
    thread_.join();
    if (held_ >= 0) ::close(held_);
  }
  [[nodiscard]] const std::string& path() const { return pty_.slavePath; }

  // The reply to a read of `code` at address 1, its value `code` x 10.
  static sim::Reply ReplyTo(const sim::Request& request) {
    return sim::Instrument::MakeReply(100, 200, 30, 0, static_cast<std::int16_t>(request[3] * 10),
                                      1);
  }
  static void Send(SerialLine& line, const sim::Reply& reply, int afterMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    line.write(reply);
  }

 private:
  Pty pty_;
  int held_;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A reply carries no parameter code: only timing tells whose it is. At 1200
// baud a request takes 67 ms on the wire, so nothing can answer it sooner.
TEST(SerialParentTest, AReplyBeforeTheRequestCouldArriveIsNeverTaken) {
  const LineSettings slow{1200, 'N', 8, 1};
  for (const int afterMs : {0, 100}) {
    ScriptedInstrument instrument([afterMs](const sim::Request& r, SerialLine& l) {
      ScriptedInstrument::Send(l, ScriptedInstrument::ReplyTo(r), afterMs);
    });
    SerialParent parent(instrument.path(), slow);
    parent.line().standInForWire();
    const Outcome out = Exchange(parent, Read(1, 11), 1000);
    EXPECT_EQ(GoodReply(out, 1), afterMs > 67) << "answered after " << afterMs << " ms";
    if (afterMs > 67) {
      EXPECT_EQ(testing::ReplyOf(out).word(6), 110);
    }
  }
}

// An instrument (or the program behind a pseudo-terminal) that stalled and
// catches up answers every request it missed, back to back: after a timeout,
// a reply with another right behind it is none to trust.
TEST(SerialParentTest, RepliesQueuedBackToBackAfterATimeoutAreNeverTaken) {
  std::atomic<int> heard{0};
  ScriptedInstrument instrument([&](const sim::Request& r, SerialLine& l) {
    const int n = heard++;
    if (n == 0) return;  // stalled: the first request goes unanswered
    if (n > 1) {
      ScriptedInstrument::Send(l, ScriptedInstrument::ReplyTo(r), 20);
      return;
    }
    std::array<std::uint8_t, 20> both{};
    const sim::Reply missed = ScriptedInstrument::ReplyTo(Read(1, 3));
    const sim::Reply own = ScriptedInstrument::ReplyTo(r);
    std::copy(missed.begin(), missed.end(), both.begin());
    std::copy(own.begin(), own.end(), both.begin() + 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    l.write(both);
  });
  SerialParent parent(instrument.path(), {});
  EXPECT_EQ(Exchange(parent, Read(1, 11), 60).result, 0) << "unanswered";
  EXPECT_FALSE(GoodReply(Exchange(parent, Read(1, 12), 300), 1)) << "the missed one's reply";
  const Outcome clean = Exchange(parent, Read(1, 13), 300);
  ASSERT_TRUE(GoodReply(clean, 1)) << "the line recovers";
  EXPECT_EQ(testing::ReplyOf(clean).word(6), 130);
}

// A reply that comes after its request timed out must not pass for the
// reply to the next request: the line is drained for a guard time first.
TEST(SerialParentTest, AfterATimeoutALateReplyIsDrainedBeforeTheNextRequest) {
  const LineSettings slow{1200, 'N', 8, 1};
  std::atomic<int> heard{0};
  ScriptedInstrument instrument([&](const sim::Request& r, SerialLine& l) {
    // The first request is answered 150 ms late, the next in good time.
    ScriptedInstrument::Send(l, ScriptedInstrument::ReplyTo(r), heard++ == 0 ? 150 : 80);
  });
  SerialParent parent(instrument.path(), slow);
  EXPECT_NE(Exchange(parent, Read(1, 11), 100).result, 10) << "timed out";
  const Outcome next = Exchange(parent, Read(1, 12), 1000);
  ASSERT_TRUE(GoodReply(next, 1));
  EXPECT_EQ(testing::ReplyOf(next).word(6), 120) << "code 12's own value, not code 11's 110";
}

TEST(SerialParentTest, InjectedFaultsFailSingleExchangesAndTheLineRecovers) {
  const struct {
    const char* what;
    double dropRate;
    double badChecksumRate;
    std::int32_t resultOnFailure;
  } rows[] = {
      {"dropped requests", 0.5, 0.0, 0},
      {"bad checksums", 0.0, 0.5, 10},
  };
  for (const auto& row : rows) {
    SimOptions o = TwoLoops();
    o.dropRate = row.dropRate;
    o.badChecksumRate = row.badChecksumRate;
    SimThread sim(o);
    SerialParent parent(sim.path(), {});
    int good = 0;
    int failed = 0;
    bool recovered = false;  // a good exchange right after a failed one
    bool lastFailed = false;
    for (int i = 0; i < 16; ++i) {
      const Outcome out = Exchange(parent, Read(1, 11), 40);
      if (GoodReply(out, 1)) {
        EXPECT_EQ(testing::ReplyOf(out).word(6), 30) << row.what;
        ++good;
        recovered = recovered || lastFailed;
        lastFailed = false;
      } else {
        EXPECT_EQ(out.result, row.resultOnFailure) << row.what;
        ++failed;
        lastFailed = true;
      }
    }
    EXPECT_GT(good, 0) << row.what;
    EXPECT_GT(failed, 0) << row.what;
    EXPECT_TRUE(recovered) << row.what;
  }
}

// ---- both parents: members and arguments ----

TEST(ParentMembersTest, SetupToolCallsAnswerZeroAndMalformedCallsRaise) {
  const Pty serialPty = OpenPty();
  const Pty modemPty = OpenPty();
  SerialParent serial(serialPty.slavePath, {});
  ModemParent modem(modemPty.slavePath, {}, {20, 200, 200});

  const auto call = [](Dispatch& parent, std::string_view member, std::vector<Value> args) {
    return parent.invoke(member, CallKind::Method, args);
  };
  const auto exchangeArgs = [](Value buffer, std::int32_t count) {
    return std::vector<Value>{std::move(buffer),      Value(count),
                              Value(std::int16_t{1}), Value(std::int16_t{10}),
                              Value(std::int16_t{0}), Value(std::int16_t{30})};
  };
  for (Dispatch* parent : {static_cast<Dispatch*>(&serial), static_cast<Dispatch*>(&modem)}) {
    std::string text = "QzTools";
    EXPECT_EQ(call(*parent, "RegistChild", {Value(text), Value(std::int32_t{1})}), Value(0));
    EXPECT_EQ(call(*parent, "listenphone", {}), Value(0));
    EXPECT_EQ(call(*parent, "InitDevRun", {Value(), Value()}), Value(0));
  }

  const struct {
    const char* what;
    Dispatch* parent;
    std::string member;
    std::vector<Value> args;
    ErrorKind expected;
  } rows[] = {
      {"unknown member", &serial, "Reset", {}, ErrorKind::MemberMissing},
      {"modem exchange on the serial parent", &serial, "ComOutInDatModem",
       exchangeArgs(ByteArray(128), 8), ErrorKind::MemberMissing},
      {"serial exchange on the modem parent", &modem, "ComOutInDat",
       exchangeArgs(ByteArray(128), 8), ErrorKind::MemberMissing},
      {"five arguments",
       &serial,
       "ComOutInDat",
       {Value(ByteArray(128)), Value(8), Value(1), Value(10), Value(0)},
       ErrorKind::BadArgCount},
      {"buffer as text", &serial, "ComOutInDat", exchangeArgs(Value("81815200"), 8),
       ErrorKind::TypeMismatch},
      {"count beyond the buffer", &serial, "ComOutInDat", exchangeArgs(ByteArray(128), 129),
       ErrorKind::OutOfRange},
      {"negative count", &serial, "ComOutInDat", exchangeArgs(ByteArray(128), -1),
       ErrorKind::OutOfRange},
      {"reply longer than the buffer", &serial, "ComOutInDat", exchangeArgs(ByteArray(8), 8),
       ErrorKind::OutOfRange},
      {"RegistChild with one argument",
       &modem,
       "RegistChild",
       {Value("x")},
       ErrorKind::BadArgCount},
  };
  for (auto row : rows) {
    try {
      (void)row.parent->invoke(row.member, CallKind::Method, row.args);
      ADD_FAILURE() << row.what << ": no error";
    } catch (const HostError& e) {
      EXPECT_EQ(e.kind(), row.expected) << row.what << ": " << e.what();
    }
  }
}

TEST(ParentMembersTest, ABrokenLineIsAFailedExchangeNotAnError) {
  Pty serialPty = OpenPty();
  Pty modemPty = OpenPty();
  SerialParent serial(serialPty.slavePath, {});
  ModemParent modem(modemPty.slavePath, {}, {20, 200, 200});
  serialPty.master.reset();
  modemPty.master.reset();
  const std::string phone = "5551234";
  EXPECT_EQ(Exchange(serial, Read(1, 11), 50).result, 0);
  EXPECT_EQ(Exchange(modem, Read(1, 11), 50, &phone).result, 0);
  // The port's own failure is told apart from an instrument that is silent,
  // and stays: the descriptor is dead until the line is opened again.
  EXPECT_NE(serial.lineFault(), "");
  EXPECT_NE(modem.lineFault(), "");
  EXPECT_EQ(Exchange(serial, Read(1, 11), 50).result, 0);
  EXPECT_NE(serial.lineFault(), "");
}

TEST(ParentMembersTest, ADialUnderWayIsAbandonedWhenAsked) {
  // A modem that takes the reset and the echo setting and then never
  // answers the dial: the far end of a pseudo-terminal played by the test.
  Pty pty = OpenPty();
  std::atomic<bool> abandon{false};
  ModemTiming timing{20, 500, 600000};
  timing.abandonDial = &abandon;
  ModemParent modem(pty.slavePath, {}, timing);
  std::thread far([&] {
    std::string heard;
    std::array<std::uint8_t, 64> chunk{};
    for (int i = 0; i < 200 && heard.find("ATD") == std::string::npos; ++i) {
      const std::size_t n = pty.master->readSome(chunk, 50);
      const std::string text(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      heard += text;
      if (text.find('\r') != std::string::npos && heard.find("ATD") == std::string::npos) {
        pty.master->writeText("\r\nOK\r\n");
      }
    }
    abandon = true;
  });
  const std::string phone = "5551234";
  auto exchange = std::async(std::launch::async,
                             [&] { return Exchange(modem, Read(1, 11), 50, &phone).result; });
  // Without the abandon the dial would wait its ten minutes out.
  ASSERT_EQ(exchange.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  far.join();
  EXPECT_EQ(exchange.get(), 0);
  EXPECT_FALSE(modem.connected());
  EXPECT_EQ(modem.lineFault(), "");
}

// ---- modem ----

class ModemParentTest : public ::testing::Test {
 protected:
  static SimOptions ModemSim(int dropLineAfter = 0) {
    SimOptions o;
    o.model = sim::Model::Qz46;
    o.modem = true;
    o.guardMs = 10;
    o.dropLineAfter = dropLineAfter;
    return o;
  }
  // Guard time above the simulator's; answers come within milliseconds.
  static constexpr ModemTiming kTiming{30, 1000, 2000};

  static bool Good(ModemParent& parent, const std::string& phone) {
    return GoodReply(Exchange(parent, Read(1, 11), 500, &phone), 1);
  }
  // The simulator's dial, escape and hang-up events in order.
  static std::vector<std::string> CallEvents(const SimThread& sim) {
    std::vector<std::string> events;
    for (const std::string& line : sim.trace.lines()) {
      if (line.starts_with("DIAL") || line == "ESCAPE" || line == "HANGUP") events.push_back(line);
    }
    return events;
  }
};

TEST_F(ModemParentTest, DialsOnceAndKeepsTheLineUpForManyExchanges) {
  SimThread sim(ModemSim());
  ASSERT_FALSE(sim.path().empty()) << sim.err.text();
  ModemParent parent(sim.path(), {}, kTiming);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Good(parent, "555 1234")) << "exchange " << i;
  EXPECT_EQ(sim.traced("CMD"),
            (std::vector<std::string>{"CMD ATZ", "CMD ATE0", "CMD ATD555 1234"}));
  EXPECT_EQ(sim.traced("DIAL"), std::vector<std::string>{"DIAL 555 1234"});
  EXPECT_TRUE(parent.connected());
  EXPECT_EQ(parent.connectedNumber(), "555 1234");
}

TEST_F(ModemParentTest, ANewNumberIsDialledAfterHangingUp) {
  SimThread sim(ModemSim());
  ModemParent parent(sim.path(), {}, kTiming);
  EXPECT_TRUE(Good(parent, "555"));
  EXPECT_TRUE(Good(parent, "777"));
  EXPECT_TRUE(Good(parent, "777"));
  EXPECT_EQ(CallEvents(sim),
            (std::vector<std::string>{"DIAL 555", "ESCAPE", "HANGUP", "DIAL 777"}));
}

TEST_F(ModemParentTest, AfterNoCarrierTheNextExchangeDialsAgain) {
  SimThread sim(ModemSim(3));  // the far end hangs up after every third reply
  ModemParent parent(sim.path(), {}, kTiming);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Good(parent, "555")) << "exchange " << i;
  (void)Good(parent, "555");  // may fail, if it meets the NO CARRIER in flight
  EXPECT_TRUE(Good(parent, "555"));
  EXPECT_EQ(sim.traced("DIAL"), (std::vector<std::string>{"DIAL 555", "DIAL 555"}));
  EXPECT_TRUE(sim.traced("ESCAPE").empty()) << "no hang-up of a line already dropped";
}

TEST_F(ModemParentTest, RefusedNumbersPutNothingOnTheLine) {
  SimThread sim(ModemSim());
  ModemParent parent(sim.path(), {}, kTiming);
  const std::vector<std::string> refused = {"123;ATH", "123\r\nATZ", "555\rATH", "t555"};

  for (const std::string& phone : refused) {
    EXPECT_EQ(Exchange(parent, Read(1, 11), 100, &phone).result, 0) << Hex(phone);
  }
  EXPECT_TRUE(Good(parent, "555"));
  for (const std::string& phone : refused) {
    EXPECT_EQ(Exchange(parent, Read(1, 11), 100, &phone).result, 0) << Hex(phone);
  }
  EXPECT_TRUE(parent.connected()) << "a refused number leaves the line as it was";
  EXPECT_TRUE(Good(parent, "555"));

  // What the simulator received up to the dial, and between the first
  // reply and the second.
  const std::vector<std::string> lines = sim.trace.lines();
  const auto find = [&](std::string_view prefix, std::size_t from) {
    std::size_t i = from;
    while (i < lines.size() && !lines[i].starts_with(prefix)) ++i;
    return i;
  };
  const auto received = [&](std::size_t from, std::size_t to) {
    std::string hex;
    for (std::size_t i = from; i < to; ++i) {
      if (lines[i].starts_with("RX ")) hex += lines[i].substr(3);
    }
    return hex;
  };
  const std::size_t dial = find("DIAL", 0);
  const std::size_t firstReply = find("REPLY", 0);
  const std::size_t secondReply = find("REPLY", firstReply + 1);
  ASSERT_LT(secondReply, lines.size());
  EXPECT_EQ(received(0, dial), Hex("ATZ\rATE0\rATD555\r"));
  EXPECT_EQ(received(firstReply, secondReply), Hex(Read(1, 11))) << "only the next request";
  EXPECT_EQ(CallEvents(sim), std::vector<std::string>{"DIAL 555"});
}

TEST_F(ModemParentTest, HangsUpOnRequestAndWhenDestroyed) {
  SimThread sim(ModemSim());
  {
    ModemParent parent(sim.path(), {}, kTiming);
    EXPECT_TRUE(Good(parent, "555"));
    parent.hangUp();
    EXPECT_FALSE(parent.connected());
    EXPECT_TRUE(Good(parent, "555")) << "dials again";
  }
  EXPECT_EQ(CallEvents(sim), (std::vector<std::string>{"DIAL 555", "ESCAPE", "HANGUP", "DIAL 555",
                                                       "ESCAPE", "HANGUP"}));
  EXPECT_EQ(sim.traced("CMD ATH").size(), 2U);
}

}  // namespace
}  // namespace qz::lines
