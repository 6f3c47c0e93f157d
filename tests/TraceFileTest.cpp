// The trace file: the lines of each kind of event, the statistics line a
// minute apart, rotation to two bounded files, files that cannot be written,
// and several devices on several threads writing to one file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceRig.h"
#include "frame/DevObj.h"
#include "frame/TraceFile.h"
#include "qz34m/Layout.h"
#include "qz34m/Qz34mDevObj.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// Clocks that move only when told.
class FakeClock final : public Clock {
 public:
  [[nodiscard]] std::int64_t wallMs() const override { return wallMs_; }
  [[nodiscard]] std::int64_t monotonicUs() const override { return monoUs_; }
  // Moves both clocks together. The division drops what is below a millisecond on each call, so
  // advancing by 999 us moves the monotonic clock but not the wall clock.
  void advanceUs(std::int64_t us) {
    monoUs_ += us;
    wallMs_ += us / 1000;
  }
  std::int64_t wallMs_ = 1'797'460'639'123;  // 2026-12-16T22:37:19.123Z
  std::int64_t monoUs_ = 5'000'000;
};

// Keeps what is written, in memory; fails on request.
struct MemoryFile {
  // The test keeps this struct and the output only refers to it, so the text can still be read
  // after the TraceFile and its output are gone.
  std::string text;
  bool failOpen = false;
  bool failWrite = false;
  int opens = 0;
};

class MemoryOutput final : public TraceOutput {
 public:
  // The MemoryFile must outlive the TraceFile that owns this output.
  explicit MemoryOutput(MemoryFile& file) : file_(file) {}
  std::optional<std::uint64_t> open() noexcept override {
    // Failed attempts count too; the retry test relies on that to see when an open was tried.
    ++file_.opens;
    if (file_.failOpen) return std::nullopt;
    // An open reports the size already there, as a file opened for appending would, and nullopt
    // stands for failure.
    return file_.text.size();
  }
  void close() noexcept override {}
  std::optional<std::uint64_t> append(std::string_view bytes) noexcept override {
    if (file_.failWrite) return std::nullopt;
    file_.text += bytes;
    // The result is the total size after the write, not the number of bytes added.
    return file_.text.size();
  }
  // Rotation is refused here. The tests on memory pass a limit of 1 << 20 bytes and write far
  // less; rotation is tested on real files.
  bool rotate() noexcept override { return false; }

 private:
  MemoryFile& file_;
};

// Splits at each newline and drops it. A tail without one is kept but marked, so "a\nb" gives "a"
// and "b<no newline>" and a torn last line cannot pass for a whole one.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at) + "<no newline>");
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::string ReadAll(const fs::path& path) {
  // Binary mode keeps the bytes as they are on disk, so sizes and line ends compare exactly. A
  // file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder of its own under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    // The counter tells apart folders made within one clock tick; the clock value tells apart runs
    // of the test program.
    static std::atomic<int> counter{0};
    path_ =
        fs::temp_directory_path() /
        ("qz_trace_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
         "_" + std::to_string(++counter));
    fs::create_directories(path_);
  }
  // A copy would remove the same folder a second time, possibly while the first is still in use.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // The write permission comes back first, since some systems refuse to delete a read-only file.
    // Both calls report through ec, because a destructor must not throw; the file is missing in
    // most tests and that error is ignored.
    fs::permissions(path_ / "readonly.log", fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const auto& entry : fs::directory_iterator(path_)) {
      n.push_back(entry.path().filename().string());
    }
    // The directory iterator gives no fixed order, and the tests compare whole lists.
    std::sort(n.begin(), n.end());
    return n;
  }

 private:
  fs::path path_;
};

// A read of code 0x0B at address 1. Its last two bytes are the checksum, low byte first: 0x0B00 +
// 0x52 + 0 + 1 = 0x0B53.
constexpr std::uint8_t kRequest[] = {0x81, 0x81, 0x52, 0x0B, 0x00, 0x00, 0x53, 0x0B};
// Valid for address 1: the words 0x0064, 0x0096, 0x0000 and 0x0001 plus the address 1 make 0x00FC.
constexpr std::uint8_t kReply[] = {0x64, 0x00, 0x96, 0x00, 0x00, 0x00, 0x01, 0x00, 0xFC, 0x00};

