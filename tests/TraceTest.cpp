// Exchange events and statistics: every outcome a parent can produce, as the
// trace reports it and as the statistics count it.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "LinkTestSupport.h"
#include "frame/Format.h"
#include "sim/SimHost.h"
#include "link/Devbas.h"
#include "qz34m/Qz34mDevObj.h"

namespace qz::devbas {
namespace {

using sim::ExchangeFault;
using sim::Line;
using sim::SimHost;

// A clock that moves only when told: each reading of the monotonic clock
// advances it by `stepUs`.
class StepClock final : public Clock {
 public:
  // Two readings taken one after the other lie exactly `stepUs` apart, which is how the tests can
  // demand an exact duration: with a step of 250, an exchange read once before and once after
  // lasts 250 µs.
  explicit StepClock(std::int64_t stepUs) : stepUs_(stepUs) {}
  // Reading the wall time does not move the clock. It is a fixed base plus the microseconds so far
  // cut to whole milliseconds, so three monotonic readings of 250 µs leave it unchanged and the
  // fourth adds 1.
  [[nodiscard]] std::int64_t wallMs() const override { return 1'700'000'000'000 + nowUs_ / 1000; }
  [[nodiscard]] std::int64_t monotonicUs() const override {
    nowUs_ += stepUs_;
    return nowUs_;
  }
  std::int64_t stepUs_;

