// The gateway's outputs on a fixed plant, byte for byte: the JSON topics
// (records with their quality exceptions, states, statistics), Home Assistant
// discovery, the Sparkplug B node's births, data and deaths (clock times set
// to zero, everything else as sent), and the window's metrics text, plant
// JSON and status page. The expected text in outputs.golden was captured
// from the gateway as it stood; a change of any byte there is a change of
// what a plant's consumers read. QZ_GOLDEN_UPDATE=1 writes the file anew
// (then read its diff before committing it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "frame/Format.h"
#include "host/gateway/config/Config.h"
#include "host/gateway/formats/homeassistant/HomeAssistant.h"
#include "host/gateway/formats/json/JsonFormat.h"
#include "host/gateway/formats/sparkplug/Sparkplug.h"
#include "host/gateway/poll/Publisher.h"
#include "host/gateway/poll/Quality.h"
#include "host/gateway/window/Http.h"
#include "host/gateway/window/Metrics.h"
#include "host/gateway/window/StatusPage.h"
#include "sparkplug_b.pb.h"

#ifndef QZ_GATEWAY_TESTS_DIR
#error "QZ_GATEWAY_TESTS_DIR names this folder"
#endif

namespace qz::gateway {
namespace {

constexpr const char* kPlant = R"([broker]
topic_prefix = "qz/hall"
formats = ["json", "sparkplug", "homeassistant"]
[sparkplug]
group_id = "hall"
edge_node_id = "gw1"
[[line]]
name = "bus"
sim = true
[[line.device]]
name = "oven \"1\""
kind = "qz34m"
address = 1
loops = 1
[[line.device]]
name = "kiln"
kind = "qz46"
address = 3
)";

// Every message in the order given, one line each: its class, topic and
// payload (text escaped as the log escapes it; Sparkplug B payloads as hex,
// their timestamps set to zero first).
class Transcript final : public Outbox {
 public:
  void data(const std::string& topic, std::string payload) override { add("data", topic, payload); }
  void record(const std::string& topic, std::string payload, const std::string& device,
              std::uint64_t seq) override {
    add("record " + device + " " + std::to_string(seq), topic, payload);
  }
  void state(const std::string& topic, std::string payload) override {
    add("state", topic, payload);
  }
  void transient(const std::string& topic, std::string payload) override {
    add("transient", topic, payload);
  }
  void session(const std::string& topic, std::string payload, int qos) override {
    qz::sparkplug::Payload p;
    if (!p.ParseFromString(payload)) {
      add("session unreadable", topic, payload);
      return;
    }
    if (p.has_timestamp()) p.set_timestamp(0);
    for (auto& m : *p.mutable_metrics()) {
      if (m.has_timestamp()) m.set_timestamp(0);
    }
    std::string fixed;
    p.SerializeToString(&fixed);
    add("session qos " + std::to_string(qos), topic,
        HexText(reinterpret_cast<const std::uint8_t*>(fixed.data()), fixed.size()));
  }
  void clearRetained(const std::string& topic) override { add("clear", topic, ""); }

  std::ostringstream text;

 private:
  static std::string HexText(const std::uint8_t* bytes, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
      const auto pair = HexPair(bytes[i]);
      out.append(pair.data(), pair.size());
    }
    return out;
  }
  // A record's "time" is the clock's when it was made: the one field that
  // differs between two runs.
  void add(const std::string& kind, const std::string& topic, std::string payload) {
    static const std::regex kTime(R"("time":"[0-9T:.Z-]+")");
    payload = std::regex_replace(payload, kTime, R"("time":"<now>")");
    text << kind << " | " << topic << " | " << payload << "\n";
  }
};

runner::Cycle Cycle(std::int64_t number, std::int32_t code, std::int32_t status,
                    std::vector<Value> values) {
  runner::Cycle c;
  c.number = number;
  c.code = code;
  c.status = status;
  c.values = std::move(values);
  c.refreshed.assign(c.values.size(), number);
  return c;
}