TEST(TraceLines, EachKindOfEventIsOneLine) {
  FakeClock clock;
  MemoryFile mem;
  auto file = std::make_shared<TraceFile>(std::make_unique<MemoryOutput>(mem), 1 << 20, clock);
  // No statistics are given, so only the event lines themselves can appear.
  TraceFileSink sink(file, "QZ34M", "dev1", nullptr, clock);

  const std::vector<std::uint8_t> longReply(100, 0xAB);
  ExchangeEvent base;
  base.timeMs = 1'797'460'639'123;
  base.device = "dev1";
  // The address in the line comes from the event, not from the request bytes, which are made for
  // address 1.
  base.address = 3;
  base.request = kRequest;

  // One event and the whole line it must produce. The line is held as a bare pointer, so its text
  // must live until the loop below has run.
  struct Row {
    const char* what;
    ExchangeEvent event;
    const char* line;
  };
  std::vector<Row> rows;
  {
    // Each block starts from a copy of base, so fields it does not set keep their defaults: try 1,
    // outcome ok, result 0, no error and no reply.
    ExchangeEvent e = base;
    e.reply = kReply;
    e.hostResult = 10;
    e.durationUs = 1625;
    rows.push_back({"ok", e,
                    "2026-12-16T22:37:19.123Z QZ34M dev1 exchange addr=3 try=1 ok result=10 "
                    "dur_us=1625 tx=[81 81 52 0B 00 00 53 0B] rx=[64 00 96 00 00 00 01 00 FC 00]"});
  }
  {
    ExchangeEvent e = base;
    e.tryNumber = 2;
    e.outcome = ExchangeOutcome::NoParent;
    // Quotes get a backslash and control characters become \x0D and \x0A, so an error text can
    // never break the record into two lines.
    e.error = "port \"COM3\" closed\r\nby the host";
    e.durationUs = 12;
    rows.push_back({"no parent, error with quotes and a line break", e,
                    "2026-12-16T22:37:19.123Z QZ34M dev1 exchange addr=3 try=2 no-parent "
                    "result=0 error=\"port \\\"COM3\\\" closed\\x0D\\x0Aby the host\" dur_us=12 "
                    "tx=[81 81 52 0B 00 00 53 0B] rx=[]"});
  }
  {
    ExchangeEvent e = base;
    e.outcome = ExchangeOutcome::BadReply;
    e.reply = kReply;
    e.hostResult = 10;
    // The claimed field appears only in this row: the reply's checksum fits address 1 although
    // address 3 was asked.
    e.claimedAddress = 1;
    e.durationUs = 1700;
    rows.push_back({"bad reply with the address its checksum names", e,
                    "2026-12-16T22:37:19.123Z QZ34M dev1 exchange addr=3 try=1 bad-reply "
                    "result=10 claimed=1 dur_us=1700 tx=[81 81 52 0B 00 00 53 0B] "
                    "rx=[64 00 96 00 00 00 01 00 FC 00]"});
  }
  {
    ExchangeEvent e = base;
    e.outcome = ExchangeOutcome::HostResult;
    e.hostResult = 9;
    // Nine bytes to match the result of 9; rx shows what the event holds, without the last 00.
    e.reply = std::span<const std::uint8_t>(kReply).first(9);
    e.durationUs = 300000;
    rows.push_back({"host result", e,
                    "2026-12-16T22:37:19.123Z QZ34M dev1 exchange addr=3 try=1 host-result "
                    "result=9 dur_us=300000 tx=[81 81 52 0B 00 00 53 0B] "
                    "rx=[64 00 96 00 00 00 01 00 FC]"});
  }
  {
    ExchangeEvent e = base;
    e.outcome = ExchangeOutcome::ShortBuffer;
    e.hostResult = 10;
    e.reply = longReply;
    // The label in the line is the event's, not the "dev1" given to the sink. Its blank is written
    // as \x20 so that the fields stay separable at blanks.
    e.device = "oven 1";
    e.timeMs = 0;
    std::string rx = "rx=[AB";
    // Starts at 1 because the first AB is already there: 64 bytes are shown, and the +36 is the
    // rest of the 100.
    for (int i = 1; i < 64; ++i) rx += " AB";
    rx += " +36]";
    // Static, because the row keeps only the pointer from c_str() and is read after this block has
    // ended.
    static std::string line;
    line =
        "1970-01-01T00:00:00.000Z QZ34M oven\\x201 exchange addr=3 try=1 short-buffer "
        "result=10 dur_us=0 tx=[81 81 52 0B 00 00 53 0B] " +
        rx;
    rows.push_back({"long reply shown to 64 bytes, blank in the label escaped", e, line.c_str()});
  }
  for (const Row& row : rows) {
    // Clearing before each event lets the comparison cover the whole output, so an extra line
    // would fail as well.
    mem.text.clear();
    sink.exchange(row.event);
    EXPECT_EQ(mem.text, std::string(row.line) + "\n") << row.what;
  }

  mem.text.clear();
  StepEvent step;
  step.timeMs = 1'797'460'639'999;
  step.device = "dev1";
  step.member = "CollectDevDat";
  step.step = "store channel 7";
  step.error = "\xE6\x95\xB0\xE6\x8D\xAE not found \xFF";  // valid UTF-8, then a stray byte
  sink.stepFailed(step);
  EXPECT_EQ(mem.text,
            "2026-12-16T22:37:19.999Z QZ34M dev1 step member=CollectDevDat "
            "skipped=\"store channel 7\" error=\"\xE6\x95\xB0\xE6\x8D\xAE not found \\xFF\"\n");

  mem.text.clear();
  // The time written is the argument, 22:38:20.000, while the fake clock still stands at
  // 22:37:19.123.
  sink.runStarted(1'797'460'700'000, "dev1", "DevNumber=1 loops=6 Setpoint=1 InputRange=0");
  EXPECT_EQ(mem.text,
            "2026-12-16T22:38:20.000Z QZ34M dev1 run-start DevNumber=1 loops=6 Setpoint=1 "
            "InputRange=0\n");
}

