#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "host/runner/DeviceRunner.h"
#include "host/runner/Render.h"
#include "host/runner/Wire.h"

namespace qz::runner {
namespace {

std::shared_ptr<sim::SimParent> SimLine(sim::Model model, sim::Line line) {
  auto parent = std::make_shared<sim::SimParent>(
      line, std::make_shared<sim::Instrument>(sim::InstrumentConfig{model, 1, 6, 7}));
  parent->record = false;
  return parent;
}

TEST(DeviceRunner, ARotationFillsTheChannelsWithWhatTheInstrumentHolds) {
  auto line = SimLine(sim::Model::Qz34m, sim::Line::Serial);
  DeviceRunner runner(DeviceKind::Qz34m, line);
  runner.configure({DeviceKind::Qz34m, 1, 6, 1, 0, ""});
  ASSERT_EQ(runner.channels().size(), 66U);
  runner.start();
  std::vector<std::int32_t> codes;
  codes.reserve(14);
  // One collect() yields one code, so this list is the order of the rotation: 11 comes first and 5
  // fourteenth.
  for (int i = 0; i < 14; ++i) codes.push_back(runner.collect().code);
  EXPECT_EQ(codes,
            (std::vector<std::int32_t>{11, 12, 13, 14, 15, 23, 20, 21, 22, 24, 25, 1, 2, 5}));
  const Cycle& c = runner.lastCycle();
  EXPECT_EQ(c.status, 0);
  auto& inst = line->instrument();
  for (std::int32_t loop = 1; loop <= 6; ++loop) {
    // Channel 0 is the communication state, so a loop number counted from 1 is added straight to a
    // block's offset: code 11 fills channels 25 to 30 and code 15 fills 49 to 54.
    EXPECT_EQ(c.values[static_cast<std::size_t>(24 + loop)],
              Value(static_cast<double>(inst.parameter(loop, 11))));
    EXPECT_EQ(c.values[static_cast<std::size_t>(48 + loop)],
              Value(static_cast<double>(inst.parameter(loop, 15))));
  }
  // `refreshed` holds the number, counted from 1, of the cycle that last brought the channel a
  // value.
  EXPECT_EQ(c.refreshed[19], 14);  // dF of loop 1, refreshed by the last cycle
  EXPECT_EQ(c.refreshed[25], 1);   // the input specs in the first
}

TEST(DeviceRunner, CommandsReportTheirResultAndStores) {
  DeviceRunner runner(DeviceKind::Qz46, SimLine(sim::Model::Qz46, sim::Line::Modem));
  runner.configure({DeviceKind::Qz46, 1, 1, 1, 5, "123"});
  runner.start();
  const CommandOutcome read = runner.command("READ(11,PV,SV,MV,SN)");
  EXPECT_EQ(read.result, 0);
  // Fatal, because the checks below index element 3.
  ASSERT_EQ(read.stored.size(), 4U);
  EXPECT_EQ(read.stored[3].name, "SN");
  EXPECT_EQ(read.stored[3].value, Value(30.0));
  EXPECT_EQ(runner.command("WRITE(257,1)").result, -1);
}

TEST(Render, CsvAndJsonLinesCarryEveryChannel) {
  DeviceRunner runner(DeviceKind::Qz34m, SimLine(sim::Model::Qz34m, sim::Line::Serial));
  // Two loops are configured here, yet each record below still has 66 channels, as many as with
  // six loops in the first test.
  runner.configure({DeviceKind::Qz34m, 1, 2, 1, 0, ""});
  const auto channels = runner.channels();
  runner.start();
  std::ostringstream csv;
  std::ostringstream jsonl;
  Renderer a(Format::Csv, csv, false, "QZ34M", channels);
  Renderer b(Format::Jsonl, jsonl, false, "QZ34M", channels);
  for (int i = 0; i < 3; ++i) {
    const Cycle& c = runner.collect();
    a.cycle(c, 3);
    b.cycle(c, 3);
  }
  std::istringstream lines(jsonl.str());
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    const auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record["cycle"], ++n);
    EXPECT_EQ(record["channels"].size(), 66U);
    EXPECT_EQ(record["status"], 0);
  }
  EXPECT_EQ(n, 3);
  std::istringstream rows(csv.str());
  std::getline(rows, line);
  EXPECT_EQ(line.rfind("time,cycle,code,status,通讯状态,回路1PV值", 0), 0U) << line;
}