 private:
  // Mutable because the clock's readings are const members, yet each monotonic one has to advance
  // the time.
  mutable std::int64_t nowUs_ = 0;
};

// Holds an exchange event in containers of its own, so a test can examine it after the exchange
// has returned, however long the data behind the event lasts.
struct Recorded {
  std::int32_t address;
  int tryNumber;
  std::vector<std::uint8_t> request, reply;
  Outcome outcome;
  std::int32_t hostResult;
  std::optional<std::int32_t> claimed;
  std::string error;
  std::int64_t durationUs;
  std::string device;
};

class RecordingSink final : public TraceSink {
 public:
  void exchange(const ExchangeEvent& e) override {
    // The values are matched to the fields of Recorded by position. The address and the try number
    // are both plain integers, so exchanging them would still compile.
    events.push_back({e.address,
                      e.tryNumber,
                      {e.request.begin(), e.request.end()},
                      {e.reply.begin(), e.reply.end()},
                      e.outcome,
                      e.hostResult,
                      e.claimedAddress,
                      std::string(e.error),
                      e.durationUs,
                      std::string(e.device)});
  }
  void stepFailed(const StepEvent& e) override {
    // Joined as "member: step: error"; the device test matches the beginning of this text, so the
    // order and the separators matter.
    steps.push_back(std::string(e.member) + ": " + std::string(e.step) + ": " +
                    std::string(e.error));
  }
  void runStarted(std::int64_t /*timeMs*/, std::string_view device,
                  std::string_view settings) override {
    runs.push_back(std::string(device) + " " + std::string(settings));
  }
  std::vector<Recorded> events;
  std::vector<std::string> steps;
  std::vector<std::string> runs;
};

TEST(LinkTrace, EveryOutcomeIsReportedAndCountedAlike) {
  // The frame is made for address 1 and code 11 in every row, so one expected request serves them
  // all, including the row whose link is set to address 3.
  const std::vector<std::uint8_t> request{0x81, 0x81, 0x52, 0x0B, 0x00, 0x00, 0x53, 0x0B};
  const struct {
    const char* what;
    // Handed to the simulated parent as its queue of coming faults, one used per exchange; an
    // empty queue gives a normal reply.
    std::deque<ExchangeFault> faults;
    bool parent;
    // The address the link expects the reply from. The frame itself stays addressed to 1, so a 3
    // here turns a correct reply into a BadReply.
    std::int32_t linkAddress;
    Outcome outcome;
    // Stays 0 where the parent gave no result at all, as when it is missing or raises.
    std::int32_t hostResult;
    // Checked apart from the host result: the replaced buffer has 5 bytes although the host still
    // answers 10.
    std::size_t replyBytes;
    // The address a rejected reply appears to come from, expected for BadReply rows alone. A
    // checksum one too high for address 1 reads as address 2; a correct reply from 1 reads as 1
    // when 3 was expected.
    std::optional<std::int32_t> claimed;
    // Searched for as a part of the error text. An empty string is found in any text, so such rows
    // make no demand on the error.
    const char* errorPart;
  } rows[] = {
      {"good reply", {}, true, 1, Outcome::Ok, 10, 10, {}, ""},
      {"no parent device", {}, false, 1, Outcome::NoParent, 0, 0, {}, "no parent device"},
      {"member missing",
       {ExchangeFault::MemberMissing},
       true,
       1,
       Outcome::NoParent,
       0,
       0,
       {},
       "does not support"},
      {"host raises", {ExchangeFault::Raise}, true, 1, Outcome::NoParent, 0, 0, {}, "port error"},
      {"result 9", {ExchangeFault::Result9}, true, 1, Outcome::HostResult, 9, 9, {}, ""},
      {"result 11", {ExchangeFault::Result11}, true, 1, Outcome::HostResult, 11, 11, {}, ""},
      {"checksum off by one",
       {ExchangeFault::WrongChecksum},
       true,
       1,
       Outcome::BadReply,
       10,
       10,
       2,
       ""},
      {"a reply made for address 1, expected from 3",
       {},
       true,
       3,
       Outcome::BadReply,
       10,
       10,
       1,
       ""},
      {"buffer replaced by 5 bytes",
       {ExchangeFault::ShortBuffer},
       true,
       1,
       Outcome::ShortBuffer,
       10,
       5,
       {},
       ""},
  };
  // Each row gets its own host, link and sink, so the statistics must show exactly one exchange
  // and nothing carried over.
  for (const auto& row : rows) {
    SimHost host = SimHost::Make(Line::Serial, {sim::Model::Qz34m, 1, 1, 1});
    host.parent->upcoming = row.faults;
    StepClock clock(250);
    RecordingSink sink;
    Link link(LinkVariant::Serial);
    if (row.parent) link.parentSlot() = ObjectRef(host.parent);
    link.setAddress(row.linkAddress);
    // The link is given pointers to the sink and the clock; both are declared before it and so are
    // destroyed after it.
    link.trace() = {&sink, "oven1", {}, &clock};

    const Exchange x = link.SendRecvFrame(MakeReadFrame(1, 11));
    EXPECT_EQ(x.outcome, row.outcome) << row.what;
    ASSERT_EQ(sink.events.size(), 1U) << row.what;
    const Recorded& e = sink.events.front();
    EXPECT_EQ(e.device, "oven1") << row.what;
    EXPECT_EQ(e.address, row.linkAddress) << row.what;
    EXPECT_EQ(e.tryNumber, 1) << row.what;
    EXPECT_EQ(e.request, request) << row.what;
    EXPECT_EQ(e.outcome, row.outcome) << row.what;
    EXPECT_EQ(e.hostResult, row.hostResult) << row.what;
    EXPECT_EQ(e.reply.size(), row.replyBytes) << row.what;
    EXPECT_EQ(e.claimed, row.claimed) << row.what;
    EXPECT_NE(e.error.find(row.errorPart), std::string::npos) << row.what << ": " << e.error;
    // The duration is one clock step even without a parent device, so a failure is timed just like
    // a success.
    EXPECT_EQ(e.durationUs, 250) << row.what;

    // The statistics agree with the event.
    const LinkStats& s = link.stats();
    EXPECT_EQ(s.exchanges, 1U) << row.what;
    const bool ok = row.outcome == Outcome::Ok;
    EXPECT_EQ(s.successes, ok ? 1U : 0U) << row.what;
    EXPECT_EQ(s.failuresOf(row.outcome), ok ? 0U : 1U) << row.what;
    EXPECT_EQ(s.failed(), ok ? 0U : 1U) << row.what;
    EXPECT_EQ(s.consecutiveFailures, ok ? 0U : 1U) << row.what;
    // A negative time stands for "no success yet", so the sign alone tells whether the single
    // exchange succeeded.
    EXPECT_EQ(s.lastSuccessUs >= 0, ok) << row.what;
    // Failed exchanges enter the latency histogram too.
    EXPECT_EQ(s.latency.count(), 1U) << row.what;
    EXPECT_EQ(s.latency.max(), 250) << row.what;
  }
}

TEST(LinkTrace, RetriesRunsOfFailuresAndTheLastSuccess) {
  SimHost host = SimHost::Make(Line::Serial, {sim::Model::Qz34m, 1, 1, 1});
  StepClock clock(1000);
  RecordingSink sink;
  Link link(LinkVariant::Serial);
  link.parentSlot() = ObjectRef(host.parent);
  link.setAddress(1);
  link.trace() = {&sink, "oven1", {}, &clock};
  const RequestFrame frame = MakeReadFrame(1, 11);

  // The raise is used up by the first try and the short result by the second. The argument 2 is
  // the total number of tries, so this call adds two exchanges but one retry.
  host.parent->upcoming = {ExchangeFault::Raise, ExchangeFault::Result9};
  EXPECT_FALSE(link.SendRecvFrame(frame, 2).ok());
  EXPECT_EQ(link.stats().consecutiveFailures, 2U);
  EXPECT_EQ(link.stats().retries, 1U);
  host.parent->upcoming = {ExchangeFault::WrongChecksum};
  // The bad checksum spoils the first try; the queue is then empty and the second succeeds, which
  // resets the run of failures from 3 to 0.
  EXPECT_TRUE(link.SendRecvFrame(frame, 2).ok());

  const LinkStats& s = link.stats();
  EXPECT_EQ(s.exchanges, 4U);
  EXPECT_EQ(s.successes, 1U);
  EXPECT_EQ(s.retries, 2U);
  EXPECT_EQ(s.consecutiveFailures, 0U);
  EXPECT_EQ(s.failuresOf(Outcome::NoParent), 1U);
  EXPECT_EQ(s.failuresOf(Outcome::HostResult), 1U);
  EXPECT_EQ(s.failuresOf(Outcome::BadReply), 1U);
  ASSERT_EQ(sink.events.size(), 4U);
  // Numbering starts again at 1 with each call of SendRecvFrame.
  const int tries[] = {1, 2, 1, 2};
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(sink.events[k].tryNumber, tries[k]) << k;
  // Each try carries its own error text: the raise of the first try is not
  // repeated on the second (a short result) nor on a later success.
  EXPECT_FALSE(sink.events[0].error.empty());
  for (std::size_t k = 1; k < 4; ++k) EXPECT_EQ(sink.events[k].error, "") << k;
  // The last success is as recent as the last exchange: within its duration.
  const std::int64_t sinceMs = clock.wallMs() - s.lastSuccessWallMs(clock);
  EXPECT_GE(sinceMs, 0);
  // Each monotonic reading moves this clock by 1 ms, so the bound allows for a few readings.
  EXPECT_LE(sinceMs, 3);
}

TEST(LinkTrace, NoSinkMeansNoEventButTheSameStatistics) {
  SimHost host = SimHost::Make(Line::Serial, {sim::Model::Qz34m, 1, 1, 1});
  Link link(LinkVariant::Serial);
  link.parentSlot() = ObjectRef(host.parent);
  link.setAddress(1);
  host.parent->upcoming = {ExchangeFault::Result11};
  EXPECT_FALSE(link.SendRecvFrame(MakeReadFrame(1, 11)).ok());
  EXPECT_TRUE(link.SendRecvFrame(MakeReadFrame(1, 11)).ok());
  EXPECT_EQ(link.stats().exchanges, 2U);
  EXPECT_EQ(link.stats().failuresOf(Outcome::HostResult), 1U);
}

TEST(LatencyHistogram, QuantilesWithinABucketOfTheTruth) {
  LatencyHistogram h;
  // An empty histogram answers 0 and does not fail.
  EXPECT_EQ(h.quantile(0.5), 0);
  for (std::int64_t us = 1; us <= 1000; ++us) h.record(us * 100);  // 100 µs .. 100 ms
  EXPECT_EQ(h.count(), 1000U);
  EXPECT_EQ(h.min(), 100);
  EXPECT_EQ(h.max(), 100'000);
  const struct {
    double q;
    double truth;
  } rows[] = {{0.5, 50'000}, {0.95, 95'000}, {0.99, 99'000}, {0.01, 1'000}};
  for (const auto& row : rows) {
    const auto got = static_cast<double>(h.quantile(row.q));
    // The samples are evenly spaced, so the true quantile is q times 100,000 µs: 0.95 gives
    // 95,000, with 11,875 allowed either way.
    EXPECT_NEAR(got, row.truth, row.truth / 8) << row.q;  // a bucket is at most 1/8 wide
  }
  h.record(-5);  // a clock that stepped back counts as 0
  EXPECT_EQ(h.min(), 0);
  h.record(std::int64_t{1} << 50);  // beyond the last bucket: kept in it, max exact
  EXPECT_EQ(h.max(), std::int64_t{1} << 50);
  // The top quantile must be the exact maximum, not the edge of a bucket.
  EXPECT_EQ(h.quantile(1.0), std::int64_t{1} << 50);
}

// A device reports its exchanges under its label, its run start with its
// settings, and the steps it skipped while the host's channel array was too
// short.
TEST(DeviceTrace, ExchangesRunStartAndSkippedStores) {
  SimHost host = SimHost::Make(Line::Serial, {sim::Model::Qz34m, 1, 2, 1});
  qz34m::Qz34mDevObj device;
  RecordingSink sink;
  device.setTrace(&sink, "oven1");
  std::vector<Value> none{host.savObj};
  device.invoke("InitNewDev", CallKind::Method, none);
  std::vector<Value> loops{Value(std::int32_t{2})};
  // Set before InitDevRun, because the run start reports the settings as they are then.
  device.invoke("设置回路", CallKind::PropertyPut, loops);
  std::vector<Value> run{host.savObj, host.datObj};
  device.invoke("InitDevRun", CallKind::Method, run);
  ASSERT_EQ(sink.runs.size(), 1U);
  EXPECT_EQ(sink.runs[0], "oven1 DevNumber=1 loops=2 Setpoint=0 InputRange=0");

  std::vector<Value> cycle{Value(), MakeArray(20), Value()};
  device.invoke("CollectDevDat", CallKind::Method, cycle);
  ASSERT_EQ(sink.events.size(), 2U);  // loops 1 and 2, code 11
  EXPECT_EQ(sink.events[1].address, 2);
  EXPECT_EQ(sink.events[1].device, "oven1");
  // Code 11 goes to channels 25 and 26, beyond the 20 the array holds; the
  // input specs are read from 25..30.
  ASSERT_FALSE(sink.steps.empty());
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and leaves the host's error text open.
  EXPECT_EQ(sink.steps.front().rfind("CollectDevDat: store channel 25: ", 0), 0U)
      << sink.steps.front();
  EXPECT_NE(std::find_if(sink.steps.begin(), sink.steps.end(),
                         [](const std::string& s) {
                           return s.rfind("CollectDevDat: read input spec channel 30: ", 0) == 0;
                         }),
            sink.steps.end());

  // Detached: nothing more arrives.
  device.setTrace(nullptr, {});
  device.invoke("CollectDevDat", CallKind::Method, cycle);
  EXPECT_EQ(sink.events.size(), 2U);
}

// Bytes as the traces, the simulator and the frames' own text show them.
TEST(Format, BytesAsUpperCaseHexPairs) {
  const std::vector<std::uint8_t> bytes{0x81, 0x0B, 0x00, 0xFF};
  EXPECT_EQ(Hex(bytes), "810B00FF");
  EXPECT_EQ(Hex(bytes, " "), "81 0B 00 FF");
  EXPECT_EQ(Hex({}, " "), "");
  // The length is given explicitly, so the test does not rely on a terminating zero after the two
  // digits.
  EXPECT_EQ(std::string(HexPair(0xAB).data(), 2), "AB");
  EXPECT_EQ(std::string(HexPair(0xAB, HexCase::Lower).data(), 2), "ab");
  // One millisecond before the epoch belongs to the end of the previous day; a plain remainder
  // would be negative.
  EXPECT_EQ(UtcTimeOfDay(-1), "23:59:59.999");
  EXPECT_EQ(IsoTime(1'797'460'639'123), "2026-12-16T22:37:19.123Z");
}

}  // namespace
}  // namespace qz::devbas
