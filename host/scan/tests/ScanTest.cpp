// The commissioning scan against the instrument simulator on a
// pseudo-terminal (in this process, on its own thread), and against
// in-memory parents for what a simulator cannot be made to do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "host/lines/tests/LinesTestSupport.h"
#include "host/qzhost/ScanCommand.h"
#include "host/scan/Plant.h"
#include "host/scan/Scan.h"
#include "link/Devbas.h"

namespace qz::scan {
namespace {

using lines::LineSettings;
using lines::SimOptions;
using lines::testing::SimThread;

// ---- command-line lists ----

TEST(ScanLists, AddressesAndRanges) {
  struct Case {
    const char* text;
    std::vector<std::int32_t> addresses;
  };
  const Case cases[] = {
      {"1-4", {1, 2, 3, 4}},
      {"5", {5}},
      {" 3 , 5 ,10 - 12", {3, 5, 10, 11, 12}},
      {"7,3,3-4", {3, 4, 7}},  // ascending, each once
      {"0-0", {0}},
      {"254-255", {254, 255}},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(ParseAddresses(c.text, error), c.addresses) << c.text;
    EXPECT_EQ(error, "") << c.text;
  }
  std::string error;
  EXPECT_EQ(ParseAddresses("1-32", error).size(), 32U);
}

TEST(ScanLists, BadAddressListsSayWhatIsWrong) {
  struct Case {
    const char* text;
    const char* says;
  };
  const Case cases[] = {
      {"", "empty item"},          {"1,,3", "empty item"},     {"3,", "empty item"},
      {"32-1", "empty range"},     {"1-256", "out of range"},  {"300", "out of range"},
      {"-3", "not an address"},    {"1-", "not an address"},   {"a-b", "not an address"},
      {"1-2-3", "not an address"}, {"0x10", "not an address"}, {"99999999999999999999", "not an"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_TRUE(ParseAddresses(c.text, error).empty()) << c.text;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
  }
}

TEST(ScanLists, BaudsAndParities) {
  std::string error;
  EXPECT_EQ(ParseBauds("9600, 19200,9600", error), (std::vector<int>{9600, 19200}));
  EXPECT_EQ(error, "");
  EXPECT_EQ(ParseParities("n,E , o,N", error), (std::vector<char>{'N', 'E', 'O'}));
  EXPECT_EQ(error, "");
  for (const char* bad : {"", "9601", "fast", "9600,", "-9600", "96OO"}) {
    EXPECT_TRUE(ParseBauds(bad, error).empty()) << bad;
    EXPECT_NE(error.find("not a line speed"), std::string::npos) << bad;
  }
  for (const char* bad : {"", "X", "NE", "N,", "M"}) {
    EXPECT_TRUE(ParseParities(bad, error).empty()) << bad;
    EXPECT_NE(error.find("not a parity"), std::string::npos) << bad;
  }
}

// The request and the reply on the wire come on top of the turnaround.
TEST(ScanTiming, ReplyTimeoutFollowsTheLineSetting) {
  EXPECT_EQ(ReplyTimeoutMs({9600, 'N', 8, 1}, 80), 99);      // 180 bits: 18.75 ms
  EXPECT_EQ(ReplyTimeoutMs({19200, 'N', 8, 1}, 80), 90);     // 9.4 ms
  EXPECT_EQ(ReplyTimeoutMs({1200, 'E', 8, 1}, 80), 245);     // 198 bits: 165 ms
  EXPECT_EQ(ReplyTimeoutMs({115200, 'O', 7, 2}, 300), 302);  // 198 bits: 1.7 ms
  EXPECT_EQ(SettingName({19200, 'E', 7, 2}), "19200 7E2");
}

// ---- against the simulator ----

// Records what the scan reports; optionally stops it after a number of finds.
class Recorder final : public Observer {
 public:
  void settingStarted(const LineSettings& s, int timeoutMs) override {
    started.push_back(SettingName(s) + " " + std::to_string(timeoutMs));
  }
  void progress(const Progress& where) override { last = where; }
  void found(const Found& f) override {
    finds.push_back(f);
    if (stopAfter > 0 && finds.size() >= stopAfter) stop = true;
  }
  void note(const LineSettings& s, const std::string& text) override {
    notes.push_back(SettingName(s) + ": " + text);
  }

  std::vector<std::string> started;
  std::vector<Found> finds;
  std::vector<std::string> notes;
  Progress last;
  std::size_t stopAfter = 0;
  std::atomic<bool> stop{false};
};

std::vector<std::int32_t> Addresses(const std::vector<Found>& finds) {
  std::vector<std::int32_t> a;
  a.reserve(finds.size());
  for (const Found& f : finds) a.push_back(f.address);
  return a;
}

// A turnaround well above the default: a simulator thread that the machine
// holds up for a moment must not pass for a silent instrument.
constexpr int kTestTurnaroundMs = 250;

ScanPlan Plan(std::string_view addresses, std::vector<LineSettings> settings = {{}}) {
  ScanPlan plan;
  std::string error;
  plan.addresses = ParseAddresses(addresses, error);
  plan.settings = std::move(settings);
  plan.turnaroundMs = kTestTurnaroundMs;
  return plan;
}

LineOpener SerialOpener(const std::string& path) {
  return [path](const LineSettings& s) {
    return SerialOpened(std::make_shared<lines::SerialParent>(path, s));
  };
}

SimOptions Line(sim::Model model, std::vector<std::int32_t> addresses, std::uint64_t seed = 1) {
  SimOptions o;
  o.model = model;
  o.loops = 1;
  o.addresses = std::move(addresses);
  o.seed = seed;
  o.frozen = true;
  return o;
}

// Every frame the simulator took: a read (command byte 0x52) of code 11 or 22.
void ExpectOnlyReads(const SimThread& sim) {
  const std::vector<std::string> frames = sim.traced("FRAME ");
  EXPECT_FALSE(frames.empty());
  for (const std::string& f : frames) {
    const std::string hex = f.substr(6);
    ASSERT_EQ(hex.size(), 16U) << f;
    EXPECT_EQ(hex.substr(4, 2), "52") << "not a read: " << f;
    EXPECT_TRUE(hex.substr(6, 2) == "0B" || hex.substr(6, 2) == "16") << f;
  }
}

// The frames the simulator took for `address` and `code`.
std::size_t FramesFor(const SimThread& sim, std::int32_t address, std::int32_t code) {
  const std::string hex = lines::testing::Hex(devbas::MakeReadFrame(address, code).bytes);
  return sim.traced("FRAME " + hex).size();
}

class ScanSimTest : public ::testing::TestWithParam<sim::Model> {};

TEST_P(ScanSimTest, FindsExactlyTheInstrumentsOnTheLineWithTheirParameters) {
  SimThread sim(Line(GetParam(), {3, 5}));
  ASSERT_FALSE(sim.path().empty()) << sim.err.text();
  Recorder seen;
  const ScanResult r = Scan(Plan("1-8"), SerialOpener(sim.path()), seen, seen.stop);

  EXPECT_EQ(Addresses(r.found), (std::vector<std::int32_t>{3, 5}));
  EXPECT_EQ(Addresses(seen.finds), Addresses(r.found));
  ASSERT_EQ(r.found.size(), 2U);
  for (std::size_t k = 0; k < 2; ++k) {
    const Found& f = r.found[k];
    EXPECT_EQ(f.inputSpec, 30);
    EXPECT_EQ(f.addressParam, f.address);
    // The second instrument on a line starts 10.0 higher.
    EXPECT_EQ(f.pv, 250 + 100 * static_cast<std::int32_t>(k));
    EXPECT_EQ(f.sv, 1000 + 100 * static_cast<std::int32_t>(k));
    EXPECT_EQ(f.tries, 1);
    EXPECT_GT(f.replyMs, 0);
    EXPECT_EQ(SettingName(f.setting), "9600 8N1");
  }
  EXPECT_EQ(seen.started, std::vector<std::string>{"9600 8N1 269"});
  EXPECT_TRUE(seen.notes.empty());
  EXPECT_EQ(seen.last.addressIndex, 8U);
  EXPECT_EQ(seen.last.found, 2U);
  EXPECT_FALSE(r.interrupted);
  // Eight input-spec requests, two address-parameter requests, no retry.
  EXPECT_EQ(r.requests, 10U);
  EXPECT_EQ(r.garbled, 0U);
  sim.stop();
  ExpectOnlyReads(sim);
  EXPECT_EQ(FramesFor(sim, 1, 11), 1U);
  EXPECT_EQ(FramesFor(sim, 3, 22), 1U);
  EXPECT_EQ(FramesFor(sim, 4, 22), 0U);
}

std::string ModelName(const ::testing::TestParamInfo<sim::Model>& model) {
  return model.param == sim::Model::Qz46 ? "Qz46" : "Qz34m";
}
INSTANTIATE_TEST_SUITE_P(BothInstruments, ScanSimTest,
                         ::testing::Values(sim::Model::Qz34m, sim::Model::Qz46), ModelName);

// Every setting is scanned in turn; a setting whose line cannot be opened is
// noted and the scan goes on.
TEST(ScanSettings, EverySettingInTurnAndAnUnopenableOneNoted) {
  SimThread sim(Line(sim::Model::Qz34m, {4}));
  Recorder seen;
  const LineOpener serial = SerialOpener(sim.path());
  const LineOpener open = [&](const LineSettings& s) {
    if (s.parity == 'E') throw std::runtime_error("cannot set parity");
    return serial(s);
  };
  const ScanResult r = Scan(Plan("3-5", {{9600, 'N', 8, 1}, {9600, 'E', 8, 1}, {19200, 'N', 8, 1}}),
                            open, seen, seen.stop);
  // A pseudo-terminal has no line speed: the instrument answers at both.
  ASSERT_EQ(r.found.size(), 2U);
  EXPECT_EQ(SettingName(r.found[0].setting), "9600 8N1");
  EXPECT_EQ(SettingName(r.found[1].setting), "19200 8N1");
  EXPECT_EQ(seen.notes, std::vector<std::string>{"9600 8E1: cannot set parity"});
  EXPECT_EQ(seen.started, (std::vector<std::string>{"9600 8N1 269", "19200 8N1 260"}));
  EXPECT_EQ(r.linesOpened, 2U);
}

// A noisy line: a reply with a wrong checksum is asked once more; an address
// never counts on a refused reply, whatever the seed.
TEST(ScanNoise, NoFalseFindOnANoisyLineAndTheInstrumentsStillFound) {
  std::size_t badSums = 0;
  for (const std::uint64_t seed : {1U, 2U, 3U, 4U, 5U, 6U}) {
    SimOptions o = Line(sim::Model::Qz34m, {3, 5}, seed);
    o.badChecksumRate = 0.3;
    SimThread sim(o);
    Recorder seen;
    const ScanResult r = Scan(Plan("1-6"), SerialOpener(sim.path()), seen, seen.stop);
    for (const Found& f : r.found) {
      EXPECT_TRUE(f.address == 3 || f.address == 5) << "seed " << seed << ": " << f.address;
    }
    if (seed == 1) {
      EXPECT_EQ(Addresses(r.found), (std::vector<std::int32_t>{3, 5}));
    }
    sim.stop();
    badSums += sim.traced("BADSUM").size();
    EXPECT_EQ(r.garbled, sim.traced("BADSUM").size()) << "seed " << seed;
    ExpectOnlyReads(sim);
  }
  EXPECT_GT(badSums, 0U);
}

TEST(ScanNoise, RepliesThatAllFailTheChecksumFindNothing) {
  SimOptions o = Line(sim::Model::Qz46, {3, 5});
  o.badChecksumRate = 1.0;
  SimThread sim(o);
  Recorder seen;
  const ScanResult r = Scan(Plan("1-6"), SerialOpener(sim.path()), seen, seen.stop);
  EXPECT_TRUE(r.found.empty());
  EXPECT_EQ(r.garbled, 4U);
  EXPECT_EQ(r.requests, 6U + 2U);
  sim.stop();
  EXPECT_EQ(FramesFor(sim, 3, 11), 2U);  // asked once more
  EXPECT_EQ(FramesFor(sim, 5, 11), 2U);
  EXPECT_EQ(FramesFor(sim, 4, 11), 1U);  // silence is not asked again
  EXPECT_EQ(FramesFor(sim, 3, 22), 0U);
}

TEST(ScanSilence, AnEmptyLineFindsNothingAndAsksEachAddressOnce) {
  SimOptions o = Line(sim::Model::Qz34m, {3, 5});
  o.silent = {3, 5};
  SimThread sim(o);
  Recorder seen;
  ScanPlan plan = Plan("1-8");
  plan.turnaroundMs = kSerialTurnaroundMs;
  const ScanResult r = Scan(plan, SerialOpener(sim.path()), seen, seen.stop);
  EXPECT_TRUE(r.found.empty());
  EXPECT_EQ(r.requests, 8U);
  EXPECT_EQ(seen.started, std::vector<std::string>{"9600 8N1 99"});
  EXPECT_EQ(r.garbled, 0U);
  EXPECT_EQ(seen.last.addressIndex, 8U);
  sim.stop();
  EXPECT_EQ(sim.traced("FRAME").size(), 8U);
  EXPECT_EQ(sim.traced("SILENT").size(), 2U);
}

// A reply is timed from its own request: the draining of the line after a
// silent address (its guard time, the failed exchange's whole timeout) is
// not the next address's reply time.
TEST(ScanTiming, EachReplyTimedFromItsOwnRequest) {
  SimOptions o = Line(sim::Model::Qz34m, {3, 4, 5});
  o.silent = {4};
  SimThread sim(o);
  Recorder seen;
  ScanPlan plan = Plan("3-5");
  plan.timingSamples = 3;
  const ScanResult r = Scan(plan, SerialOpener(sim.path()), seen, seen.stop);
  ASSERT_EQ(Addresses(r.found), (std::vector<std::int32_t>{3, 5}));
  const int guardMs = ReplyTimeoutMs(plan.settings.front(), plan.turnaroundMs);
  for (const Found& f : r.found) {
    EXPECT_LT(f.replyMs, guardMs / 2.0) << f.address;
    for (const double ms : f.samplesMs) EXPECT_LT(ms, guardMs / 2.0) << f.address;
  }
}

// --emit-config writes only a regular file; anything else at the name, and
// a folder that cannot take the file, is refused before the scan with why.
TEST(ScanEmitConfig, OnlyARegularFileIsWrittenAndEverythingElseRefusedWithTheReason) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qz-emit-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "plant.toml") << "old\n";
  fs::create_symlink(dir / "nowhere.toml", dir / "dangling.toml");
  fs::create_symlink(dir / "plant.toml", dir / "link.toml");
  const struct {
    std::string path;
    bool force;
    std::string problem;  // its start; empty: none
  } cases[] = {
      {"", false, "give the name of the file to write"},
      {"/dev/full", true, "/dev/full is a character device, not a regular file"},
      {"/dev/null", false, "/dev/null is a character device"},
      {(dir / "folder").string(), true, (dir / "folder").string() + " is a directory"},
      {(dir / "dangling.toml").string(), false,
       (dir / "dangling.toml").string() + " is a symbolic link"},
      {(dir / "link.toml").string(), true, (dir / "link.toml").string() + " is a symbolic link"},
      {(dir / "plant.toml").string(), false, (dir / "plant.toml").string() + " exists; give"},
      {(dir / "plant.toml").string(), true, ""},
      {(dir / "new.toml").string(), false, ""},
      {(dir / "missing" / "new.toml").string(), false,
       "cannot write in the folder of " + (dir / "missing" / "new.toml").string() + ": No such"},
  };
  for (const auto& c : cases) {
    const std::string problem = EmitTargetProblem(c.path, c.force);
    EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem) << c.path;
    EXPECT_EQ(problem.empty(), c.problem.empty()) << c.path << ": " << problem;
  }
  // Asking changed nothing: the old file, no new one, no leftovers.
  EXPECT_FALSE(fs::exists(dir / "new.toml"));
  EXPECT_FALSE(fs::exists(dir / "new.toml.part"));
  EXPECT_FALSE(fs::exists(dir / "plant.toml.part"));
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
  fs::remove_all(dir);
}

