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
#include "host/runner/Wire.h"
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
  // The streamed message is evaluated only when the assertion fails, so errors.front() is not
  // reached on the empty list of a good parse.
  ASSERT_TRUE(plain.config) << plain.errors.front();
  EXPECT_TRUE(plain.config->broker.formats.json);
  EXPECT_FALSE(plain.config->broker.formats.sparkplug ||
               plain.config->broker.formats.homeassistant);

  // The formats are listed here in another order than the plan prints them below, so the plan's
  // "json, sparkplug, homeassistant" does not follow the file.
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
  // The key was appended after Plant()'s text and so lands in the oven's table. 0.5 is exact in
  // binary, which makes plain equality sound.
  EXPECT_EQ(c.lines[0].devices[0].deadband, 0.5);
  const std::string plan = PlanText(c);
  // Each fragment ties a setting to what comes of it: plant and gw1 fill the spBv1.0 topics, scada
  // the STATE topic, and the prefix qz/p appears as qz-p within a single level of the discovery
  // topic.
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
    // Must stop the test here: front() on an empty list is undefined.
    ASSERT_FALSE(r.errors.empty()) << c.error;
    // Compares only as much of the message as the case gives, so a case can pin the place and the
    // start of the wording and leave the rest free.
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
  // Letters, digits and '-' stay; '_' is doubled, and other bytes become '_' and two lower-case
  // hex digits, so the three bytes of 炉 give _e7_82_89. Doubling is what keeps names apart: "a b"
  // becomes a_20b, while a device really named a_20b becomes a__20b. Changing the scheme would
  // change the ids of devices already announced.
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
  // The other three kinds of message are dropped, so counts of sent cover session() messages
  // alone.
  void data(const std::string& /*topic*/, std::string /*payload*/) override {}
  void state(const std::string& /*topic*/, std::string /*payload*/) override {}
  void transient(const std::string& /*topic*/, std::string /*payload*/) override {}
  void session(const std::string& topic, std::string payload, int /*qos*/) override {
    qz::sparkplug::Payload p;
    // A payload that does not parse fails the test but is still stored, which keeps the message
    // counts meaningful.
    EXPECT_TRUE(p.ParseFromString(payload)) << topic;
    sent.emplace_back(topic, p);
  }
  std::vector<std::pair<std::string, qz::sparkplug::Payload>> sent;
};

struct NodeFixture {
  GatewayConfig config;
  DeviceSpec oven;
  std::ostringstream logText;
  // Built from logText, which must therefore stay declared before it: members are initialised in
  // order of declaration.
  Log log{logText};
  Capture out;
  // The order matters: Cycle() fills its values by the same index, status first and PV second.
  std::vector<runner::Channel> channels{{1, "status"}, {2, "PV"}};

  NodeFixture() {
    config.sparkplug = {"plant", "gw1", ""};
    oven.name = "oven";
    LineSpec line;
    // The configuration gets a copy of the oven; the tests pass the fixture's own, which carries
    // the same name.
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
  // No connection has this number, so a payload lacking bdSeq fails the comparison instead of
  // passing as 0.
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
    // Has to come before session(true): the will is registered while connecting, and the NBIRTH
    // that follows must repeat its number so that a host can match a death to its birth.
    const SparkplugNode::Death death = node.nextWill();
    ASSERT_TRUE(will.ParseFromString(death.payload));
    EXPECT_EQ(death.topic, "spBv1.0/plant/NDEATH/gw1");
    EXPECT_EQ(BdSeq(will), connection);
    // The broker publishes the will at a moment the node cannot foresee, so it stands outside the
    // node's seq count.
    EXPECT_FALSE(will.has_seq());
    f.out.sent.clear();
    node.session(true);
    // The oven is introduced on the first connection only. On the second and third, session(true)
    // alone must produce both births from what the node remembers.
    if (connection == 0) {
      node.channels(f.oven, f.channels);
      node.record(RecordView{f.oven, f.channels, NodeFixture::Cycle(1, 20), 1000});
    }
    // Fatal, since the lines below index both messages.
    ASSERT_EQ(f.out.sent.size(), 2U);
    EXPECT_EQ(f.out.sent[0].first, "spBv1.0/plant/NBIRTH/gw1");
    EXPECT_EQ(f.out.sent[0].second.seq(), 0U);
    EXPECT_EQ(BdSeq(f.out.sent[0].second), connection);
    EXPECT_EQ(f.out.sent[1].first, "spBv1.0/plant/DBIRTH/gw1/oven");
    EXPECT_EQ(f.out.sent[1].second.seq(), 1U);
    node.session(false);
    node.record(RecordView{f.oven, f.channels, NodeFixture::Cycle(2, 21), 2000});
  }
  // The two messages are the births of the last connection; the record handed over after
  // session(false) added nothing to them.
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
  // Cycle 5 with PV 20 becomes the current state. The two births use seq 0 and 1, so the next
  // message must carry 2.
  node.record(RecordView{f.oven, f.channels, NodeFixture::Cycle(5, 20), 5000});
  ASSERT_EQ(f.out.sent.size(), 2U);
  f.out.sent.clear();

