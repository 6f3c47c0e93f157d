// Sparkplug B commands arriving over the broker: NCMD for the node, DCMD for
// one of its devices or for a name it does not have. Input: one byte that
// chooses the topic, then the payload, any bytes.
//
// The payload is read without raising; whatever it holds, the node answers
// with messages that are themselves whole payloads and keep the session's
// sequence: seq counting on by one from 0 to 255, and 0 again at an NBIRTH
// (a rebirth the payload may ask for, at most one per interval). A refused
// device command is reported: the device's refusal metric changes.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "host/gateway/formats/sparkplug/Sparkplug.h"
#include "sparkplug_b.pb.h"

using namespace qz::gateway;

namespace {

class Capture final : public Outbox {
 public:
  void data(const std::string& /*topic*/, std::string /*payload*/) override {}
  void state(const std::string& /*topic*/, std::string /*payload*/) override {}
  void transient(const std::string& /*topic*/, std::string /*payload*/) override {}
  void session(const std::string& topic, std::string payload, int /*qos*/) override {
    sent.push_back({topic, std::move(payload)});
  }
  std::vector<std::pair<std::string, std::string>> sent;
};

struct Node {
  GatewayConfig config;
  std::ostringstream logText;
  Log log{logText};
  Capture out;
  std::unique_ptr<SparkplugNode> node;
  std::uint64_t nextSeq = 0;

  Node() {
    config.sparkplug = {"plant", "gw1", ""};
    LineSpec line;
    line.name = "bus";
    DeviceSpec oven;
    oven.name = "oven";
    oven.commands = CommandPolicy::ReadWrite;
    line.devices.push_back(oven);
    config.lines.push_back(line);
    node = std::make_unique<SparkplugNode>(config, out, log);
    (void)node->nextWill();
    node->session(true);
    const std::vector<qz::runner::Channel> channels{{1, "status"}, {2, "PV"}};
    node->channels(oven, channels);
    qz::runner::Cycle cycle;
    cycle.number = 1;
    cycle.values = {qz::Value(std::int16_t{0}), qz::Value(21.5)};
    node->record(RecordView{oven, channels, cycle, 1});
    check();
  }

  // Every message since the last check: a whole payload, in sequence.
  void check() {
    for (const auto& [topic, payload] : out.sent) {
      qz::sparkplug::Payload p;
      if (!p.ParseFromString(payload)) __builtin_trap();
      if (topic.find("/NDEATH/") != std::string::npos) continue;
      if (topic.find("/NBIRTH/") != std::string::npos) nextSeq = 0;
      if (!p.has_seq() || p.seq() != nextSeq) __builtin_trap();
      nextSeq = (nextSeq + 1) % 256;
    }
    out.sent.clear();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Node n;
  if (size == 0) return 0;
  static const char* const kTopics[] = {"spBv1.0/plant/NCMD/gw1", "spBv1.0/plant/DCMD/gw1/oven",
                                        "spBv1.0/plant/DCMD/gw1/ghost"};
  const std::string topic = kTopics[data[0] % 3];
  const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  n.node->command(topic, payload);
  // A device command is always answered: a refusal, or (for an oven command
  // the lines would run) a refusal that no line runs it. A node command may
  // go unanswered for now: a rebirth asked within the interval after a birth
  // is folded into the next one.
  if (topic.find("/DCMD/") != std::string::npos && n.out.sent.empty()) __builtin_trap();
  n.check();
  return 0;
}
