/*
 * Runs Bench against simulated instruments and checks what comes out at each stage: the codes a
 * rotation polls, the channel values and the cycle that refreshed them, the results of commands,
 * and the CSV and JSON Lines text. Each bench is configured before it is started and started
 * before it collects or takes a command. The fixtures share nothing, since each test builds its
 * own line and bench.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "host/bench/Bench.h"
#include "host/bench/Render.h"

namespace qz::bench {
namespace {

// The same instrument settings serve every test, so a bench may be configured for fewer loops than
// the 6 given here, as the rendering test does with 2.
std::shared_ptr<sim::SimParent> SimLine(sim::Model model, sim::Line line) {
  auto parent = std::make_shared<sim::SimParent>(
      line, std::make_shared<sim::Instrument>(sim::InstrumentConfig{model, 1, 6, 7}));
  parent->record = false;
  return parent;
}

TEST(Bench, ARotationFillsTheChannelsWithWhatTheInstrumentHolds) {
  auto line = SimLine(sim::Model::Qz34m, sim::Line::Serial);
  Bench bench(DeviceKind::Qz34m, line);
  bench.configure({DeviceKind::Qz34m, 1, 6, 1, 0, ""});
  ASSERT_EQ(bench.channels().size(), 66U);
  bench.start();
  std::vector<std::int32_t> codes;
  codes.reserve(14);
  // Each collect polls one code, so 14 calls make one full rotation in the order expected below.
  for (int i = 0; i < 14; ++i) codes.push_back(bench.collect().code);
  EXPECT_EQ(codes,
            (std::vector<std::int32_t>{11, 12, 13, 14, 15, 23, 20, 21, 22, 24, 25, 1, 2, 5}));
  // This is the state after the 14th cycle. Values polled earlier must still be there: code 11 was
  // read in cycle 1 and code 15 in cycle 5.
  const Cycle& c = bench.lastCycle();
  EXPECT_EQ(c.status, 0);
  auto& inst = line->instrument();
  for (std::int32_t loop = 1; loop <= 6; ++loop) {
    // Channels lie in blocks with one slot per loop: loops 1 to 6 give indexes 25 to 30 here and
    // 49 to 54 for code 15 below.
    EXPECT_EQ(c.values[static_cast<std::size_t>(24 + loop)],
              Value(static_cast<double>(inst.parameter(loop, 11))));
    EXPECT_EQ(c.values[static_cast<std::size_t>(48 + loop)],
              Value(static_cast<double>(inst.parameter(loop, 15))));
  }
  // Entries hold the number of the refreshing cycle, counted from 1. Code 5 is polled last, hence
  // 14, and code 11 first, hence 1.
  EXPECT_EQ(c.refreshed[19], 14);  // dF of loop 1, refreshed by the last cycle
  EXPECT_EQ(c.refreshed[25], 1);   // the input specs in the first
}

TEST(Bench, CommandsReportTheirResultAndStores) {
  Bench bench(DeviceKind::Qz46, SimLine(sim::Model::Qz46, sim::Line::Modem));
  bench.configure({DeviceKind::Qz46, 1, 1, 1, 5, "123"});
  bench.start();
  const CommandOutcome read = bench.command("READ(11,PV,SV,MV,SN)");
  EXPECT_EQ(read.result, 0);
  // One store per target name, in the order of the command, so index 3 is SN.
  ASSERT_EQ(read.stored.size(), 4U);
  EXPECT_EQ(read.stored[3].name, "SN");
  EXPECT_EQ(read.stored[3].value, Value(30.0));
  // A failed command shows up as result -1 in the outcome, not as an exception.
  EXPECT_EQ(bench.command("WRITE(257,1)").result, -1);
}

TEST(Render, CsvAndJsonLinesCarryEveryChannel) {
  Bench bench(DeviceKind::Qz34m, SimLine(sim::Model::Qz34m, sim::Line::Serial));
  bench.configure({DeviceKind::Qz34m, 1, 2, 1, 0, ""});
  const auto channels = bench.channels();
  bench.start();
  std::ostringstream csv;
  std::ostringstream jsonl;
  Renderer a(Format::Csv, csv, false, "QZ34M", channels);
  Renderer b(Format::Jsonl, jsonl, false, "QZ34M", channels);
  for (int i = 0; i < 3; ++i) {
    // Both renderers get the same cycle before the next collect, so their outputs describe the
    // same three cycles.
    const Cycle& c = bench.collect();
    a.cycle(c, 3);
    b.cycle(c, 3);
  }
  std::istringstream lines(jsonl.str());
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    const auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record["cycle"], ++n);
    // Two loops are configured, yet the record still has the 66 channels of the six-loop bench
    // above.
    EXPECT_EQ(record["channels"].size(), 66U);
    EXPECT_EQ(record["status"], 0);
  }
  EXPECT_EQ(n, 3);
  std::istringstream rows(csv.str());
  std::getline(rows, line);
  // A match at position 0 makes this a prefix test, so the channel names after the first are left
  // open.
  EXPECT_EQ(line.rfind("time,cycle,code,status,通讯状态,回路1PV值", 0), 0U) << line;
}

TEST(Render, DisplayWidthCountsWideCharactersTwice) {
  EXPECT_EQ(DisplayWidth("H.AL(1)"), 7U);
  // Three wide characters take 6 cells and "1PV" takes 3, which makes 9.
  EXPECT_EQ(DisplayWidth("回路1PV值"), 9U);
  EXPECT_EQ(DisplayWidth("dF   回差"), 9U);
}

}  // namespace
}  // namespace qz::bench