// Interrupted: nothing more is sent once the stop flag is up, and what was
// found so far is in the result.
TEST(ScanStop, StopsBetweenRequestsKeepingTheFinds) {
  SimThread sim(Line(sim::Model::Qz34m, {3, 5}));
  Recorder seen;
  seen.stopAfter = 1;
  const ScanResult r = Scan(Plan("1-32", {{9600, 'N', 8, 1}, {19200, 'N', 8, 1}}),
                            SerialOpener(sim.path()), seen, seen.stop);
  EXPECT_TRUE(r.interrupted);
  EXPECT_EQ(Addresses(r.found), std::vector<std::int32_t>{3});
  // Addresses 1 and 2 unanswered, then address 3's two requests; nothing after.
  EXPECT_EQ(r.requests, 4U);
  EXPECT_EQ(r.found[0].addressParam, 3);
  EXPECT_EQ(seen.started.size(), 1U);
}

// ---- in-memory parents ----

// Answers every exchange with `reply` and records the timeouts it is given.
class FixedParent final : public Dispatch {
 public:
  explicit FixedParent(std::vector<std::uint8_t> reply) : reply_(std::move(reply)) {}
  Value invoke(std::string_view name, CallKind /*kind*/, std::span<Value> args) override {
    names.emplace_back(name);
    timeouts.push_back(ToInt32(args[5]));
    auto* buffer = args[0].get<ByteArray>();
    std::copy(reply_.begin(), reply_.end(), buffer->begin());
    return Value(static_cast<std::int32_t>(reply_.size()));
  }
  std::vector<std::string> names;
  std::vector<std::int32_t> timeouts;