  // Older than the current state in number, value and time, so any of the three leaking into it
  // would show in the checks further down.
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
  // Same cycle and PV as the birth, only a later time. Had the historical record replaced the
  // current values, 17.5 to 20 and 3 to 5 would count as changes and be published.
  node.record(RecordView{f.oven, f.channels, NodeFixture::Cycle(5, 20), 6000});
  EXPECT_TRUE(f.out.sent.empty()) << "the current values are still those last reported";
  node.record(RecordView{f.oven, f.channels, NodeFixture::Cycle(6, 20), 7000});
  ASSERT_EQ(f.out.sent.size(), 1U);
  ASSERT_EQ(f.out.sent[0].second.metrics_size(), 1) << "only the cycle changed";
  // Live data goes by alias alone, as the birth has already tied alias to name; the historical
  // metrics above carry both.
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

// A record's text reads back as it was written: time, cycle, status, seq,
// every channel's value by name and its mark; text that is not such a
// record reads as none.
TEST(GatewayRecords, ReadBackAsTheyWereWritten) {
  const std::vector<runner::Channel> channels{{1, "status", 1}, {2, "PV"}, {3, "SP"}, {4, "Tag"}};
  runner::Cycle c;
  c.number = 41;
  c.code = 103;
  c.status = 2;
  c.values = {Value(true), Value(17.25), Value(), Value(std::string("a \"text\""))};
  using runner::Quality;
  const std::vector<runner::ValueMark> marks{{Quality::Good, 0},
                                             {Quality::Stale, 1'700'000'000'123},
                                             {Quality::Bad, 0},
                                             {Quality::Good, 0}};
  for (const std::int64_t t : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1'700'000'001'999},
                               std::int64_t{253'402'300'799'999}}) {
    const std::string text =
        runner::DumpJson(runner::RecordJson({"oven", channels, c, t, 7, marks}));
    const auto r = runner::ReadRecord(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->timeMs, t) << text;
    EXPECT_EQ(r->device, "oven");
    EXPECT_EQ(r->cycle, 41);
    EXPECT_EQ(r->code, 103);
    EXPECT_EQ(r->status, 2);
    EXPECT_EQ(r->seq, 7U);
    ASSERT_EQ(r->channels.size(), 4U);
    std::map<std::string, runner::ReadChannel> by;
    for (const runner::ReadChannel& ch : r->channels) by[ch.name] = ch;
    EXPECT_EQ(by["status"].value, Value(true));
    EXPECT_EQ(by["PV"].value, Value(17.25));
    EXPECT_EQ(by["PV"].mark.quality, Quality::Stale);
    EXPECT_EQ(by["PV"].mark.readMs, 1'700'000'000'123);
    EXPECT_TRUE(by["SP"].value.empty());
    EXPECT_EQ(by["SP"].mark.quality, Quality::Bad);
    EXPECT_EQ(by["Tag"].value, Value(std::string("a \"text\"")));
    EXPECT_EQ(by["Tag"].mark.quality, Quality::Good);
  }
  const std::string good = R"({"time":"2026-01-02T03:04:05.006Z","device":"d","cycle":1,)"
                           R"("code":-1,"status":0,"channels":{"a":1}})";
  ASSERT_TRUE(runner::ReadRecord(good));
  EXPECT_EQ(runner::ReadRecord(good)->timeMs, 1'767'323'045'006);
  EXPECT_FALSE(runner::ReadRecord(good)->seq);
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  for (const std::string& bad : {
           std::string(""),
           std::string("[]"),
           std::string("{\"time\":"),
           good.substr(0, good.size() - 1),
           with("2026-01-02T03:04:05.006Z", "2026-02-30T03:04:05.006Z"),
           with("2026-01-02T03:04:05.006Z", "2026-01-02T24:04:05.006Z"),
           with("2026-01-02T03:04:05.006Z", "2026-01-02 03:04:05.006Z"),
           with("2026-01-02T03:04:05.006Z", "2026-01-02T03:04:05Z"),
           with("2026-01-02T03:04:05.006Z", "2026-01-02T03:04:05.006Z+"),
           with("\"device\":\"d\"", "\"device\":1"),
           with("\"cycle\":1", "\"cycle\":1.5"),
           with("\"status\":0", "\"status\":4294967296"),
           with("\"channels\":{\"a\":1}", "\"channels\":[1]"),
           with("}}", "},\"seq\":-1}"),
           with("}}", "},\"stale\":{\"b\":\"2026-01-02T03:04:05.006Z\"}}"),
           with("}}", "},\"stale\":{\"a\":\"yesterday\"}}"),
           with("}}", "},\"bad\":[\"b\"]}"),
           with("}}", "},\"bad\":\"a\"}"),
       }) {
    EXPECT_FALSE(runner::ReadRecord(bad)) << bad;
  }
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