TEST(TraceLines, TimesAreUtcWithMilliseconds) {
  // Covers leap days, among them the one of the century year 2000, and times before 1970, which
  // must round down: -1 ms is the last millisecond of 1969. Years have at least four digits and
  // grow to five after 9999.
  const struct {
    std::int64_t ms;
    const char* text;
  } rows[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951'782'400'007, "2000-02-29T00:00:00.007Z"},
      {1'709'251'199'999, "2024-02-29T23:59:59.999Z"},
      {4'102'444'800'000, "2100-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
      {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
  };
  for (const auto& row : rows) {
    TraceLine line;
    // The fixed head of a line: time, component, device and kind, parted by single blanks. finish
    // adds the newline.
    line.start(row.ms, "C", "d", "k");
    EXPECT_EQ(line.finish(), std::string(row.text) + " C d k\n") << row.ms;
  }
}

TEST(TraceLines, AnOverlongLineIsCutWholeAndMarked) {
  TraceLine line;
  line.start(0, "QZ34M", "dev1", "run-start");
  line.put(' ');
  std::string settings;
  // Three-byte characters: a cut never splits one.
  for (int i = 0; i < 1000; ++i) settings += "\xE5\x9B\x9E";
  // 1000 characters of three bytes are 3000 bytes, more than a line may hold.
  line.text(settings);
  const std::string_view text = line.finish();
  EXPECT_LE(text.size(), TraceLine::kMaxLine);
  ASSERT_GE(text.size(), 5U);
  // The mark and the newline are five bytes and count toward kMaxLine.
  EXPECT_EQ(text.substr(text.size() - 5), " ...\n");
  const std::string_view body = text.substr(0, text.size() - 5);
  // Ten is the length of "run-start ", so at is where the settings text begins.
  const std::size_t at = body.find("run-start ") + 10;
  // A remainder of 1 or 2 would mean a character cut in the middle; the next check wants the last
  // byte to be the end of E5 9B 9E.
  EXPECT_EQ((body.size() - at) % 3, 0U);
  EXPECT_EQ(body.back(), '\x9E');
}

TEST(TraceSettings, SizeIsParsedAndHeldWithinBounds) {
  // Numbers outside the bounds are held at the nearer bound, even with more digits than any
  // integer type takes. Zero and text that is not a plain number, such as "4 MB" or "-5", give the
  // default instead; blanks around a number do not matter.
  const struct {
    const char* text;
    std::uint32_t kb;
  } rows[] = {
      {"2048", 2048},
      {" 512 ", 512},
      {"", kTraceMaxKBDefault},
      {"0", kTraceMaxKBDefault},
      {"1", kTraceMaxKBMin},
      {"63", kTraceMaxKBMin},
      {"64", 64},
      {"1048576", 1048576},
      {"1048577", kTraceMaxKBMax},
      {"99999999999999999999999", kTraceMaxKBMax},
      {"-5", kTraceMaxKBDefault},
      {"4 MB", kTraceMaxKBDefault},
      {"0x100", kTraceMaxKBDefault},
  };
  for (const auto& row : rows) EXPECT_EQ(ParseTraceMaxKB(row.text), row.kb) << row.text;
}

// A statistics line follows the first event a minute or more after the last
// one, and another one comes at finish.
TEST(TraceStats, OneLineAMinuteWhenEventsArriveAndOneAtTheEnd) {
  FakeClock clock;
  MemoryFile mem;
  auto file = std::make_shared<TraceFile>(std::make_unique<MemoryOutput>(mem), 1 << 20, clock);
  LinkStats stats;
  TraceFileSink sink(file, "QZ46", "dev2", &stats, clock);

  ExchangeEvent e;
  e.device = "dev2";
  e.request = kRequest;
  // Plays one exchange that ends afterUs later. The statistics are recorded before the sink sees
  // the event, so a statistics line set off by this exchange already counts it.
  const auto exchangeAt = [&](std::int64_t afterUs, ExchangeOutcome outcome, bool retry,
                              std::int64_t durationUs) {
    clock.advanceUs(afterUs);
    stats.record(outcome, retry, clock.monotonicUs(), durationUs);
    e.timeMs = clock.wallMs();
    e.outcome = outcome;
    sink.exchange(e);
  };
  // Names the kind of each line by the five characters after the label; 6 is the length of " dev2
  // ". An exchange reads "excha" and a step "step " with its blank.
  const auto kinds = [&] {
    std::string k;
    for (const std::string& line : Lines(mem.text))
      k += line.substr(line.find(" dev2 ") + 6, 5) + ",";
    return k;
  };

  exchangeAt(1'000'000, ExchangeOutcome::Ok, false, 1000);
  exchangeAt(29'000'000, ExchangeOutcome::NoParent, false, 2000);
  // 1 + 29 + 30 s make the full minute. The statistics line follows the exchange that reached it.
  exchangeAt(30'000'000, ExchangeOutcome::Ok, true, 3000);  // 60 s after the sink began
  EXPECT_EQ(kinds(), "excha,excha,excha,stats,");
  exchangeAt(59'000'000, ExchangeOutcome::BadReply, false, 4000);  // 59 s after the last
  EXPECT_EQ(kinds(), "excha,excha,excha,stats,excha,");
  clock.advanceUs(1'000'000);
  // This is 60 s after the last statistics line. A failed step sets off the next one just as an
  // exchange does.
  sink.stepFailed({clock.wallMs(), "dev2", "CollectDevDat", "store channel 0", "no data object"});
  EXPECT_EQ(kinds(), "excha,excha,excha,stats,excha,step ,stats,");

  mem.text.clear();
  clock.advanceUs(10'000'000);
  sink.finish();
  sink.finish();  // once only
  const std::vector<std::string> lines = Lines(mem.text);
  // Only ten seconds have passed since the last statistics line, so this one comes from finish
  // alone, and the second call added none.
  ASSERT_EQ(lines.size(), 1U);
  // 130 s after the start; the last success ended 69.997 s before (the third
  // exchange, begun 60 s after the start and lasting 3 ms).
  EXPECT_EQ(lines[0],
            "2026-12-16T22:39:29.123Z QZ46 dev2 stats exchanges=4 ok=2 no-parent=1 host-result=0 "
            "bad-reply=1 short-buffer=0 retries=1 consecutive_failures=1 "
            "last_ok=2026-12-16T22:38:19.126Z lat_min_us=1000 lat_p50_us=" +
                std::to_string(stats.latency.quantile(0.5)) +
                " lat_p95_us=" + std::to_string(stats.latency.quantile(0.95)) + " lat_max_us=4000");

  // After finish the device's statistics are no longer read.
  mem.text.clear();
  // Two minutes would be enough for another statistics line if the sink still kept count.
  clock.advanceUs(120'000'000);
  exchangeAt(0, ExchangeOutcome::Ok, false, 1000);
  EXPECT_EQ(kinds(), "excha,");
}

// A device with statistics of its own, as the drivers that exchange have.
// A component of the tests' own: the trace needs its library name only.
const ComponentIdentity kTestIdentity{"QZTEST", "QzTest", 1,      0,      "", "", "QzTest.DevObj",
                                      "",       Guid{},   Guid{}, Guid{}, {}, {}};

// DeviceTrace takes the statistics from exchangeStats(), and target() lets the test see what the
// trace attached to the device.
class StatsDevice final : public DevObj {
 public:
  StatsDevice() : DevObj(kTestIdentity) {}
  [[nodiscard]] const LinkStats* exchangeStats() const override { return &stats; }
  TraceTarget& target() { return trace(); }
  LinkStats stats;
};

TEST(TraceStats, AnAttachedTraceDetachesAndWritesTheLastStatisticsLine) {
  FakeClock clock;
  MemoryFile mem;
  auto file = std::make_shared<TraceFile>(std::make_unique<MemoryOutput>(mem), 1 << 20, clock);
  StatsDevice device;
  {
    DeviceTrace trace(device, file, "QZTEST", "dev7", clock);
    EXPECT_EQ(device.target().sink, &trace.sink());
    EXPECT_EQ(device.target().device, "dev7");
    device.stats.record(ExchangeOutcome::Ok, false, clock.monotonicUs(), 1500);
    // Neither attaching nor recording writes anything; the first line comes when the trace is
    // destroyed.
    EXPECT_EQ(mem.text, "");
  }
  // A sink pointer left behind would dangle, since the sink belonged to the trace.
  EXPECT_EQ(device.target().sink, nullptr);
  const std::vector<std::string> lines = Lines(mem.text);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find(" QZTEST dev7 stats exchanges=1 ok=1 "), std::string::npos) << lines[0];
}

// A QZ34M device on the simulated host, with faults on the line, run three
// times: untraced, traced to a file and traced to a file that refuses every
// line. The host sees the same results and the same channels each time.
TEST(TraceStats, ATracedDeviceAnswersItsHostAsAnUntracedOne) {
  struct Run {
    std::vector<std::int32_t> results;
    std::vector<Value> channels;
    std::string text;
  };
  // Runs the same scenario in one of three ways: nullopt attaches no trace, true traces to a
  // working file and false to one that cannot be opened. The rig, its seed and its faults are the
  // same each time, so a difference in the results can only come from the trace.
  const auto run = [](std::optional<bool> fileWorks) {
    testing::DeviceRig<qz34m::Qz34mDevObj> rig(sim::Line::Serial, {sim::Model::Qz34m, 1, 2, 1},
                                               std::size_t{qz34m::kChannelCount});
    FakeClock clock;
    MemoryFile mem;
    // Comparing an empty optional with false gives false, so only the refused run sets this.
    mem.failOpen = fileWorks == false;
    std::optional<DeviceTrace> trace;
    // Asks whether a value is present, not whether it is true: the refused run gets a trace too.
    if (fileWorks) {
      trace.emplace(
          *rig.object,
          std::make_shared<TraceFile>(std::make_unique<MemoryOutput>(mem), 1 << 20, clock), "QZ34M",
          "dev1", clock);
    }
    Run r;
    rig.call("InitNewDev", {rig.host.savObj});
    rig.put("设置回路", Value(std::int32_t{1}));  // two loops
    rig.initDevRun();
    // Faults are taken one per exchange, in this order. Each of the four real ones ends in a
    // different outcome, which the counts below rely on.
    rig.host.parent->upcoming = {sim::ExchangeFault::None, sim::ExchangeFault::WrongChecksum,
                                 sim::ExchangeFault::Raise, sim::ExchangeFault::Result9,
                                 sim::ExchangeFault::ShortBuffer};
    for (int cycle = 0; cycle < 8; ++cycle) r.results.push_back(rig.collect());
    r.results.push_back(rig.command("READ(103,PV1,SV1,MV1,SN1)"));
    // Copied out, because the rig and its channel array end with this call.
    r.channels = dynamic_cast<const VectorArray&>(ArrayOf(rig.dat)).items();
    // Ending the trace writes the last statistics line, so it must come before the text is read,
    // and while the device still exists.
    trace.reset();
    r.text = mem.text;
    return r;
  };
  const Run plain = run(std::nullopt);
  const Run traced = run(true);
  const Run refused = run(false);
  EXPECT_EQ(traced.results, plain.results);
  EXPECT_EQ(traced.channels, plain.channels);
  EXPECT_EQ(refused.results, plain.results);
  EXPECT_EQ(refused.channels, plain.channels);
  EXPECT_EQ(refused.text, "");

  const std::vector<std::string> lines = Lines(traced.text);
  ASSERT_GE(lines.size(), 3U);
  EXPECT_NE(lines.front().find(" QZ34M dev1 run-start DevNumber=1 loops=1 "), std::string::npos)
      << lines.front();
  std::map<std::string, int> outcomes;
  for (const std::string& line : lines) {
    const std::size_t at = line.find(" exchange addr=");
    if (at == std::string::npos) continue;
    // Finds the word after the try number: the + 1 steps over the blank before "try=", so the
    // outer search stops at the blank behind the number. In "try=1 bad-reply result=" it yields
    // bad-reply.
    const std::size_t outcome = line.find(' ', line.find(" try=", at) + 1) + 1;
    ++outcomes[line.substr(outcome, line.find(' ', outcome) - outcome)];
  }
  EXPECT_EQ(outcomes["bad-reply"], 1);
  EXPECT_EQ(outcomes["no-parent"], 1);
  EXPECT_EQ(outcomes["host-result"], 1);
  EXPECT_EQ(outcomes["short-buffer"], 1);
  EXPECT_GE(outcomes["ok"], 1);
  // The successes plus one exchange for each of the four faults.
  const int exchanges = outcomes["ok"] + 4;
  // The last line must be the statistics, and its counts must agree with those taken from the
  // exchange lines.
  EXPECT_NE(lines.back().find(" QZ34M dev1 stats exchanges=" + std::to_string(exchanges) +
                              " ok=" + std::to_string(outcomes["ok"]) +
                              " no-parent=1 host-result=1 bad-reply=1 short-buffer=1 "),
            std::string::npos)
      << lines.back();
}

TEST(TraceFileWrites, AFailedOpenOrWriteIsRetriedAfterAPauseOnly) {
  FakeClock clock;
  MemoryFile mem;
  mem.failOpen = true;
  TraceFile file(std::make_unique<MemoryOutput>(mem), 1 << 20, clock);
  file.write("a\n");
  file.write("b\n");
  // The second write came within the pause, so it did not try to open again.
  EXPECT_EQ(mem.opens, 1);
  mem.failOpen = false;
  // One microsecond short of the pause: still no attempt, although the file could now be opened.
  clock.advanceUs(TraceFile::kRetryUs - 1);
  file.write("c\n");
  EXPECT_EQ(mem.opens, 1);
  clock.advanceUs(1);
  file.write("d\n");
  EXPECT_EQ(mem.opens, 2);
  mem.failWrite = true;
  // A failed write starts the pause as well, so "f" is lost too, although writing would work again
  // by then.
  file.write("e\n");
  mem.failWrite = false;
  file.write("f\n");
  clock.advanceUs(TraceFile::kRetryUs);
  file.write("g\n");
  // Lines that met a failure or a pause are dropped, not kept for later: of seven only two arrive.
  EXPECT_EQ(mem.text, "d\ng\n");
}

// Every line has the same length, 52 bytes with its newline, as long as the number fits in six
// digits. The size checks use Numbered(0) as the length of any line.
std::string Numbered(int n) {
  char text[64];
  std::snprintf(text, sizeof text, "line %06d padding padding padding padding padding\n", n);
  return text;
}

int NumberOf(const std::string& line) {
  // Skips "line " and takes the six digits; stoi ignores the leading zeros.
  return std::stoi(line.substr(5, 6));
}

// What is in `path.1` and `path`, oldest first, must be a run of whole lines
// ending with the newest; each file within the bound.
void ExpectNewestLinesKept(const fs::path& path, int newest, std::uint64_t maxBytes) {
  fs::path older = path;
  older += ".1";
  ASSERT_TRUE(fs::exists(path));
  ASSERT_TRUE(fs::exists(older));
  EXPECT_LE(fs::file_size(path), maxBytes);
  EXPECT_LE(fs::file_size(older), maxBytes);
  const std::vector<std::string> lines = [&] {
    // The older file comes first, so the joined list should count up without a gap across the
    // boundary between the files.
    std::vector<std::string> all = Lines(ReadAll(older));
    for (std::string& l : Lines(ReadAll(path))) all.push_back(std::move(l));
    return all;
  }();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(NumberOf(lines.back()), newest);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Building the line again from its own number shows that no byte of it was lost or mixed with
    // another.
    ASSERT_EQ(lines[i] + "\n", Numbered(NumberOf(lines[i]))) << i;
    if (i > 0) {
      ASSERT_EQ(NumberOf(lines[i]), NumberOf(lines[i - 1]) + 1) << i;
    }
  }
  // The older file was full when it was set aside.
  EXPECT_GT(fs::file_size(older) + Numbered(0).size(), maxBytes);
}

