// The plant conventions beside our JSON: the formats and their tables in the
// plant description, Home Assistant's object ids, and the Sparkplug B node's
// sessions and historical records, its messages read back with the schema.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/gateway/config/Channels.h"
#include "host/gateway/config/Config.h"
#include "host/gateway/config/PlantConventions.h"
#include "host/gateway/formats/sparkplug/Sparkplug.h"
#include "host/gateway/formats/sparkplug/SparkplugPayload.h"
#include "host/gateway/poll/Command.h"
#include "sparkplug_b.pb.h"

namespace qz::gateway {
namespace {

std::string Plant(const std::string& broker, const std::string& tables) {
  return "[broker]\ntopic_prefix = \"qz/p\"\n" + broker + "\n" + tables +
         "\n[[line]]\nname = \"l\"\nsim = true\n[[line.device]]\nname = \"oven\"\n"
         "kind = \"qz34m\"\n";
}

TEST(GatewayFormats, ChosenWithTheirTables) {
  const ConfigResult plain = ParseConfig(Plant("", ""), "p.toml");
  ASSERT_TRUE(plain.config) << plain.errors.front();
  EXPECT_TRUE(plain.config->broker.formats.json);
  EXPECT_FALSE(plain.config->broker.formats.sparkplug ||
               plain.config->broker.formats.homeassistant);

  const ConfigResult all = ParseConfig(
      Plant(
          "formats = [\"sparkplug\", \"json\", \"homeassistant\"]",
          "[sparkplug]\ngroup_id = \"plant\"\nedge_node_id = \"gw1\"\nprimary_host_id = \"scada\"\n"
          "[homeassistant]\ndiscovery_prefix = \"ha/discovery\"\n") +
          "deadband = 0.5\n",
      "p.toml");
  ASSERT_TRUE(all.config) << all.errors.front();
  const GatewayConfig& c = *all.config;
  EXPECT_TRUE(c.broker.formats.json && c.broker.formats.sparkplug &&
              c.broker.formats.homeassistant);
  EXPECT_EQ(c.sparkplug.groupId, "plant");
  EXPECT_EQ(c.sparkplug.edgeNodeId, "gw1");
  EXPECT_EQ(c.sparkplug.primaryHostId, "scada");
  EXPECT_EQ(c.homeassistant.discoveryPrefix, "ha/discovery");
  EXPECT_EQ(c.lines[0].devices[0].deadband, 0.5);
  const std::string plan = PlanText(c);
  for (const char* topic :
       {"spBv1.0/plant/NDEATH/gw1 (last will", "spBv1.0/plant/DCMD/gw1/oven", "(deadband 0.5)",
        "spBv1.0/STATE/scada", "ha/discovery/device/qzhost-qz-p/oven/config", "qz/p/oven/data",
        "formats: json, sparkplug, homeassistant"}) {
    EXPECT_NE(plan.find(topic), std::string::npos) << topic << "\n" << plan;
  }
  // The gateway's state is no last will once NDEATH is.
  EXPECT_EQ(plan.find("last will offline"), std::string::npos) << plan;
}

TEST(GatewayFormats, FaultsNamePlaceAndCause) {
  const std::string sparkplug = "[sparkplug]\ngroup_id = \"g\"\nedge_node_id = \"n\"\n";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {Plant("formats = []", ""), "p.toml:3:11: 'formats' must be a list of one or more"},
      {Plant("formats = \"json\"", ""), "p.toml:3:11: 'formats' must be a list"},
      {Plant("formats = [\"xml\"]", ""), "p.toml:3:12: a format is one of"},
      {Plant("formats = [\"json\", \"json\"]", ""), "p.toml:3:20: format \"json\" is listed twice"},
      {Plant("formats = [\"homeassistant\"]", ""), "p.toml:3:11: \"homeassistant\" announces"},
      {Plant("formats = [\"sparkplug\"]", ""), "p.toml:1:1: format \"sparkplug\" needs a"},
      {Plant("", sparkplug), "p.toml:4:1: [sparkplug] is set but [broker] 'formats' does not"},
      {Plant("formats = [\"sparkplug\"]", "[sparkplug]\ngroup_id = \"g\"\n"),
       "p.toml:4:1: [sparkplug] needs 'edge_node_id'"},
      {Plant("formats = [\"sparkplug\"]", sparkplug + "primary_host_id = \"a/b\"\n"),
       "p.toml:7:19: 'primary_host_id' must not be empty or hold"},
      {Plant("formats = [\"sparkplug\"]", "[sparkplug]\ngroup_id = \"g+\"\nedge_node_id = \"n\"\n"),
       "p.toml:5:12: 'group_id'"},
      {Plant("formats = [\"sparkplug\"]", sparkplug + "group = \"x\"\n"),
       "p.toml:7:1: unknown key 'group' in [sparkplug]"},
      {Plant("formats = [\"json\", \"homeassistant\"]",
             "[homeassistant]\ndiscovery_prefix = \"#\"\n"),
       "p.toml:5:20: 'discovery_prefix'"},
      {Plant("", "") + "deadband = -1\n", "p.toml:11:12: 'deadband' must be a number of 0 or more"},
      {Plant("", "") + "deadband = \"big\"\n", "p.toml:11:12: 'deadband'"},
  };
  for (const Case& c : cases) {
    const ConfigResult r = ParseConfig(c.text, "p.toml");
    EXPECT_FALSE(r.config) << c.error;
    ASSERT_FALSE(r.errors.empty()) << c.error;
    EXPECT_EQ(r.errors.front().substr(0, c.error.size()), c.error) << c.text;
  }
}

// The channels a device publishes, from its driver's own map: those in use
// for its loops, the plant's choice by the driver's name or a tag, the tags
// with the driver's name kept as the description, and the units.
TEST(GatewayChannels, OnlyThoseInUseChosenAndTaggedWithTheirUnits) {
  const std::string oneLoop = Plant("", "") + "loops = 1\n";
  const ConfigResult all = ParseConfig(oneLoop, "p.toml");
  ASSERT_TRUE(all.config) << all.errors.front();
  const DeviceSpec& plain = all.config->lines[0].devices[0];
  const std::vector<runner::Channel> every = PublishedChannels(plain, ChannelMapOf(plain.config));
  // The status, ten blocks of loop 1, the five instrument-wide parameters.
  ASSERT_EQ(every.size(), 16u);
  for (const runner::Channel& c : every) {
    EXPECT_EQ(c.name.find("未使用"), std::string::npos) << c.name;
    const bool temperature = c.index == 1 || c.index == 7 || c.index == 13 || c.index == 19 ||
                             c.index == 37 || c.index == 43;
    EXPECT_EQ(c.unit, temperature ? "°C" : "") << c.name;
  }

  const ConfigResult chosen =
      ParseConfig(oneLoop +
                      "channels = [\"pv1\", \"H.AL(1)\", \"Addr\"]\n"
                      "tags = { \"回路1PV值\" = \"pv1\" }\ntemperature_unit = \"°F\"\n",
                  "p.toml");
  ASSERT_TRUE(chosen.config) << chosen.errors.front();
  const DeviceSpec& d = chosen.config->lines[0].devices[0];
  const std::vector<runner::Channel> some = PublishedChannels(d, ChannelMapOf(d.config));
  ASSERT_EQ(some.size(), 3u);
  EXPECT_EQ(some[0].name, "pv1");
  EXPECT_EQ(some[0].description, "回路1PV值");
  EXPECT_EQ(some[0].index, 1u);
  EXPECT_EQ(some[0].unit, "°F");
  EXPECT_EQ(some[1].name, "H.AL(1)");
  EXPECT_EQ(some[1].index, 7u);
  EXPECT_EQ(some[1].unit, "°F");
  EXPECT_EQ(some[2].name, "Addr");
  EXPECT_EQ(some[2].index, 63u);
  EXPECT_EQ(some[2].unit, "");

  struct Case {
    std::string text;
    std::string error;
  };
  const Case faults[] = {
      {oneLoop + "channels = [\"回路2PV值\"]\n",
       "'channels': '回路2PV值' is not a channel of this QZ34M polling 1 loop; did you mean "
       "'回路1PV值'?"},
      {oneLoop + "channels = []\n", "'channels' must be a list of channel names"},
      {oneLoop + "channels = [\"Addr\", \"Addr\"]\n", "'channels': 'Addr' is chosen twice"},
      {oneLoop + "tags = { \"回路1PV值\" = \"1pv\" }\n",
       "'1pv' for '回路1PV值' is not a plain tag"},
      {oneLoop + "tags = { \"回路1PV值\" = \"a\", \"Addr\" = \"a\" }\n",
       "'tags': 'a' names two channels"},
      {oneLoop + "tags = { \"回路1PV值\" = \"Addr\" }\n",
       "'tags': 'Addr' is another channel's own name"},
      {oneLoop + "tags = { \"回路3PV值\" = \"pv3\" }\n",
       "'tags': the key '回路3PV值' is not a channel of this QZ34M"},
      {oneLoop + "temperature_unit = \"\"\n", "'temperature_unit' must be a short unit"},
  };
  for (const Case& c : faults) {
    const ConfigResult r = ParseConfig(c.text, "p.toml");
    EXPECT_FALSE(r.config) << c.error;
    ASSERT_FALSE(r.errors.empty()) << c.error;
    EXPECT_NE(r.errors.front().find(c.error), std::string::npos) << r.errors.front();
  }
}

TEST(GatewayFormats, DiscoveryIdsAreHomeAssistantsAndNeverMeet) {
  const std::pair<const char*, const char*> cases[] = {
      {"oven1", "oven1"},
      {"Oven-1", "Oven-1"},
      {"a_b", "a__b"},
      {"a b", "a_20b"},
      {"a_20b", "a__20b"},
      {"炉", "_e7_82_89"},
      {"qzhost-qz/p", "qzhost-qz_2fp"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(DiscoveryId(name), id) << name;
}

// The node's messages, read back with the schema.
class Capture final : public Outbox {
 public:
  void data(const std::string& /*topic*/, std::string /*payload*/) override {}
  void state(const std::string& /*topic*/, std::string /*payload*/) override {}
  void transient(const std::string& /*topic*/, std::string /*payload*/) override {}
  void session(const std::string& topic, std::string payload, int /*qos*/) override {
    qz::sparkplug::Payload p;
    EXPECT_TRUE(p.ParseFromString(payload)) << topic;
    sent.emplace_back(topic, p);
  }
  std::vector<std::pair<std::string, qz::sparkplug::Payload>> sent;
};

struct NodeFixture {
  GatewayConfig config;
  DeviceSpec oven;
  std::ostringstream logText;
  Log log{logText};
  Capture out;
  std::vector<runner::Channel> channels{{1, "status"}, {2, "PV"}};

  NodeFixture() {
    config.sparkplug = {"plant", "gw1", ""};
    oven.name = "oven";
    LineSpec line;
    line.devices.push_back(oven);
    config.lines.push_back(line);
  }
  static runner::Cycle Cycle(std::int64_t number, double pv) {
    runner::Cycle c;
    c.number = number;
    c.values = {Value(std::int16_t{0}), Value(pv)};
    return c;
  }
};

std::int64_t BdSeq(const qz::sparkplug::Payload& p) {
  for (const auto& m : p.metrics()) {
    if (m.name() == "bdSeq") return static_cast<std::int64_t>(m.long_value());
  }
  return -1;
}

// Every connection registers a will with the next bdSeq; the NBIRTH of that
// connection carries it, seq starts at 0 again, and the devices known are
// born anew after it.
TEST(SparkplugNode, EachConnectionItsBdSeqAndItsBirths) {
  NodeFixture f;
  SparkplugNode node(f.config, f.out, f.log);
  for (std::int64_t connection = 0; connection < 3; ++connection) {
    qz::sparkplug::Payload will;
    const SparkplugNode::Death death = node.nextWill();
    ASSERT_TRUE(will.ParseFromString(death.payload));
    EXPECT_EQ(death.topic, "spBv1.0/plant/NDEATH/gw1");
    EXPECT_EQ(BdSeq(will), connection);
    EXPECT_FALSE(will.has_seq());
    f.out.sent.clear();
    node.session(true);
    if (connection == 0) {
      node.channels(f.oven, f.channels);
      node.record(RecordView{f.oven, f.channels, NodeFixture::Cycle(1, 20), 1000});
    }
    ASSERT_EQ(f.out.sent.size(), 2U);
    EXPECT_EQ(f.out.sent[0].first, "spBv1.0/plant/NBIRTH/gw1");
    EXPECT_EQ(f.out.sent[0].second.seq(), 0U);
    EXPECT_EQ(BdSeq(f.out.sent[0].second), connection);
    EXPECT_EQ(f.out.sent[1].first, "spBv1.0/plant/DBIRTH/gw1/oven");
    EXPECT_EQ(f.out.sent[1].second.seq(), 1U);
    node.session(false);
    node.record(RecordView{f.oven, f.channels, NodeFixture::Cycle(2, 21), 2000});
  }
  EXPECT_EQ(f.out.sent.size(), 2U) << "nothing is published between sessions";
}

// A record the store held while the broker was away: every metric flagged
// historical with the record's own time, named as well as aliased, and the
// device's current values left as they were (no DDATA for them afterwards).
TEST(SparkplugNode, HistoricalRecordsAreFlaggedAndLeaveTheCurrentValues) {
  NodeFixture f;
  SparkplugNode node(f.config, f.out, f.log);
  (void)node.nextWill();
  node.session(true);
  node.channels(f.oven, f.channels);
  node.record(RecordView{f.oven, f.channels, NodeFixture::Cycle(5, 20), 5000});
  ASSERT_EQ(f.out.sent.size(), 2U);
  f.out.sent.clear();

  RecordView old{f.oven, f.channels, NodeFixture::Cycle(3, 17.5), 3000};
  old.historical = true;
  node.record(old);
  ASSERT_EQ(f.out.sent.size(), 1U);
  const auto& [topic, p] = f.out.sent[0];
  EXPECT_EQ(topic, "spBv1.0/plant/DDATA/gw1/oven");
  EXPECT_EQ(p.seq(), 2U);
  ASSERT_EQ(p.metrics_size(), 5);  // two channels, cycle, status, quality
  for (const auto& m : p.metrics()) {
    EXPECT_TRUE(m.is_historical()) << m.name();
    EXPECT_EQ(m.timestamp(), 3000U) << m.name();
    EXPECT_FALSE(m.name().empty());
    EXPECT_TRUE(m.has_alias());
  }
  EXPECT_EQ(p.metrics(1).name(), "PV");
  EXPECT_EQ(p.metrics(1).double_value(), 17.5);
  EXPECT_EQ(p.metrics(2).name(), "Record/Cycle");
  EXPECT_EQ(p.metrics(2).long_value(), 3U);

  f.out.sent.clear();
  node.record(RecordView{f.oven, f.channels, NodeFixture::Cycle(5, 20), 6000});
  EXPECT_TRUE(f.out.sent.empty()) << "the current values are still those last reported";
  node.record(RecordView{f.oven, f.channels, NodeFixture::Cycle(6, 20), 7000});
  ASSERT_EQ(f.out.sent.size(), 1U);
  ASSERT_EQ(f.out.sent[0].second.metrics_size(), 1) << "only the cycle changed";
  EXPECT_FALSE(f.out.sent[0].second.metrics(0).has_name());
  EXPECT_FALSE(f.out.sent[0].second.metrics(0).is_historical());
}

// A metric's "Quality" property; -1 when it has none.
std::int64_t QualityOf(const qz::sparkplug::Payload::Metric& m) {
  for (int i = 0; i < m.properties().keys_size(); ++i) {
    if (m.properties().keys(i) == "Quality") {
      return static_cast<std::int32_t>(m.properties().values(i).int_value());
    }
  }
  return -1;
}

// Each channel's metric says how good its value is and when it was read: a
// birth carries every value's own quality and reading time, so a device
// that returns after an outage passes no held-over value off as fresh;
// data carries the quality when it changed or is not good, a stale value
// with the time it was read.
TEST(SparkplugNode, EachValueCarriesItsQualityAndItsReadingTime) {
  NodeFixture f;
  f.channels.push_back({2, "SP", 2});
  SparkplugNode node(f.config, f.out, f.log);
  (void)node.nextWill();
  node.session(true);
  node.channels(f.oven, f.channels);
  const auto record = [&](double pv, double sp, std::int64_t t,
                          std::vector<runner::ValueMark> marks) {
    runner::Cycle c = NodeFixture::Cycle(t / 1000, pv);
    c.values.push_back(sp > 0 ? Value(sp) : Value());
    RecordView r{f.oven, f.channels, c, t};
    r.marks = marks;
    f.out.sent.clear();
    node.record(r);
  };
  using runner::Quality;
  const auto birthOrData = [&]() -> const qz::sparkplug::Payload& {
    EXPECT_EQ(f.out.sent.size(), 1U);
    return f.out.sent.back().second;
  };
  record(20, 0, 1000, {{Quality::Good, 1000}, {Quality::Good, 1000}, {Quality::Bad, 0}});
  {
    const auto& birth = birthOrData();
    EXPECT_EQ(QualityOf(birth.metrics(1)), 192);
    EXPECT_EQ(birth.metrics(1).timestamp(), 1000U);
    EXPECT_EQ(QualityOf(birth.metrics(2)), 0) << "never read";
    EXPECT_TRUE(birth.metrics(2).is_null());
    EXPECT_EQ(QualityOf(birth.metrics(3)), -1) << "the record's own metrics have none";
  }
  record(21, 150, 2000, {{Quality::Good, 2000}, {Quality::Good, 2000}, {Quality::Good, 2000}});
  {
    const auto& data = birthOrData();
    ASSERT_EQ(data.metrics_size(), 3);  // PV, SP, the cycle
    EXPECT_EQ(QualityOf(data.metrics(0)), -1) << "good, as it was";
    EXPECT_EQ(QualityOf(data.metrics(1)), 192) << "good now, bad before";
    EXPECT_EQ(data.metrics(1).double_value(), 150);
  }
  record(21, 150, 3000, {{Quality::Good, 3000}, {Quality::Stale, 2000}, {Quality::Good, 2000}});
  {
    const auto& data = birthOrData();
    ASSERT_EQ(data.metrics_size(), 2);  // PV gone stale, the cycle
    EXPECT_EQ(QualityOf(data.metrics(0)), 500);
    EXPECT_EQ(data.metrics(0).timestamp(), 2000U) << "the time it was read";
  }
  node.state(f.oven, DeviceState::Offline, "silent");
  f.out.sent.clear();
  node.state(f.oven, DeviceState::Online, "");
  EXPECT_TRUE(f.out.sent.empty()) << "born by the record of the cycle that found it";
  record(22, 150, 9000, {{Quality::Good, 9000}, {Quality::Good, 9000}, {Quality::Stale, 2000}});
  {
    const auto& birth = birthOrData();
    EXPECT_EQ(f.out.sent.back().first, "spBv1.0/plant/DBIRTH/gw1/oven");
    EXPECT_EQ(birth.metrics(1).double_value(), 22);
    EXPECT_EQ(birth.metrics(1).timestamp(), 9000U);
    EXPECT_EQ(QualityOf(birth.metrics(1)), 192);
    EXPECT_EQ(birth.metrics(2).timestamp(), 2000U) << "held over: its own time, not the birth's";
    EXPECT_EQ(QualityOf(birth.metrics(2)), 500);
  }
}

// A DCMD that writes a channel's metric by its name or alias is a channel
// write under the device's policy; what is refused is answered with every
// "Command" metric, not only those that changed.
TEST(SparkplugNode, ChannelMetricsAreWrittenByNameUnderThePolicyAndAnsweredWhole) {
  NodeFixture f;
  f.channels.push_back({2, "SP", 2});
  f.config.lines[0].devices[0].commands = CommandPolicy::Read;
  SparkplugNode node(f.config, f.out, f.log);
  (void)node.nextWill();
  node.session(true);
  node.channels(f.oven, f.channels);
  node.record(RecordView{f.oven, f.channels, NodeFixture::Cycle(1, 20), 1000});
  const auto dcmd = [&](const std::string& name, double value) {
    qz::sparkplug::Payload p;
    auto& m = *p.add_metrics();
    m.set_name(name);
    m.set_datatype(10);
    m.set_double_value(value);
    f.out.sent.clear();
    node.command("spBv1.0/plant/DCMD/gw1/oven", p.SerializeAsString());
    EXPECT_EQ(f.out.sent.size(), 1U) << name;
    std::map<std::string, const qz::sparkplug::Payload::Metric*> answer;
    if (f.out.sent.empty()) return std::string();
    // By alias: the birth's order, channels then the device's own metrics.
    for (const auto& metric : f.out.sent.back().second.metrics()) {
      const std::uint64_t i = metric.alias() % 1024;
      if (i >= 3 + 9 && i <= 3 + 13) answer[std::to_string(i - 12)] = &metric;
    }
    EXPECT_EQ(answer.size(), 5U) << name << ": the whole answer";
    return answer.count("2") != 0 ? answer["2"]->string_value() : std::string();
  };
  EXPECT_NE(dcmd("SP", 150).find("refused DCMD of 'SP': refused: this device takes READ only"),
            std::string::npos);
  EXPECT_NE(dcmd("SP", 150).find("READ only"), std::string::npos) << "the same answer again, whole";
  f.config.lines[0].devices[0].commands = CommandPolicy::ReadWrite;
  f.oven.commands = CommandPolicy::ReadWrite;
  PlantChange change;
  change.changed = {"oven"};
  node.reload(f.config, change);
  EXPECT_NE(dcmd("SP", 1e6).find("'SP' takes a number from -1999 to 9999"), std::string::npos);
  EXPECT_NE(dcmd("Record/Cycle", 1).find("metric 'Record/Cycle' is not writable"),
            std::string::npos);
  EXPECT_NE(dcmd("SP", 150).find("no line of this gateway runs the device"), std::string::npos);
}

// Text that is not UTF-8 is refused where it enters, JSON and Sparkplug B
// alike; nothing of it is echoed, and the protobuf library writes nothing of
// its own to standard error.
TEST(GatewayText, NotUtf8IsRefusedAtTheBoundaryAndNeverEchoed) {
  const std::string tail = "\xff\xfe";
  const struct {
    const char* what;
    std::string name;
    std::string text;
    bool refused;
  } metrics[] = {
      {"a String ending in FF FE", "Command", "READ(103,A,B,C,D)" + tail, true},
      {"a name with a stray continuation byte",
       "Comm\x80"
       "and",
       "READ(103,A,B,C,D)", true},
      {"an overlong slash", "Command", "READ(103\xc0\xaf", true},
      {"a surrogate", "Command", "\xed\xa0\x80", true},
      {"UTF-8 text", "Command", "READ(103,温度,B,C,D)", false},
  };
  for (const auto& c : metrics) {
    qz::sparkplug::Payload wire;
    auto* m = wire.add_metrics();
    m->set_name(c.name);
    m->set_datatype(12);
    m->set_string_value(c.text);
    std::string bytes;
    ASSERT_TRUE(wire.SerializeToString(&bytes));
    testing::internal::CaptureStderr();
    const sparkplug::CommandPayload decoded = sparkplug::DecodeCommand(bytes);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
    EXPECT_EQ(!decoded.error.empty(), c.refused) << c.what;
    if (c.refused) {
      EXPECT_TRUE(decoded.metrics.empty()) << c.what;
      EXPECT_EQ(decoded.error.find('\xff'), std::string::npos) << c.what;
    }
  }
  const struct {
    std::string message;
    bool refused;
  } json[] = {
      {"{\"id\":\"1\",\"command\":\"READ(103,A,B,C,D)" + tail + "\"}", true},
      {"{\"id\":\"1" + tail + "\",\"command\":\"READ(103,A,B,C,D)\"}", true},
      {"{\"id\":\"1\",\"command\":\"READ(103,A,B,C,D)\",\"set\":{\"\xc3\":1}}", true},
      {"{\"id\":\"1\",\"command\":\"READ(103,温度,B,C,D)\"}", false},
  };
  for (const auto& c : json) {
    const CommandRequest r = ParseCommandMessage(c.message);
    EXPECT_EQ(!r.error.empty(), c.refused) << r.error;
    if (c.refused) {
      EXPECT_EQ(r.error.rfind("not UTF-8 text (byte ", 0), 0U) << r.error;
      EXPECT_TRUE(r.command.empty());
      EXPECT_TRUE(r.id.empty());
    }
  }
}

}  // namespace
}  // namespace qz::gateway