std::string Outputs() {
  const ConfigResult parsed = ParseConfig(kPlant, "plant.toml");
  EXPECT_TRUE(parsed.config) << (parsed.errors.empty() ? "" : parsed.errors.front());
  if (!parsed.config) return {};
  const GatewayConfig& config = *parsed.config;
  const DeviceSpec& oven = config.lines[0].devices[0];
  const DeviceSpec& kiln = config.lines[0].devices[1];

  Transcript out;
  std::ostringstream logText;
  Log log(logText);
  JsonFormat json(config.broker.topicPrefix, out);
  SparkplugNode node(config, out, log);
  HomeAssistantDiscovery discovery(config, out, log);
  PublisherSet formats;
  formats.add(json);
  formats.add(node);
  formats.add(discovery);

  // As the line publishes them: each with its place in the driver's map,
  // what it is and its unit.
  using kinds::Quantity;
  const std::vector<runner::Channel> ovenChannels{
      {1, "状态", 0, "", Quantity::Status, ""},
      {2, "回路1PV值", 1, "", Quantity::Temperature, "°C"},
      {2, "loop1_sv", 2, "回路1SV值", Quantity::Temperature, "°C"},
      {1, "回路1报警", 3, "", Quantity::Alarm, ""}};
  const std::vector<runner::Channel> kilnChannels{{1, "状态", 0, "", Quantity::Status, ""},
                                                  {2, "PV", 1, "", Quantity::Temperature, "°F"},
                                                  {2, "SV", 5, "", Quantity::Plain, ""}};

  out.text << "# the node's will, then a session\n";
  const SparkplugNode::Death will = node.nextWill();
  out.session(will.topic, will.payload, 1);
  node.session(true);
  discovery.status("online");
  formats.channels(oven, ovenChannels);
  formats.channels(kiln, kilnChannels);

  out.text << "# records, good, then one held over, then an offline device's\n";
  ChannelQuality ovenQuality(ovenChannels.size());
  const runner::Cycle first =
      Cycle(1, 100, 0, {Value(std::int16_t{0}), Value(20.5), Value(150.0), Value(std::int16_t{0})});
  ovenQuality.note(first, 1'700'000'000'000);
  RecordView r1{oven, ovenChannels, first, 1'700'000'000'000};
  r1.seq = 41;
  std::vector<ValueMark> ovenMarks;
  ovenQuality.mark(ovenMarks, false);
  r1.marks = ovenMarks;
  formats.state(oven, DeviceState::Online, {});
  formats.record(r1);

  runner::Cycle second =
      Cycle(2, 101, 1, {Value(std::int16_t{1}), Value(20.5), Value(151.5), Value(std::int16_t{1})});
  second.refreshed = {2, 1, 1, 1};
  ovenQuality.note(second, 1'700'000'001'000);
  RecordView r2{oven, ovenChannels, second, 1'700'000'001'000};
  r2.seq = 42;
  std::vector<ValueMark> ovenMarks2;
  ovenQuality.mark(ovenMarks2, false);
  r2.marks = ovenMarks2;
  formats.record(r2);

  ChannelQuality kilnQuality(kilnChannels.size());
  const runner::Cycle k1 = Cycle(1, 0, 1, {Value(std::int16_t{1}), Value(0.0), Value(0.0)});
  formats.state(kiln, DeviceState::Offline, "3 failed cycles in a row, last: no reply");
  RecordView r3{kiln, kilnChannels, k1, 1'700'000'002'000};
  r3.seq = 7;
  std::vector<ValueMark> kilnMarks;
  kilnQuality.mark(kilnMarks, true);
  r3.marks = kilnMarks;
  formats.record(r3);

  out.text << "# a historical record, then statistics\n";
  RecordView old{oven, ovenChannels, first, 1'699'999'999'000};
  old.seq = 40;
  old.historical = true;
  formats.record(old);
  LinkStats ovenLink;
  ovenLink.exchanges = 10;
  ovenLink.successes = 9;
  formats.stats(oven, DeviceStatistics{&ovenLink, DeviceState::Online, 2, 0, 0, 1'700'000'001'000});

  out.text << "# the plant's stop\n";
  node.stop();

  out.text << "# the window\n";
  PlantView plant;
  plant.version = "1.2.3";
  plant.startedMs = 1'700'000'000'000;
  plant.topicPrefix = config.broker.topicPrefix;
  plant.broker.connected = true;
  plant.broker.published = 12;
  LineView line;
  line.name = "bus";
  line.kind = LineKind::Sim;
  line.open = true;
  line.opens = 1;
  line.exchangesPerSecond = 2.5;
  DeviceView o;
  o.name = oven.name;
  o.address = 1;
  o.loops = 1;
  o.intervalMs = 1000;
  o.channels = ovenChannels;
  o.state = DeviceState::Online;
  o.hasLink = true;
  o.link.exchanges = 10;
  o.link.successes = 9;
  o.link.failures[OutcomeIndex(ExchangeOutcome::BadReply)] = 1;
  o.latency.record(0.004);
  o.latency.record(0.12);
  o.cycles = 2;
  o.failedCycles = 1;
  o.lastCycleS = 0.25;
  o.record.emplace();
  o.record->seq = 42;
  o.record->timeMs = 1'700'000'001'000;
  o.record->cycle = second;
  o.record->marks = ovenMarks2;
  o.lastGoodMs = 1'700'000'000'000;
  ExchangeView e;
  e.timeMs = 1'700'000'001'000;
  e.tx = {0x81, 0x81, 0x52};
  e.rx = {0x10, 0x20};
  e.outcome = ExchangeOutcome::BadReply;
  e.durationUs = 4000;
  o.exchanges.push_back(e);
  DeviceView k;
  k.name = kiln.name;
  k.kind = runner::DeviceKind::Qz46;
  k.address = 3;
  k.state = DeviceState::Offline;
  k.cause = "3 failed cycles in a row, last: no reply";
  line.devices = {o, k};
  plant.lines.push_back(line);
  out.text << "metrics:\n" << MetricsText(plant);
  out.text << "plant:\n" << PlantJson(plant, 1'700'000'005'000).dump() << "\n";
  out.text << "status page bytes: " << StatusPageHtml().size() << "\n";
  out.text << StatusPageHtml() << "\n";
  return out.text.str();
}

TEST(GatewayOutputs, TheSameBytesOnAFixedPlant) {
  const std::string golden = std::string(QZ_GATEWAY_TESTS_DIR) + "/outputs.golden";
  const std::string now = Outputs();
  ASSERT_FALSE(now.empty());
  if (std::getenv("QZ_GOLDEN_UPDATE") != nullptr) {
    std::ofstream(golden, std::ios::binary) << now;
    GTEST_SKIP() << "wrote " << golden;
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << golden;
  std::ostringstream expected;
  expected << in.rdbuf();
  // Line by line, so that a failure shows the first line that differs.
  std::istringstream a(expected.str());
  std::istringstream b(now);
  std::string want;
  std::string got;
  int number = 0;
  while (true) {
    const bool moreWant = static_cast<bool>(std::getline(a, want));
    const bool moreGot = static_cast<bool>(std::getline(b, got));
    ++number;
    if (!moreWant && !moreGot) break;
    ASSERT_EQ(moreWant, moreGot) << "line " << number << ": one output is longer";
    ASSERT_EQ(want, got) << "line " << number;
  }
}

}  // namespace
}  // namespace qz::gateway