TEST(TraceFileWrites, RotationKeepsTwoFilesAndTheNewestLines) {
  TempDir dir;
  const fs::path path = dir.path() / "trace.log";
  // The smallest limit allowed keeps the number of lines low. At 64 KB a file takes 1260 lines of
  // 52 bytes, so 4000 lines need three rotations and leave 2521 to 3780 in the older file.
  const std::uint64_t maxBytes = std::uint64_t{kTraceMaxKBMin} * 1024;
  {
    // The block ends the TraceFile before the files are measured and read.
    TraceFile file(MakeStdioTraceOutput(path.string()), maxBytes);
    for (int n = 1; n <= 4000; ++n) file.write(Numbered(n));  // about three files' worth
  }
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"trace.log", "trace.log.1"}));
  ExpectNewestLinesKept(path, 4000, maxBytes);

  // Written on after a restart: appended to what is there, rotated as before.
  {
    // The size reported by open must count toward the limit, or the file would grow past it after
    // a restart.
    TraceFile file(MakeStdioTraceOutput(path.string()), maxBytes);
    for (int n = 4001; n <= 4100; ++n) file.write(Numbered(n));
  }
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"trace.log", "trace.log.1"}));
  ExpectNewestLinesKept(path, 4100, maxBytes);
}

// Two writers of one path that know nothing of each other (two components in
// one process): whoever finds the file full first rotates it, the other one
// follows on the new file.
TEST(TraceFileWrites, TwoWritersOfOnePathRotateItOnceEach) {
#ifdef _WIN32
  GTEST_SKIP() << "The C library's files on Windows cannot be renamed while another writer "
                  "holds them; the components write through the system's calls "
                  "(tests/win/TraceConfigTest.cpp)";
#endif
  TempDir dir;
  const fs::path path = dir.path() / "trace.log";
  const std::uint64_t maxBytes = std::uint64_t{kTraceMaxKBMin} * 1024;
  TraceFile a(MakeStdioTraceOutput(path.string()), maxBytes);
  TraceFile b(MakeStdioTraceOutput(path.string()), maxBytes);
  // The writers take turns, a the even numbers and b the odd ones, so each keeps meeting a file
  // the other has added to or set aside.
  for (int n = 1; n <= 4000; ++n) (n % 2 == 0 ? a : b).write(Numbered(n));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"trace.log", "trace.log.1"}));
  // A writer that had the file open when the other set it aside may put one
  // more line into the older file: both files stay within one line of the bound.
  const std::uint64_t line = Numbered(0).size();
  EXPECT_LE(fs::file_size(path), maxBytes + line);
  EXPECT_LE(fs::file_size(path.string() + ".1"), maxBytes + line);
  const std::vector<std::string> newest = Lines(ReadAll(path));
  ASSERT_FALSE(newest.empty());
  EXPECT_EQ(NumberOf(newest.back()), 4000);
}

