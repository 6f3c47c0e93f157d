#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "LinesTestSupport.h"

namespace qz::lines {
namespace {

using testing::Hex;
using testing::Read;
using testing::SimThread;

// The bytes are copied, so the spans need to last just for the call and may view temporaries such
// as Read(1, 11).
std::vector<std::uint8_t> Bytes(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Lines from the modem up to its final answer (echo and the rest passed over).
std::string FinalAnswer(SerialLine& line) {
  for (;;) {
    // An empty line means that a second passed with nothing whole received, as readLine skips
    // blank lines. Returning it ends the loop when the modem stays silent.
    std::string l = line.readLine(1000);
    if (l.empty() || l == "OK" || l == "ERROR" || l == "NO CARRIER" || l.starts_with("CONNECT")) {
      return l;
    }
  }
}

TEST(SimulatorTest, RequestsAreFoundInANoisyByteStream) {
  SimOptions o;
  o.loops = 2;
  o.frozen = true;
  SimThread sim(o);
  ASSERT_FALSE(sim.path().empty()) << sim.err.text();
  SerialLine caller(sim.path(), {});
  // A frozen twin of the simulated instrument gives the replies to expect.
  sim::Instrument twin({sim::Model::Qz34m, 1, 2, 1});
  twin.frozen = true;
  const auto reply = [&](const sim::Request& r) {
    const auto answer = twin.serve(r);
    return answer ? std::vector<std::uint8_t>(answer->begin(), answer->end())
                  : std::vector<std::uint8_t>{};
  };

  const sim::Request split = Read(2, 0);
  sim::Request badChecksum = Read(1, 12);
  // Flipping a bit changes the byte whatever its value, so the frame and its checksum no longer
  // agree.
  badChecksum[6] = static_cast<std::uint8_t>(badChecksum[6] ^ 0x01U);
  // Sent in one write with a good request behind them, these seven bytes shift its start, so
  // cutting the stream into frames from the first byte would miss it.
  const std::uint8_t noise[] = {0x00, 0x81, 0xFF, 0x52, 0x81, 0x81, 0x52};
  const struct {
    const char* what;
    std::vector<std::vector<std::uint8_t>> writes;  // written one after the other
    std::vector<sim::Request> answered;
  } rows[] = {
      {"noise before a request", {Bytes({noise, Read(1, 11)})}, {Read(1, 11)}},
      {"a request split across writes",
       {Bytes({std::span(split).first(3)}), Bytes({std::span(split).subspan(3)})},
       {split}},
      {"a bad checksum, then a good request", {Bytes({badChecksum, Read(1, 12)})}, {Read(1, 12)}},
      {"two requests in one write",
       {Bytes({Read(1, 22), Read(2, 22)})},
       {Read(1, 22), Read(2, 22)}},
      {"an unknown address, then a known one", {Bytes({Read(7, 0), Read(1, 0)})}, {Read(1, 0)}},
  };
  for (const auto& row : rows) {
    caller.discardInput();
    for (const auto& w : row.writes) {
      caller.write(w);
      // The pause lets the simulator take the first 3 bytes of the split request by themselves;
      // without it both writes could arrive as one.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<std::uint8_t> expected;
    for (const auto& r : row.answered) {
      const auto bytes = reply(r);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    // Sized to the exact answer: two answered requests make 20 bytes, while the bad checksum and
    // address 7 add none. The one-byte read further down then catches any reply too many.
    std::vector<std::uint8_t> got(expected.size());
    ASSERT_EQ(caller.read(got, 1000), expected.size()) << row.what;
    EXPECT_EQ(Hex(got), Hex(expected)) << row.what;
    std::array<std::uint8_t, 1> extra{};
    EXPECT_EQ(caller.read(extra, 50), 0U) << row.what << ": nothing more";
  }
}

TEST(SimulatorTest, AsAModemItAnswersATCommandsAndCarriesFramesOnceConnected) {
  SimOptions o;
  o.model = sim::Model::Qz46;
  o.frozen = true;
  o.modem = true;
  o.guardMs = 10;
  SimThread sim(o);
  SerialLine caller(sim.path(), {});
  sim::Instrument twin({sim::Model::Qz46, 1, 1, 1});
  twin.frozen = true;
  const auto expectReply = [&](const sim::Request& r, const char* when) {
    caller.write(r);
    std::array<std::uint8_t, 10> got{};
    // A failed ASSERT leaves just this lambda, and the test goes on.
    ASSERT_EQ(caller.read(got, 1000), got.size()) << when;
    EXPECT_EQ(Hex(got), Hex(*twin.serve(r))) << when;
  };
  const auto escape = [&] {
    // The silence before the pluses must exceed the guard time of 10 ms, or they would count as
    // data.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    caller.writeText("+++");
    return FinalAnswer(caller);
  };

  // The order counts, as the modem keeps its state between rows. ATO finds no call yet, echo is
  // switched off again before the dial, and the dial comes last because everything sent after
  // CONNECT is data.
  const struct {
    std::string command;
    std::string answer;
  } rows[] = {
      {"ATE0", "OK"},    {"AT", "OK"},   {"at", "OK"},
      {"ATQ9", "ERROR"}, {"ATH", "OK"},  {"ATO", "NO CARRIER"},
      {"ATE1", "OK"},    {"ATE0", "OK"}, {"ATD 555-1234", "CONNECT 9600"},
  };
  for (const auto& row : rows) {
    caller.writeText(row.command + "\r");
    EXPECT_EQ(FinalAnswer(caller), row.answer) << row.command;
  }
  expectReply(Read(1, 11), "connected");
  // Pluses followed by data at once are data.
  const std::string pluses = "+++";
  const sim::Request request = Read(1, 12);
  // A single write leaves no silence after the pluses, so they are no escape and the line stays
  // connected.
  caller.write(Bytes(
      {std::span(reinterpret_cast<const std::uint8_t*>(pluses.data()), pluses.size()), request}));
  std::array<std::uint8_t, 10> got{};
  ASSERT_EQ(caller.read(got, 1000), got.size()) << "pluses followed by a request";
  EXPECT_EQ(Hex(got), Hex(*twin.serve(request)));
  EXPECT_EQ(escape(), "OK");
  caller.writeText("ATO\r");
  EXPECT_EQ(FinalAnswer(caller), "CONNECT 9600");
  expectReply(Read(1, 0), "back on line");
  EXPECT_EQ(escape(), "OK");
  caller.writeText("ATH\r");
  EXPECT_EQ(FinalAnswer(caller), "OK");
  EXPECT_EQ(sim.traced("DIAL"), std::vector<std::string>{"DIAL 555-1234"});
  // One hang-up although ATH was sent twice: the first came before the dial, with no call to end.
  EXPECT_EQ(sim.traced("HANGUP").size(), 1U);
}

TEST(SimulatorTest, PrintsASnapshotOnRequest) {
  // Declared before `sim`, so that it outlives the simulator thread that is given its address.
  std::atomic<bool> snapshot{false};
  SimOptions o;
  o.loops = 2;
  o.frozen = true;
  o.snapshot = &snapshot;
  SimThread sim(o);
  snapshot = true;
  const std::string loop2 = sim.out.waitFor("LOOP 2 ");
  EXPECT_TRUE(loop2.starts_with("LOOP 2 PV 260 MV 0 ALARM 8 SILENT 0 P 0=1050 1=1500 2=100 "))
      << loop2;
  EXPECT_NE(loop2.find(" 22=2 "), std::string::npos) << "its address parameter";
  EXPECT_EQ(sim.out.waitFor("END"), "END");
  EXPECT_FALSE(snapshot.load());
  EXPECT_EQ(sim.out.lines().front(), "PTY " + sim.path());
}

TEST(SimulatorTest, BadOptionsEndWithAMessage) {
  const struct {
    const char* what;
    std::function<void(SimOptions&)> change;
    std::string message;
  } rows[] = {
      {"missing port", [](SimOptions& o) { o.port = "/nonexistent/ttyS9"; },
       "/nonexistent/ttyS9: cannot open"},
      {"seven loops", [](SimOptions& o) { o.loops = 7; }, "loops must be 1 to 6"},
      {"drop rate above 1", [](SimOptions& o) { o.dropRate = 1.5; }, "drop rate"},
      {"negative delay", [](SimOptions& o) { o.delayMs = -1; }, "reply delay"},
      {"bad baud rate", [](SimOptions& o) { o.line.baud = 1234; }, "unsupported baud rate 1234"},
      {"no line", [](SimOptions& o) { o.lines = 0; }, "lines must be 1 to 512, not 0"},
      {"too many lines", [](SimOptions& o) { o.lines = 513; }, "lines must be 1 to 512, not 513"},
      {"several lines on a port",
       [](SimOptions& o) {
         o.lines = 2;
         o.port = "/dev/ttyS0";
       },
       "a serial port is one line: 2 lines are served on pseudo-terminals only"},
  };
  for (const auto& row : rows) {
    SimOptions o;
    row.change(o);
    std::ostringstream out;
    std::ostringstream err;
    const std::atomic<bool> stop{false};
    EXPECT_EQ(RunSimulator(o, out, err, stop), 1) << row.what;
    EXPECT_NE(err.str().find(row.message), std::string::npos) << row.what << ": " << err.str();
    EXPECT_EQ(out.str(), "") << row.what;
  }
}

// ---- several lines in one simulator ----

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One reply of ten bytes; what came, when fewer came in time.
std::vector<std::uint8_t> ReadReply(SerialLine& caller) {
  std::vector<std::uint8_t> got(10);
  got.resize(caller.read(got, 1000));
  return got;
}

TEST(SimulatorLinesTest, EachLineAnswersItsOwnRequestsWhileTheOthersDoToo) {
  constexpr std::size_t kLines = 4;
  // On every line a set value of its own for loop 4, then reads of both
  // loops; the eleventh reads loop 4's set value.
  const auto requests = [](std::size_t line) {
    std::vector<sim::Request> r{
        sim::Instrument::MakeRequest(4, 0x43, 0, static_cast<std::int16_t>(500 + 10 * line))};
    for (int i = 0; i < 12; ++i) {
      r.push_back(Read(3 + i % 2, static_cast<std::uint8_t>(i % 3 == 0 ? 0 : 11)));
    }
    return r;
  };
  ASSERT_EQ(Hex(requests(0)[10]), Hex(Read(4, 0)));
  for (const bool modem : {false, true}) {
    const std::string kind = modem ? "modem " : "";
    SimOptions o;
    o.lines = static_cast<int>(kLines);
    o.addresses = {3};
    o.loops = 2;
    o.seed = 11;
    o.modem = modem;
    SimThread sim(o);
    ASSERT_EQ(sim.paths().size(), kLines) << sim.err.text();
    // Every line's caller at once, each reply compared with that of a twin
    // seeded as the line is.
    std::vector<std::vector<std::vector<std::uint8_t>>> got(kLines);
    std::vector<std::vector<std::string>> want(kLines);
    std::vector<std::string> dialled(kLines);
    std::vector<std::thread> callers;
    for (std::size_t k = 0; k < kLines; ++k) {
      callers.emplace_back([&, k] {
        SerialLine caller(sim.paths()[k], {});
        if (modem) {
          caller.writeText("ATD" + std::to_string(k) + "\r");
          dialled[k] = FinalAnswer(caller);
        }
        sim::Instrument twin({sim::Model::Qz34m, 3, 2, LineSeed(11, static_cast<int>(k))});
        for (const sim::Request& r : requests(k)) {
          want[k].push_back(Hex(*twin.serve(r)));
          caller.write(r);
          got[k].push_back(ReadReply(caller));
        }
      });
    }
    for (std::thread& t : callers) t.join();
    std::vector<std::string> firstLine;
    for (std::size_t k = 0; k < kLines; ++k) {
      const std::string name = kind + "line " + std::to_string(k + 1);
      if (modem) {
        EXPECT_EQ(dialled[k], "CONNECT 9600") << name;
      }
      std::vector<std::string> hex;
      for (const auto& reply : got[k]) hex.push_back(Hex(reply));
      EXPECT_EQ(hex, want[k]) << name;
      ASSERT_EQ(got[k].size(), 13U) << name;
      EXPECT_EQ(devbas::Reply(got[k][10]).word(2), 500 + 10 * static_cast<int>(k))
          << name << ": its own set value";
      EXPECT_EQ(devbas::CheckReply(got[k][10], 4), 0) << name;
      EXPECT_EQ(sim.traced("line " + std::to_string(k + 1) + ": FRAME").size(), 13U) << name;
      if (k == 0) {
        firstLine = hex;
      } else if (k == 1) {
        EXPECT_NE(hex, firstLine) << kind << "lines 1 and 2 seeded alike";
      }
    }
    EXPECT_TRUE(sim.traced("FRAME").empty()) << "every trace line names its line";
  }
}

TEST(SimulatorLinesTest, APacedReplyComesNoEarlierThanTheWireAllows) {
  constexpr std::size_t kLines = 3;
  SimOptions o;
  o.lines = static_cast<int>(kLines);
  o.loops = 1;
  o.frozen = true;
  o.pace = true;
  o.line.baud = 2400;
  o.turnaroundMs = 5;
  SimThread sim(o);
  ASSERT_EQ(sim.paths().size(), kLines) << sim.err.text();
  // A request and its reply: 18 bytes of 10 bits at 2400 baud, and the
  // turnaround. Two requests in one write are two exchanges, one after the
  // other. Timed from before the write: a lower bound only.
  const auto exchange = WireTime(18, o.line) + 5ms;
  std::vector<std::vector<Clock::duration>> took(kLines);
  std::vector<std::thread> callers;
  for (std::size_t k = 0; k < kLines; ++k) {
    callers.emplace_back([&, k] {
      SerialLine caller(sim.paths()[k], {});
      const sim::Request first = Read(1, 0);
      const sim::Request second = Read(1, 11);
      const auto start = Clock::now();
      caller.write(Bytes({first, second}));
      for (int reply = 0; reply < 2; ++reply) {
        if (ReadReply(caller).size() != 10) return;
        took[k].push_back(Clock::now() - start);
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (std::size_t k = 0; k < kLines; ++k) {
    ASSERT_EQ(took[k].size(), 2U) << "line " << k + 1 << ": both replies";
    EXPECT_GE(took[k][0], exchange) << "line " << k + 1;
    EXPECT_GE(took[k][1], 2 * exchange) << "line " << k + 1;
  }
}

TEST(SimulatorLinesTest, ALineWhoseCallerMisbehavesLeavesTheOthersAnswering) {
  SimOptions o;
  o.lines = 3;
  o.loops = 1;
  o.frozen = true;
  SimThread sim(o);
  ASSERT_EQ(sim.paths().size(), 3U) << sim.err.text();
  sim::Instrument twin({sim::Model::Qz34m, 1, 1, 1});
  twin.frozen = true;
  const std::string expected = Hex(*twin.serve(Read(1, 11)));
  const auto answers = [&](SerialLine& caller) {
    caller.write(Read(1, 11));
    return Hex(ReadReply(caller)) == expected;
  };

  // Line 1 gets bytes that hold no request, and its caller goes away.
  {
    SerialLine garbage(sim.paths()[0], {});
    garbage.write(std::vector<std::uint8_t>(4096, 0xFF));
  }
  // Line 2's caller sends requests by the thousand and reads no reply: once
  // the pseudo-terminal holds no more, the line's replies find no room.
  SerialLine flooder(sim.paths()[1], {});
  std::vector<std::uint8_t> flood;
  for (int i = 0; i < 4000; ++i) {
    const sim::Request r = Read(1, 11);
    flood.insert(flood.end(), r.begin(), r.end());
  }
  flooder.write(flood);
  ASSERT_NE(sim.trace.waitFor("line 2: WRITEFAIL", 5000), "") << "line 2's replies backed up";

  // Line 3 answers meanwhile, within the usual reply timeout (a line that
  // waited for line 2's room would not), and line 1 answers its next caller.
  SerialLine steady(sim.paths()[2], {});
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(answers(steady)) << "line 3, request " << i + 1;
  SerialLine again(sim.paths()[0], {});
  EXPECT_TRUE(answers(again)) << "line 1, its next caller";
  EXPECT_EQ(sim.traced("line 1: SKIP").size(), 4096U) << "each garbage byte passed over";
  EXPECT_EQ(sim.err.text(), "");
  EXPECT_EQ(sim.stop(), 0);
}

// With too few open files allowed for its lines the simulator raises its
// soft limit to the hard one, or says why it cannot. In a child process: the
// limit is the whole process's.
TEST(SimulatorLinesDeathTest, TheLimitOfOpenFilesIsRaisedOrTheRefusalSaid) {
  const auto run = [](rlim_t soft, rlim_t hard) {
    rlimit limit{soft, hard};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(10);
    SimOptions o;
    o.lines = 16;
    std::ostringstream out;
    std::ostringstream err;
    const std::atomic<bool> stop{true};
    const int result = RunSimulator(o, out, err, stop);
    std::cerr << err.str() << "result " << result;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) std::cerr << " soft " << limit.rlim_cur;
    std::_Exit(0);
  };
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ASSERT_GE(now.rlim_max, 64U) << "a hard limit of open files this low leaves no room to test";
  // Without a hard limit, to what the lines need.
  const rlim_t raised = now.rlim_max == RLIM_INFINITY ? 48 : now.rlim_max;
  EXPECT_EXIT(run(20, now.rlim_max), ::testing::ExitedWithCode(0),
              "result 0 soft " + std::to_string(raised) + "$");
  EXPECT_EXIT(run(20, 40), ::testing::ExitedWithCode(0),
              "16 lines need 48 open files, and this process may have at most 40 .*\nresult 1");
}

}  // namespace
}  // namespace qz::lines