 private:
  std::vector<std::uint8_t> reply_;
};

// A reply whose checksum is right for `address`.
std::vector<std::uint8_t> ReplyFor(std::int32_t address) {
  sim::Instrument instrument({sim::Model::Qz46, address, 1, 1});
  const auto reply = instrument.serve(lines::testing::Read(address, 11));
  return {reply->begin(), reply->end()};
}

// A parent that answers whatever is asked with the reply meant for address
// 5 (a stray or late reply on the line): only address 5 counts as found,
// the others' replies are refused and asked once more.
TEST(ScanChecksum, AReplyCountsOnlyForTheAddressItsChecksumNames) {
  auto parent = std::make_shared<FixedParent>(ReplyFor(5));
  Recorder seen;
  const LineOpener open = [&](const LineSettings&) { return OpenedLine{parent, nullptr, {}}; };
  const ScanResult r = Scan(Plan("1-8"), open, seen, seen.stop);
  EXPECT_EQ(Addresses(r.found), std::vector<std::int32_t>{5});
  EXPECT_EQ(r.garbled, 14U);
  // Address 5's code-22 request gets the same bytes, whose checksum is
  // still right for 5: taken as its value.
  EXPECT_EQ(r.requests, 7U * 2U + 2U);
}

TEST(ScanChecksum, AShortReplyIsRefusedAndAskedOnceMore) {
  std::vector<std::uint8_t> shortReply = ReplyFor(2);
  shortReply.resize(6);
  auto parent = std::make_shared<FixedParent>(shortReply);
  Recorder seen;
  const ScanResult r = Scan(
      Plan("2"),
      [&](const LineSettings&) {
        return OpenedLine{parent, nullptr, {}};
      },
      seen, seen.stop);
  EXPECT_TRUE(r.found.empty());
  EXPECT_EQ(parent->names.size(), 2U);
  EXPECT_EQ(r.garbled, 2U);
}