// A path that cannot be written loses the lines and nothing else: no
// exception, nothing created, nothing changed.
TEST(TraceFileWrites, AnUnwritablePathIsSkippedSilently) {
  TempDir dir;
  fs::create_directories(dir.path() / "folder");
  { std::ofstream(dir.path() / "readonly.log") << "kept\n"; }
  fs::permissions(dir.path() / "readonly.log", fs::perms::owner_read | fs::perms::group_read);
  // Tries the permission instead of trusting it, since an administrator can open the file anyway.
  // Append mode leaves its content alone.
  const bool readOnlyHolds = [&] {
    std::FILE* f = std::fopen((dir.path() / "readonly.log").string().c_str(), "ab");
    if (f == nullptr) return true;
    std::fclose(f);
    return false;
  }();

  struct Row {
    const char* what;
    fs::path path;
  };
  std::vector<Row> rows = {
      {"a folder", dir.path() / "folder"},
      {"a path under a missing folder", dir.path() / "missing" / "trace.log"},
  };
  // Whoever may write to any file (an administrator) cannot test this one.
  if (readOnlyHolds) rows.push_back({"a read-only file", dir.path() / "readonly.log"});
  // A device that takes no data: opened, every write refused.
  if (fs::exists("/dev/full")) rows.push_back({"a full device", "/dev/full"});

  for (const Row& row : rows) {
    FakeClock clock;
    LinkStats stats;
    // A new TraceFile for each path, so a pause begun by one row cannot hide the attempts of the
    // next.
    auto file = std::make_shared<TraceFile>(MakeStdioTraceOutput(row.path.string()),
                                            std::uint64_t{kTraceMaxKBMin} * 1024, clock);
    {
      TraceFileSink sink(file, "QZ34M", "dev1", &stats, clock);
      ExchangeEvent e;
      e.device = "dev1";
      e.request = kRequest;
      for (int i = 0; i < 3; ++i) {
        // Moving on by the whole pause makes each round try the path again. The second call of a
        // round falls within the pause and covers the skipped case.
        clock.advanceUs(TraceFile::kRetryUs);
        EXPECT_NO_THROW(sink.exchange(e)) << row.what;
        EXPECT_NO_THROW(sink.runStarted(clock.wallMs(), "dev1", "DevNumber=1")) << row.what;
      }
    }
    // Lets go of the file before the folder is looked at, so that closing it is covered by the
    // checks as well.
    file.reset();
    // Neither the missing folder nor a rotated ".1" file may have appeared.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"folder", "readonly.log"})) << row.what;
    EXPECT_TRUE(fs::is_empty(dir.path() / "folder")) << row.what;
  }
  if (readOnlyHolds) {
    EXPECT_EQ(ReadAll(dir.path() / "readonly.log"), "kept\n");
  }
}