// Records taken while the session cannot take them are handed over to be
// kept, as they would have been sent (a device offline sends nothing);
// kept records come back as historical DDATA once the session is live,
// mapped by channel name onto what the device has now: channels it no
// longer has are left out, new ones are not made up, a device the plant no
// longer has is left out; each said once.
TEST(SparkplugNode, KeptRecordsComeBackByNameAsHistoricalData) {
  NodeFixture f;
  f.channels.push_back({3, "SP", 2});
  std::vector<std::pair<std::string, std::string>> kept;
  int retries = 0;
  SparkplugNode node(f.config, f.out, f.log);
  node.keepMissed([&](const std::string& device,
                      std::string record) { kept.emplace_back(device, std::move(record)); },
                  [&] { ++retries; });
  EXPECT_EQ(node.replay("oven", "{}"), Replayed::NotNow);
  node.channels(f.oven, f.channels);
  EXPECT_EQ(retries, 1) << "a device's channels known: its kept records may go";
  using runner::Quality;
  const std::vector<runner::ValueMark> marks{
      {Quality::Good, 1000}, {Quality::Stale, 900}, {Quality::Bad, 0}};
  const auto record = [&](std::int64_t number, double pv, std::int64_t t) {
    runner::Cycle c = NodeFixture::Cycle(number, pv);
    c.values.push_back(Value());
    RecordView r{f.oven, f.channels, c, t};
    r.marks = marks;
    node.record(r);
  };
  record(1, 20.5, 1000);  // no session yet
  record(2, 21.5, 1100);
  node.state(f.oven, DeviceState::Offline, "silent");
  record(3, 22.5, 1200);
  node.state(f.oven, DeviceState::Online, "");
  ASSERT_EQ(kept.size(), 2U) << "the offline device's record is not kept";
  EXPECT_TRUE(f.out.sent.empty());
  EXPECT_EQ(node.replay(kept[0].first, kept[0].second), Replayed::NotNow);

  (void)node.nextWill();
  node.session(true);  // NBIRTH, DBIRTH with the last record's values
  ASSERT_EQ(f.out.sent.size(), 2U);
  f.out.sent.clear();
  record(4, 23.5, 1300);
  EXPECT_EQ(kept.size(), 2U) << "sent live, not kept";
  ASSERT_EQ(f.out.sent.size(), 1U);
  f.out.sent.clear();

  ASSERT_EQ(node.replay(kept[0].first, kept[0].second), Replayed::Sent);
  ASSERT_EQ(f.out.sent.size(), 1U);
  {
    const auto& [topic, p] = f.out.sent[0];
    EXPECT_EQ(topic, "spBv1.0/plant/DDATA/gw1/oven");
    ASSERT_EQ(p.metrics_size(), 6);  // three channels, cycle, status, quality
    std::map<std::string, const qz::sparkplug::Payload::Metric*> m;
    for (const auto& metric : p.metrics()) {
      EXPECT_TRUE(metric.is_historical()) << metric.name();
      EXPECT_EQ(metric.timestamp(), 1000U) << metric.name();
      EXPECT_TRUE(metric.has_datatype()) << metric.name();
      m[metric.name()] = &metric;
    }
    EXPECT_EQ(m.at("PV")->double_value(), 20.5);
    EXPECT_EQ(m.at("PV")->alias(), 1024U + 1);
    EXPECT_EQ(QualityOf(*m.at("PV")), 500);
    EXPECT_EQ(QualityOf(*m.at("status")), 192);
    EXPECT_TRUE(m.at("SP")->is_null());
    EXPECT_EQ(QualityOf(*m.at("SP")), 0);
    EXPECT_EQ(m.at("Record/Cycle")->long_value(), 1U);
  }
  f.out.sent.clear();
  record(5, 23.5, 1400);
  ASSERT_EQ(f.out.sent.size(), 1U);
  EXPECT_EQ(f.out.sent[0].second.metrics_size(), 1) << "the current values are left as they were";
  f.out.sent.clear();

  // A record kept before the device's channels changed: it names "Old",
  // which the device no longer has, and not "SP", which it has now.
  const std::vector<runner::Channel> before{{1, "status"}, {2, "PV"}, {5, "Old"}};
  runner::Cycle c = NodeFixture::Cycle(9, 30.5);
  c.values.push_back(Value(4.0));
  const std::string changed = runner::DumpJson(runner::RecordJson({"oven", before, c, 900, 3, {}}));
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(node.replay("oven", changed), Replayed::Sent);
    ASSERT_EQ(f.out.sent.size(), 1U);
    std::vector<std::string> names;
    for (const auto& metric : f.out.sent[0].second.metrics()) {
      names.push_back(metric.name());
      EXPECT_TRUE(metric.is_historical());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"status", "PV", "Record/Cycle", "Record/Status",
                                               "Record/Quality"}));
    EXPECT_EQ(f.out.sent[0].second.metrics(1).double_value(), 30.5);
    EXPECT_EQ(f.out.sent[0].second.metrics(1).alias(), 1024U + 1) << "PV's own alias";
    f.out.sent.clear();
  }
  EXPECT_EQ(node.replay("ghost", changed), Replayed::Dropped);
  EXPECT_EQ(node.replay("ghost", changed), Replayed::Dropped);
  EXPECT_EQ(node.replay("oven", "not a record"), Replayed::Dropped);
  EXPECT_EQ(node.replay("oven", kept[0].second.substr(0, 20)), Replayed::Dropped);
  EXPECT_TRUE(f.out.sent.empty());
  f.log.flush();
  const std::string log = f.logText.str();
  const auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("records kept for 'oven' were taken with other channels than it has now (1 "
                  "no longer published, 1 not in them)"),
            1U)
      << log;
  EXPECT_EQ(count("records kept for 'ghost', a device this plant no longer has, are left out"), 1U)
      << log;
  EXPECT_GE(count("a record kept for 'oven' cannot be read"), 1U) << log;

  // A device whose channels are not known yet in this run: its records wait.
  f.config.lines[0].devices.push_back(f.oven);
  f.config.lines[0].devices.back().name = "kiln";
  PlantChange change;
  change.added = {"kiln"};
  node.reload(f.config, change);
  EXPECT_EQ(node.replay("kiln", changed), Replayed::Later);
  node.session(false);
  EXPECT_EQ(node.replay("oven", changed), Replayed::NotNow);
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