// The parent gets the scan's timeout for the setting, not the polling one,
// and the modem variant's member with the telephone number.
TEST(ScanLink, TheScanTimeoutAndTheLineKindReachTheParent) {
  auto parent = std::make_shared<FixedParent>(ReplyFor(1));
  Recorder seen;
  ScanPlan plan = Plan("1", {{1200, 'E', 8, 1}});
  plan.modem = true;
  plan.phone = "555";
  plan.turnaroundMs = 300;
  const ScanResult r = Scan(
      plan,
      [&](const LineSettings&) {
        return OpenedLine{parent, nullptr, {}};
      },
      seen, seen.stop);
  EXPECT_EQ(r.found.size(), 1U);
  EXPECT_EQ(parent->timeouts, (std::vector<std::int32_t>{465, 465}));
  EXPECT_EQ(parent->names, (std::vector<std::string>{"ComOutInDatModem", "ComOutInDatModem"}));
}

// A modem that does not get the call through ends the setting after its
// first request, with a note.
TEST(ScanLink, ASettingWithoutACallIsGivenUp) {
  auto parent = std::make_shared<FixedParent>(std::vector<std::uint8_t>{});
  Recorder seen;
  ScanPlan plan = Plan("1-32", {{9600, 'N', 8, 1}, {19200, 'N', 8, 1}});
  plan.modem = true;
  plan.phone = "555";
  const LineOpener open = [&](const LineSettings&) {
    return OpenedLine{parent, [] { return std::string("no call"); }, {}};
  };
  const ScanResult r = Scan(plan, open, seen, seen.stop);
  EXPECT_EQ(r.requests, 2U);
  EXPECT_EQ(seen.notes, (std::vector<std::string>{"9600 8N1: no call", "19200 8N1: no call"}));
}