// Devices on their own threads, each with its own sink, one file: every line
// arrives whole, none is lost.
TEST(TraceFileWrites, DevicesOnSeveralThreadsWriteWholeLines) {
  TempDir dir;
  const fs::path path = dir.path() / "trace.log";
  // With the largest limit the 8000 lines stay far below rotation, so all of them can be counted
  // in one file.
  auto file = std::make_shared<TraceFile>(MakeStdioTraceOutput(path.string()),
                                          std::uint64_t{kTraceMaxKBMax} * 1024);
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The file is shared by reference and outlives the threads, which are joined below; t is
    // copied because the loop changes it while they run.
    threads.emplace_back([&file, t] {
      const std::string label = "dev" + std::to_string(t);
      TraceFileSink sink(file, "QZ34M", label, nullptr);
      // Each device has its own letter and length, from 100 times a to 250 times d, so a line
      // mixed from two threads would not match.
      const std::string error(static_cast<std::size_t>(100 + 50 * t), static_cast<char>('a' + t));
      ExchangeEvent e;
      e.device = label;
      e.request = kRequest;
      e.reply = kReply;
      e.error = error;
      for (int i = 0; i < kLines; ++i) {
        // The try number serves as a sequence number, which the check below follows for each
        // device.
        e.tryNumber = i;
        sink.exchange(e);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Drops the last owner, the sinks having ended with their threads, so the file is closed before
  // it is read.
  file.reset();

  // Must match a whole line, from the time to the closing bracket. The groups are the device, the
  // try number and the error text.
  const std::regex whole(
      R"re(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z QZ34M dev(\d) exchange addr=0 try=(\d+) ok )re"
      R"re(result=0 error="([a-d]+)" dur_us=0 tx=\[81 81 52 0B 00 00 53 0B\] )re"
      R"re(rx=\[64 00 96 00 00 00 01 00 FC 00\])re");
  // Counters start at 0 on first use. Lines of different devices may interleave in any way, but
  // each device's own numbers must run 0, 1, 2 and so on.
  std::map<int, int> nextTry;
  int lines = 0;
  for (const std::string& line : Lines(ReadAll(path))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(m[3].str(),
              std::string(static_cast<std::size_t>(100 + 50 * t), static_cast<char>('a' + t)));
    EXPECT_EQ(std::stoi(m[2]), nextTry[t]++);  // each device's lines in its own order
    ++lines;
  }
  // Together with the sequence check this shows that none of the 4 * 2000 lines is missing or
  // doubled.
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace qz
