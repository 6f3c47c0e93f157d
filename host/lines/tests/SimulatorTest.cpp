/*
 * Runs the simulator and checks it from outside. The frame and modem tests start it in a
 * SimThread, talk to it through a SerialLine on the path it publishes, and compare its replies
 * byte for byte with those of a twin instrument built in the test. Simulator and twin are both
 * frozen, so that their values stay equal however long a test takes. The snapshot test reads the
 * printed output instead, and the bad options go straight to RunSimulator, which is expected to
 * return by itself.
 */
#include <gtest/gtest.h>

#include <functional>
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
  };
  for (const auto& row : rows) {
    SimOptions o;
    row.change(o);
    std::ostringstream out;
    std::ostringstream err;
    // Never set, so the call returns only if the simulator refuses the options; accepted ones
    // would keep the test running.
    const std::atomic<bool> stop{false};
    EXPECT_EQ(RunSimulator(o, out, err, stop), 1) << row.what;
    EXPECT_NE(err.str().find(row.message), std::string::npos) << row.what << ": " << err.str();
    // Even the PTY line must be absent: the options are refused before any path is announced.
    EXPECT_EQ(out.str(), "") << row.what;
  }
}

}  // namespace
}  // namespace qz::lines