// Over a simulated modem call: dialled once, instruments found.
TEST(ScanLink, FindsTheInstrumentBehindAModem) {
  SimOptions o = Line(sim::Model::Qz46, {7});
  o.modem = true;
  o.guardMs = 10;
  SimThread sim(o);
  Recorder seen;
  ScanPlan plan = Plan("6-8");
  plan.modem = true;
  plan.phone = "0571-8765 4321";
  plan.turnaroundMs = kModemTurnaroundMs;
  const LineOpener open = [&](const LineSettings& s) {
    auto modem =
        std::make_shared<lines::ModemParent>(sim.path(), s, lines::ModemTiming{30, 1000, 2000});
    return OpenedLine{modem, [modem] { return modem->connected() ? "" : std::string("down"); }, {}};
  };
  const ScanResult r = Scan(plan, open, seen, seen.stop);
  EXPECT_EQ(Addresses(r.found), std::vector<std::int32_t>{7});
  EXPECT_TRUE(seen.notes.empty());
  sim.stop();
  EXPECT_EQ(sim.traced("DIAL"), std::vector<std::string>{"DIAL 0571-8765 4321"});
  ExpectOnlyReads(sim);
}

}  // namespace
}  // namespace qz::scan

namespace qz::scan {
namespace {

// The plant file's numbers: a percentile by nearest rank, the timeout and
// interval rules with their floors, and how answering addresses become
// devices.
TEST(PlantTest, TimingFromMeasuredResponses) {
  EXPECT_EQ(Percentile95({}), 0);
  EXPECT_EQ(Percentile95({7}), 7);
  std::vector<double> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(i);
  EXPECT_EQ(Percentile95(twenty), 19);
  twenty.push_back(500);  // one outlier in 21 is above the 95th percentile
  EXPECT_EQ(Percentile95(twenty), 20);
  EXPECT_EQ(PlantReplyTimeoutMs(0.4), 50);
  EXPECT_EQ(PlantReplyTimeoutMs(41.2), 110);  // 2 x 41.2 + 20 = 102.4, up to 110
  EXPECT_EQ(PlantIntervalMs(18, 3, 0.5, 50), 500);
  EXPECT_EQ(PlantIntervalMs(18, 3, 45, 110), 2300);  // 2 x (810 + 330) = 2280
}

TEST(PlantTest, AnsweringAddressesBecomeDevices) {
  struct Case {
    std::vector<std::int32_t> addresses;
    bool qz46;
    std::vector<std::pair<std::int32_t, int>> devices;  // address, loops
  };
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false, {{1, 6}, {7, 6}}},
      {{3, 1, 2, 9}, false, {{1, 3}, {9, 1}}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, false, {{1, 6}, {7, 2}}},
      {{5, 6, 6}, false, {{5, 2}}},
      {{4, 5}, true, {{4, 1}, {5, 1}}},
      {{}, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::int32_t, int>> got;
    for (const PlantDevice& d :
         GroupDevices(c.addresses, c.qz46 ? kinds::DeviceKind::Qz46 : kinds::DeviceKind::Qz34m)) {
      got.emplace_back(d.address, d.loops);
      EXPECT_EQ(d.name, (c.qz46 ? "qz46-" : "qz34m-") + std::to_string(d.address));
    }
    EXPECT_EQ(got, c.devices);
  }
}

// A result of `addresses` answering at each of `settings`.
ScanResult Answered(const std::vector<std::int32_t>& addresses,
                    const std::vector<LineSettings>& settings) {
  ScanResult r;
  for (const LineSettings& s : settings) {
    for (const std::int32_t a : addresses) {
      Found f;
      f.setting = s;
      f.address = a;
      f.samplesMs = {1.0};
      r.found.push_back(f);
    }
  }
  return r;
}

// The summary counts instruments by their address, not once for every
// setting they answered at (a pseudo-terminal lets every setting through).
TEST(ScanSummary, CountsEachAddressOnce) {
  const LineSettings n9600{9600, 'N', 8, 1};
  const LineSettings e9600{9600, 'E', 8, 1};
  const LineSettings n19200{19200, 'N', 8, 1};
  const LineSettings e19200{19200, 'E', 8, 1};
  struct Case {
    ScanResult result;
    std::vector<LineSettings> asked;
    std::string summary;  // its first line
  };
  const Case cases[] = {
      {Answered({1, 7}, {n9600, e9600, n19200, e19200}),
       {n9600, e9600, n19200, e19200},
       "2 found (addresses 1, 7), answering at 4 settings; asked 8 addresses at 4 settings, 0 "
       "requests, 0 garbled replies:"},
      {Answered({5}, {n9600, n19200}),
       {n9600, n19200},
       "1 found (address 5), answering at 2 settings; asked 8 addresses at 2 settings, 0 "
       "requests, 0 garbled replies:"},
      {Answered({7, 3}, {n9600}),
       {n9600, e9600},
       "2 found (addresses 3, 7), answering at 9600 8N1; asked 8 addresses at 2 settings, 0 "
       "requests, 0 garbled replies:"},
  };
  for (const Case& c : cases) {
    ScanPlan plan = Plan("1-8", c.asked);
    std::ostringstream out;
    ScanReport report(ScanFormat::Text, out, false, kinds::KindOf(kinds::DeviceKind::Qz34m));
    report.finish(plan, c.result);
    const std::string text = out.str();
    EXPECT_EQ(text.substr(0, text.find('\n')), c.summary);
  }
}

// Several lines scanned in one go make one file: a [[line]] for each line
// where something answered, named in order, the devices' names unique
// across the file.
TEST(PlantTest, SeveralLinesInOneFile) {
  const LineSettings n9600{9600, 'N', 8, 1};
  const std::vector<ScannedLine> lines = {
      {PlantLine{"/dev/ttyUSB0", false, "", kinds::DeviceKind::Qz34m}, Answered({1, 7}, {n9600})},
      {PlantLine{"/dev/ttyUSB1", false, "", kinds::DeviceKind::Qz34m}, ScanResult{}},
      {PlantLine{"/dev/ttyUSB2", false, "", kinds::DeviceKind::Qz34m},
       Answered({1, 2, 9}, {n9600})},
  };
  const std::string text = PlantText(lines, "qzhost scan");
  std::vector<std::string> names;
  std::vector<std::string> ports;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("name = ")) names.push_back(l.substr(7));
    if (l.starts_with("port = ")) ports.push_back(l.substr(7));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"\"line1\"", "\"qz34m-1\"", "\"qz34m-7\"", "\"line2\"",
                                             "\"line2-qz34m-1\"", "\"qz34m-9\""}));
  EXPECT_EQ(ports, (std::vector<std::string>{"\"/dev/ttyUSB0\"", "\"/dev/ttyUSB2\""}));
  EXPECT_EQ(text.find("[broker]"), text.rfind("[broker]"));
  // One line: the file it always was.
  EXPECT_EQ(PlantText(lines.front().line, lines.front().result, "qzhost scan"),
            PlantText(std::vector<ScannedLine>{lines.front()}, "qzhost scan"));
  EXPECT_EQ(PlantText(std::vector<ScannedLine>{lines[1]}, "qzhost scan"), "");
}

}  // namespace
}  // namespace qz::scan
