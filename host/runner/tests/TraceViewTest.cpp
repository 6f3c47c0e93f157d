// The trace as the runner prints it: readable lines for each kind of event and
// outcome, the same lines under colour, JSON objects with every field, and a
// runner run whose trace and statistics tell the same story.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "host/runner/DeviceRunner.h"
#include "host/runner/Render.h"
#include "host/runner/TraceView.h"

namespace qz::runner {
namespace {

// 2023-11-14T22:13:20.123Z
constexpr std::int64_t kT = 1'700'000'000'123;
// The bench run further down expects these same eight bytes, spelled out as text, for its first
// request.
constexpr std::array<std::uint8_t, 8> kRequest{0x81, 0x81, 0x52, 0x0B, 0x00, 0x00, 0x53, 0x0B};
constexpr std::array<std::uint8_t, 10> kReply{0x37, 0x01, 0xE8, 0x03, 0x64,
                                              0x08, 0x1E, 0x00, 0xA2, 0x0D};
constexpr std::array<std::uint8_t, 3> kShort{0x37, 0x01, 0xE8};

// One exchange and the exact text it must produce. The event's reply is a view, not a copy, which
// is why the byte arrays above have static storage: rows can be copied and returned without the
// bytes going away.
struct Row {
  const char* what;
  ExchangeEvent event;
  const char* lines;
};

std::vector<Row> Rows() {
  std::vector<Row> rows;
  // Fills in a good first-try exchange and lets `change` alter it, so a row states only what
  // differs from success. The host result of 10 agrees with the ten bytes of kReply.
  auto add = [&rows](const char* what, auto&& change, const char* lines) {
    ExchangeEvent e;
    e.timeMs = kT;
    e.device = "oven1";
    e.address = 1;
    e.request = kRequest;
    e.reply = kReply;
    e.hostResult = 10;
    e.durationUs = 1234;
    change(e);
    rows.push_back({what, e, lines});
  };
  // The RX line is stamped with the start plus the duration: .123 and 1.234 ms give .124. A first
  // try is not mentioned.
  add(
      "good reply", [](ExchangeEvent&) {},
      "22:13:20.123 oven1 @1 TX 81 81 52 0B 00 00 53 0B\n"
      "22:13:20.124 oven1 @1 RX 37 01 E8 03 64 08 1E 00 A2 0D  ok  1.234 ms\n");
  // The stamp drops fractions of a millisecond instead of rounding: .123 plus 300.500 ms is 423.5,
  // shown as .423. The try number appears from the second try on.
  add(
      "silence on the second try",
      [](ExchangeEvent& e) {
        e.outcome = ExchangeOutcome::HostResult;
        e.hostResult = 0;
        e.reply = {};
        e.tryNumber = 2;
        e.durationUs = 300'500;
      },
      "22:13:20.123 oven1 @1 TX 81 81 52 0B 00 00 53 0B\n"
      "22:13:20.423 oven1 @1 RX (nothing)  host-result 0  try 2  300.500 ms\n");
  add(
      "nine bytes reported",
      [](ExchangeEvent& e) {
        e.outcome = ExchangeOutcome::HostResult;
        e.hostResult = 9;
        e.reply = std::span(kReply).first(9);
      },
      "22:13:20.123 oven1 @1 TX 81 81 52 0B 00 00 53 0B\n"
      "22:13:20.124 oven1 @1 RX 37 01 E8 03 64 08 1E 00 A2  host-result 9  1.234 ms\n");
  // Seven microseconds do not reach the next millisecond, so both lines carry the same time. The
  // reason follows the outcome's name, and the host result of 0 is not printed for this outcome.
  add(
      "no parent",
      [](ExchangeEvent& e) {
        e.outcome = ExchangeOutcome::NoParent;
        e.hostResult = 0;
        e.reply = {};
        e.error = "no parent device";
        e.durationUs = 7;
      },
      "22:13:20.123 oven1 @1 TX 81 81 52 0B 00 00 53 0B\n"
      "22:13:20.123 oven1 @1 RX (nothing)  no-parent: no parent device  0.007 ms\n");
  // The claimed address (1) differs from the one asked (3), and the line names both. The next row
  // leaves claimedAddress unset, and the remark about the address disappears.
  add(
      "a reply made for another address",
      [](ExchangeEvent& e) {
        e.outcome = ExchangeOutcome::BadReply;
        e.address = 3;
        e.claimedAddress = 1;
      },
      "22:13:20.123 oven1 @3 TX 81 81 52 0B 00 00 53 0B\n"
      "22:13:20.124 oven1 @3 RX 37 01 E8 03 64 08 1E 00 A2 0D  bad-reply, reply fits address 1  "
      "1.234 ms\n");
  add(
      "a checksum that fits no address",
      [](ExchangeEvent& e) { e.outcome = ExchangeOutcome::BadReply; },
      "22:13:20.123 oven1 @1 TX 81 81 52 0B 00 00 53 0B\n"
      "22:13:20.124 oven1 @1 RX 37 01 E8 03 64 08 1E 00 A2 0D  bad-reply  1.234 ms\n");
  // A duration of 2'000'000 microseconds moves the RX stamp on by two whole seconds, from 20.123
  // to 22.123, while the duration itself stays in milliseconds.
  add(
      "short buffer",
      [](ExchangeEvent& e) {
        e.outcome = ExchangeOutcome::ShortBuffer;
        e.reply = kShort;
        e.tryNumber = 3;
        e.durationUs = 2'000'000;
      },
      "22:13:20.123 oven1 @1 TX 81 81 52 0B 00 00 53 0B\n"
      "22:13:22.123 oven1 @1 RX 37 01 E8  short-buffer  try 3  2000.000 ms\n");
  return rows;
}

// Renders one event in UTC, so that the expected times hold whatever time zone the test machine is
// set to.
std::string Text(const ExchangeEvent& e, bool colour) {
  std::ostringstream out;
  TraceView view(out, TraceFormat::Text, colour, TraceZone::Utc);
  view.exchange(e);
  return out.str();
}

TEST(TraceView, EachOutcomeReadsAsTwoLines) {
  for (const Row& row : Rows()) {
    EXPECT_EQ(Text(row.event, false), row.lines) << row.what;
  }
}

TEST(TraceView, ColourOnlyAddsEscapesAndTellsOkFromFailure) {
  // Matches the terminal's colour sequences, ESC [ digits m. With them removed the coloured text
  // must equal the plain text exactly, so colour may not change spacing or wording.
  const std::regex escapes("\x1b\\[[0-9;]*m");
  for (const Row& row : Rows()) {
    const std::string coloured = Text(row.event, true);
    EXPECT_EQ(std::regex_replace(coloured, escapes, ""), row.lines) << row.what;
    const bool ok = row.event.outcome == ExchangeOutcome::Ok;
    // 32 is green and 1;31 bold red: Ok must contain the first, and each other outcome the second.
    EXPECT_NE(coloured.find(ok ? "\x1b[32m" : "\x1b[1;31m"), std::string::npos) << row.what;
  }
}

TEST(TraceView, StepsAndRunStartsAreLinesToo) {
  std::ostringstream out;
  TraceView view(out, TraceFormat::Text, false, TraceZone::Utc);
  view.runStarted(kT, "oven1", "DevNumber=1 loops=2");
  view.stepFailed({kT + 5, "oven1", "CollectDevDat", "store channel 7", "index out of range"});
  EXPECT_EQ(out.str(),
            "22:13:20.123 oven1 run start DevNumber=1 loops=2\n"
            "22:13:20.128 oven1 CollectDevDat skipped store channel 7: index out of range\n");
}

TEST(TraceView, JsonLinesCarryEveryField) {
  std::ostringstream out;
  // Colour and local time are asked for on purpose: the checks below expect no escape in the
  // output and times in UTC all the same.
  TraceView view(out, TraceFormat::Jsonl, true, TraceZone::Local);
  const std::vector<Row> rows = Rows();
  for (const Row& row : rows) view.exchange(row.event);
  // The byte 0xFF can't occur in UTF-8. The space after it matters to the compiler too: a hex
  // escape takes in every hex digit that follows it.
  view.stepFailed({kT, "oven1", "CollectDevDat", "store channel 7", "bad\xff text"});
  view.runStarted(kT, "oven1", "DevNumber=1");

  std::istringstream lines(out.str());
  std::vector<nlohmann::json> events;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << "no colour in JSON";
    events.push_back(nlohmann::json::parse(line));
  }
  // Events come out in the order they were sent: the rows first, then the step, then the run
  // start. The indexing below relies on it, hence the fatal check.
  ASSERT_EQ(events.size(), rows.size() + 2);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ExchangeEvent& e = rows[i].event;
    const nlohmann::json& j = events[i];
    EXPECT_EQ(j["kind"], "exchange");
    EXPECT_EQ(j["time"], "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(j["device"], "oven1");
    EXPECT_EQ(j["address"], e.address);
    EXPECT_EQ(j["try"], e.tryNumber);
    EXPECT_EQ(j["tx"], "81 81 52 0B 00 00 53 0B");
    EXPECT_EQ(j["rx"], Hex(e.reply, " "));
    EXPECT_EQ(j["outcome"], OutcomeName(e.outcome));
    EXPECT_EQ(j["host_result"], e.hostResult);
    EXPECT_EQ(j["duration_us"], e.durationUs);
    // An absent error or claimed address is null in the JSON, not an empty string or 0. An empty
    // reply differs: its "rx" is an empty string.
    EXPECT_EQ(j["error"].is_null(), e.error.empty()) << rows[i].what;
    EXPECT_EQ(j["claimed_address"].is_null(), !e.claimedAddress) << rows[i].what;
  }
  // These indices follow the order in Rows(): 1 is the silence, 3 the missing parent, 4 the reply
  // for another address. A row inserted before them shifts them.
  EXPECT_EQ(events[3]["error"], "no parent device");
  EXPECT_EQ(events[4]["claimed_address"], 1);
  EXPECT_EQ(events[1]["rx"], "");
  const nlohmann::json& step = events[rows.size()];
  EXPECT_EQ(step["kind"], "step");
  EXPECT_EQ(step["member"], "CollectDevDat");
  EXPECT_EQ(step["step"], "store channel 7");
  EXPECT_EQ(step["error"], "bad\xef\xbf\xbd text");  // an invalid byte replaced, not thrown over
  EXPECT_EQ(events.back()["kind"], "run");
  EXPECT_EQ(events.back()["settings"], "DevNumber=1");
}

TEST(TraceView, TimesBeforeTheEpochKeepTheirMilliseconds) {
  // One millisecond before the epoch is second -1 plus 999 ms. Division that rounds towards zero
  // would give second 0 and a remainder of -1, so the split has to round down.
  EXPECT_EQ(TimeOfDay(-1, TraceZone::Utc), "23:59:59.999");
  EXPECT_EQ(IsoTime(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(IsoTime(0), "1970-01-01T00:00:00.000Z");
}

std::shared_ptr<sim::SimParent> SimLine() {
  auto parent = std::make_shared<sim::SimParent>(
      sim::Line::Serial,
      std::make_shared<sim::Instrument>(sim::InstrumentConfig{sim::Model::Qz34m, 1, 6, 7}));
  parent->record = false;
  return parent;
}

// The host's own view of a run: the first cycle asks for code 11 of loop 1,
// and what the trace shows of failures is what the statistics count.
TEST(TraceView, ABenchRunTracesWhatItsStatisticsCount) {
  auto line = SimLine();
  // Faults queued for the coming exchanges, starting with a clean one so that the first traced
  // exchange is a success.
  line->upcoming = {sim::ExchangeFault::None, sim::ExchangeFault::Result9,
                    sim::ExchangeFault::WrongChecksum, sim::ExchangeFault::ShortBuffer,
                    sim::ExchangeFault::Raise};
  std::ostringstream trace;
  TraceView view(trace, TraceFormat::Jsonl, false);
  DeviceRunner runner(DeviceKind::Qz34m, line);
  const std::string name = runner.name();
  EXPECT_EQ(name, ToText(runner.device()->invoke("GetDevName", CallKind::Method, {})));
  // Attached before configure() and start(), so that no exchange is counted in the statistics but
  // absent from the trace. The view is declared before the runner and therefore outlives it.
  runner.device()->setTrace(&view, name);
  runner.configure({DeviceKind::Qz34m, 1, 2, 1, 0, ""});
  const LinkStats* stats = runner.device()->exchangeStats();
  ASSERT_NE(stats, nullptr);
  runner.start();
  for (int i = 0; i < 6; ++i) runner.collect();
  runner.device()->setTrace(nullptr, {});

  std::istringstream lines(trace.str());
  std::vector<nlohmann::json> exchanges;
  std::map<std::string, std::uint64_t> failures;
  std::uint64_t retries = 0;
  for (std::string l; std::getline(lines, l);) {
    const auto j = nlohmann::json::parse(l);
    // The sink also receives run starts and skipped steps, which the statistics do not count as
    // exchanges.
    if (j["kind"] != "exchange") continue;
    EXPECT_EQ(j["device"], name);
    exchanges.push_back(j);
    if (j["outcome"] != "ok") ++failures[j["outcome"].get<std::string>()];
    // A retry is an exchange whose try number is above 1; the sum is compared with the link's own
    // retry counter.
    if (j["try"] != 1) ++retries;
  }
  ASSERT_FALSE(exchanges.empty());
  EXPECT_EQ(exchanges.front()["tx"], "81 81 52 0B 00 00 53 0B");
  EXPECT_EQ(exchanges.front()["outcome"], "ok");
  // Ten bytes at two digits each plus nine separating spaces make 29 characters.
  EXPECT_EQ(exchanges.front()["rx"].get<std::string>().size(), 29U);  // ten bytes

  const nlohmann::json j = StatsJson(*stats);
  EXPECT_EQ(j["exchanges"], exchanges.size());
  EXPECT_EQ(j["retries"], retries);
  for (const auto& [outcome, count] : j["failures"].items()) {
    EXPECT_EQ(count, failures[outcome]) << outcome;
  }
  EXPECT_EQ(failures.size(), 4U);  // each fault shows as its own outcome
  EXPECT_EQ(j["successes"], stats->successes);
}

// Reads a JSON trace back and keeps its exchanges, without the two fields that depend on each
// observer's own clock. What remains, from the request bytes to the try number, can be compared
// object by object.
std::vector<nlohmann::json> Exchanges(const std::string& trace) {
  std::istringstream lines(trace);
  std::vector<nlohmann::json> out;
  for (std::string l; std::getline(lines, l);) {
    auto j = nlohmann::json::parse(l);
    if (j["kind"] != "exchange") continue;
    // When and how long are the observer's own.
    j.erase("time");
    j.erase("duration_us");
    out.push_back(std::move(j));
  }
  return out;
}

// A device object the runner cannot reach into (as a component behind COM):
// the parent device's view of each exchange, and its statistics, are what
// the device's own link reports, fault by fault, retries included, on the
// serial line and through the modem.
TEST(TraceView, TheParentDeviceSeesWhatTheLinkSees) {
  struct Case {
    DeviceKind kind;
    sim::Model model;
    sim::Line line;
    const char* command;
  };
  for (const Case& c :
       {Case{DeviceKind::Qz34m, sim::Model::Qz34m, sim::Line::Serial, "READ(103,PV1,SV1,MV1,SN1)"},
        Case{DeviceKind::Qz46, sim::Model::Qz46, sim::Line::Modem, "READ(11,PV,SV,MV,SN)"}}) {
    SCOPED_TRACE(KindName(c.kind));
    // The 3 and the 2 are passed to configure() again below; simulator and runner have to be given
    // the same pair.
    auto line = std::make_shared<sim::SimParent>(
        c.line, std::make_shared<sim::Instrument>(sim::InstrumentConfig{c.model, 3, 2, 7}));
    line->record = false;
    line->upcoming = {sim::ExchangeFault::None,          sim::ExchangeFault::Result9,
                      sim::ExchangeFault::WrongChecksum, sim::ExchangeFault::ShortBuffer,
                      sim::ExchangeFault::Raise,         sim::ExchangeFault::Result11};
    std::ostringstream own;
    std::ostringstream seen;
    TraceView ownView(own, TraceFormat::Jsonl, false);
    TraceView seenView(seen, TraceFormat::Jsonl, false);
    // The test makes the device and shares it with the runner. runner.device() is then null, so
    // the runner's trace and statistics have to come from the parent's side, while the test can
    // still ask the device directly.
    const std::shared_ptr<DevObj> device = MakeDevice(c.kind);
    {
      DeviceRunner runner(c.kind, line, device);
      ASSERT_EQ(runner.device(), nullptr);
      // Both views use the name "D" because the device name is part of the objects compared at the
      // end.
      device->setTrace(&ownView, "D");
      runner.setTrace(&seenView, "D");
      runner.configure({c.kind, 3, 2, 1, 0, "123"});
      runner.start();
      // Eight collects, so that the run goes on past the six queued faults.
      for (int i = 0; i < 8; ++i) runner.collect();
      // A refused reply and the command's second try.
      line->upcoming = {sim::ExchangeFault::WrongChecksum};
      // The single queued fault spoils the first try; the second gets a good reply, so the command
      // still reports 0.
      EXPECT_EQ(runner.command(c.command).result, 0);

      const LinkStats* mine = device->exchangeStats();
      const LinkStats* theirs = runner.exchangeStats();
      ASSERT_NE(mine, nullptr);
      ASSERT_NE(theirs, nullptr);
      EXPECT_EQ(theirs->exchanges, mine->exchanges);
      EXPECT_EQ(theirs->successes, mine->successes);
      EXPECT_EQ(theirs->failures, mine->failures);
      EXPECT_EQ(theirs->retries, mine->retries);
      // Failures during the collects are not tried again; the one retry is the command's.
      EXPECT_EQ(theirs->retries, 1U);
      EXPECT_EQ(theirs->consecutiveFailures, mine->consecutiveFailures);
      // Both sinks are detached before the runner goes out of scope, and the traces are read only
      // after that.
      device->setTrace(nullptr, {});
      runner.setTrace(nullptr, {});
    }
    const auto expected = Exchanges(own.str());
    const auto got = Exchanges(seen.str());
    // Fatal, since the loop uses one index for both lists.
    ASSERT_EQ(got.size(), expected.size());
    std::set<std::string> outcomes;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], expected[i]) << i;
      outcomes.insert(got[i]["outcome"].get<std::string>());
    }
    EXPECT_EQ(outcomes, (std::set<std::string>{"ok", "host-result", "bad-reply", "short-buffer",
                                               "no-parent"}));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back()["try"], 2);
  }
}

}  // namespace
}  // namespace qz::runner
