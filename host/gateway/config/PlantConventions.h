// The topics of the plant conventions the gateway can publish in besides its
// own JSON: Sparkplug B's namespace and Home Assistant's discovery topics,
// each built here only.
#pragma once

#include <string>
#include <string_view>

#include "host/gateway/config/Config.h"

namespace qz::gateway {

// spBv1.0/<group>/<TYPE>/<edge node>[/<device>]
class SparkplugTopics {
 public:
  static constexpr std::string_view kNamespace = "spBv1.0";

  explicit SparkplugTopics(const SparkplugSpec& spec)
      : node_(std::string(kNamespace) + "/" + spec.groupId + "/"), edgeNode_(spec.edgeNodeId) {
    if (!spec.primaryHostId.empty()) {
      hostState_ = std::string(kNamespace) + "/STATE/" + spec.primaryHostId;
    }
  }

  // NBIRTH, NDEATH, NDATA, NCMD
  [[nodiscard]] std::string node(std::string_view type) const {
    return node_ + std::string(type) + "/" + edgeNode_;
  }
  // DBIRTH, DDEATH, DDATA, DCMD
  [[nodiscard]] std::string device(std::string_view type, std::string_view device) const {
    return node(type) + "/" + std::string(device);
  }
  // The filter every device command of this node matches.
  [[nodiscard]] std::string deviceCommands() const { return node("DCMD") + "/+"; }
  // The device level of a topic deviceCommands() matched.
  [[nodiscard]] std::string deviceOfCommand(std::string_view topic) const {
    const std::size_t head = node("DCMD").size() + 1;
    return topic.size() > head ? std::string(topic.substr(head)) : std::string();
  }
  // The primary host's state; empty when none is watched.
  [[nodiscard]] const std::string& hostState() const { return hostState_; }

 private:
  std::string node_;  // spBv1.0/<group>/
  std::string edgeNode_;
  std::string hostState_;
};

// Home Assistant's names for objects are letters, digits, '_' and '-' only:
// every other byte of our names (UTF-8 device names among them) is written
// as '_' and two hex digits, and '_' itself as "__", so that two names never
// meet in one id.
[[nodiscard]] std::string DiscoveryId(std::string_view name);

// <prefix>/device/<node>/<device>/config, <prefix>/status
class DiscoveryTopics {
 public:
  DiscoveryTopics(const HomeAssistantSpec& spec, const BrokerSpec& broker)
      : head_(spec.discoveryPrefix + "/device/" + DiscoveryId(broker.discoveryNodeId()) + "/"),
        status_(spec.discoveryPrefix + "/status") {}

  [[nodiscard]] std::string device(std::string_view device) const {
    return head_ + DiscoveryId(device) + "/config";
  }
  // Every discovery message of this gateway's node, for reading back what
  // the broker retains.
  [[nodiscard]] std::string all() const { return head_ + "+/config"; }
  // The object id of a topic all() matched.
  [[nodiscard]] std::string objectOf(std::string_view topic) const {
    constexpr std::size_t kLeaf = std::string_view("/config").size();
    if (topic.size() < head_.size() + kLeaf) return {};
    return std::string(topic.substr(head_.size(), topic.size() - head_.size() - kLeaf));
  }
  // Where Home Assistant says it has (re)started: "online".
  [[nodiscard]] const std::string& status() const { return status_; }
  // The node id Home Assistant sees.
  [[nodiscard]] std::string_view head() const { return head_; }

 private:
  std::string head_;
  std::string status_;
};

// "json, sparkplug"
[[nodiscard]] std::string FormatsText(const Formats& formats);

// The plan's part for Sparkplug B and Home Assistant: their topics, as
// --check prints them.
[[nodiscard]] std::string ConventionsPlanText(const GatewayConfig& config);

}  // namespace qz::gateway