// The second argument marks a retry and the last is the latency in microseconds. Three entries are
// retries, and the closing NoParent follows an Ok, so the run of consecutive failures is 1.
LinkStats MixedStats() {
  LinkStats s;
  s.record(ExchangeOutcome::Ok, false, 0, 1'000);
  s.record(ExchangeOutcome::HostResult, false, 10'000, 300'000);
  s.record(ExchangeOutcome::HostResult, true, 400'000, 300'000);
  s.record(ExchangeOutcome::BadReply, true, 800'000, 2'000);
  s.record(ExchangeOutcome::Ok, true, 900'000, 1'500);
  s.record(ExchangeOutcome::NoParent, false, 1'000'000, 10);
  return s;
}

// The record written straight out is the record the JSON library writes
// from its tree, byte for byte: keys and channel names in order, names and
// texts escaped (quotes, backslashes, control characters, a byte that is no
// UTF-8), every kind of value, the marks, with and without seq.
TEST(Wire, RecordTextIsTheLibrarysRecordByteForByte) {
  const std::vector<Channel> channels{{1, "通讯状态"},    {2, "回路1PV值", 1}, {2, "H.AL(1)", 7},
                                      {2, "a\"b\\c", 8},  {2, "tab\there", 9}, {2, "\x01x", 10},
                                      {2, "bad\xff", 11}, {2, "Zeta", 12},     {2, "alpha", 13},
                                      {2, "", 14},        {2, "last", 15}};
  Cycle cycle;
  cycle.number = 1234567;
  cycle.code = -1;
  cycle.status = 1;
  cycle.values = {Value(std::int16_t{1}),
                  Value(20.5),
                  Value(150.0),
                  Value(-0.0),
                  Value(1e-7),
                  Value(1e20),
                  Value(std::nan("")),
                  Value(true),
                  Value(std::string("t\"x\n")),
                  Value(std::int32_t{-40})};  // the last channel has no value
  const std::vector<ValueMark> marks{{Quality::Good, 1},
                                     {Quality::Stale, 1'700'000'000'123},
                                     {Quality::Bad, 0},
                                     {Quality::Good, 1},
                                     {Quality::Stale, 1'700'000'001'000},
                                     {Quality::Good, 1},
                                     {Quality::Bad, 0},
                                     {Quality::Good, 1},
                                     {Quality::Stale, 5},
                                     {Quality::Good, 1},
                                     {Quality::Bad, 0}};
  const RecordLayout layout = RecordLayoutOf(channels);
  for (const bool withSeq : {false, true}) {
    for (const bool withMarks : {false, true}) {
      const RecordFields fields{
          "oven \"1\"\\",
          channels,
          cycle,
          1'767'225'600'007,
          withSeq ? std::optional<std::uint64_t>(42) : std::nullopt,
          withMarks ? std::span<const ValueMark>(marks) : std::span<const ValueMark>()};
      EXPECT_EQ(RecordText(fields, layout), DumpJson(RecordJson(fields)))
          << "seq " << withSeq << " marks " << withMarks;
    }
  }
  const Cycle empty;
  const std::vector<Channel> none;
  const RecordFields bare{"d", none, empty, 0, std::nullopt, {}};
  EXPECT_EQ(RecordText(bare, RecordLayoutOf(none)), DumpJson(RecordJson(bare)));
}

TEST(Render, StatisticsLineNamesOnlyTheFailuresThatHappened) {
  const LinkStats s = MixedStats();
  // The rate 2.54 is cut to one decimal, and short-buffer, which never occurred, is left out. The
  // percentiles come from the same quantile() calls, so this pins the layout and not the quantiles
  // themselves.
  EXPECT_EQ(StatsLine(s, 2.54),
            fmt::format("2.5 exchanges/s  6 exchanges  failures: no-parent 1, host-result 2, "
                        "bad-reply 1  latency p50 {:.3f} ms  p95 {:.3f} ms",
                        static_cast<double>(s.latency.quantile(0.5)) / 1000,
                        static_cast<double>(s.latency.quantile(0.95)) / 1000));
  EXPECT_EQ(StatsLine(LinkStats{}, 0),
            "0.0 exchanges/s  0 exchanges  failures: none  latency p50 0.000 ms  p95 0.000 ms");
}

TEST(Render, SummaryRowAndJsonAgreeWithTheStatistics) {
  const LinkStats s = MixedStats();
  std::ostringstream out;
  PrintSummary(out, {{"Zenvar_QZ34M仪表", &s}});
  std::istringstream lines(out.str());
  std::string header;
  std::string row;
  std::getline(lines, header);
  std::getline(lines, row);
  std::istringstream fields(row);
  std::vector<std::string> f;
  // Splitting at white space gives one field per column only while no cell, the device name
  // included, contains a space.
  for (std::string w; fields >> w;) f.push_back(w);
  const auto ms = [&s](double q) {
    return fmt::format("{:.3f}", static_cast<double>(s.latency.quantile(q)) / 1000);
  };
  EXPECT_EQ(f, (std::vector<std::string>{"Zenvar_QZ34M仪表", "6", "2", "1", "2", "1", "0", "3", "1",
                                         "0.010", ms(0.5), ms(0.95), "300.000"}));
  // The latency columns line up under their headers, wide characters counted twice.
  EXPECT_EQ(DisplayWidth(header), DisplayWidth(row));

  const nlohmann::json j = StatsJson(s);
  EXPECT_EQ(j["exchanges"], 6);
  EXPECT_EQ(j["successes"], 2);
  // Unlike the text line, the JSON keeps an outcome that never happened, with a count of 0.
  EXPECT_EQ(j["failures"],
            (nlohmann::json{
                {"no-parent", 1}, {"host-result", 2}, {"bad-reply", 1}, {"short-buffer", 0}}));
  EXPECT_EQ(j["retries"], 3);
  EXPECT_EQ(j["consecutive_failures"], 1);
  EXPECT_EQ(j["latency_us"]["min"], 10);
  EXPECT_EQ(j["latency_us"]["max"], 300'000);
  EXPECT_EQ(j["latency_us"]["p50"], s.latency.quantile(0.5));
}

TEST(Render, JsonLinesRecordsCarryTheWatchedStatistics) {
  DeviceRunner runner(DeviceKind::Qz34m, SimLine(sim::Model::Qz34m, sim::Line::Serial));
  runner.configure({DeviceKind::Qz34m, 1, 1, 1, 0, ""});
  std::ostringstream jsonl;
  Renderer r(Format::Jsonl, jsonl, false, runner.name(), runner.channels());
  r.watch(runner.device()->exchangeStats());
  runner.start();
  r.cycle(runner.collect(), 2);
  r.cycle(runner.collect(), 2);
  std::istringstream lines(jsonl.str());
  std::string line;
  std::getline(lines, line);
  // The second getline overwrites the first record, so the checks see the statistics as they stood
  // after two cycles.
  std::getline(lines, line);
  const auto record = nlohmann::json::parse(line);
  EXPECT_EQ(record["device"], "Zenvar_QZ34M仪表");
  EXPECT_EQ(record["stats"]["exchanges"], 2);
  EXPECT_EQ(record["stats"]["successes"], 2);
}

TEST(Render, DisplayWidthCountsWideCharactersTwice) {
  EXPECT_EQ(DisplayWidth("H.AL(1)"), 7U);
  // Three wide characters count 6 and the three ASCII ones 3, which makes 9.
  EXPECT_EQ(DisplayWidth("回路1PV值"), 9U);
  EXPECT_EQ(DisplayWidth("dF   回差"), 9U);
}

}  // namespace
}  // namespace qz::runner
