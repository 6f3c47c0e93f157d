// The gateway's topics, every one built here from the broker's topic prefix:
// per device `<prefix>/<device>/data`, `state`, `stats`, `cmd` and
// `cmd/result`; for the gateway itself `<prefix>/gateway/state` and
// `<prefix>/gateway/stats`.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qz::gateway {

class Topics {
 public:
  // The level under the prefix that belongs to the gateway itself, so no
  // device may take it as its name.
  static constexpr std::string_view kGatewayLevel = "gateway";

  explicit Topics(std::string_view prefix) : head_(std::string(prefix) + "/") {}

  // Records, QoS 1, queued while the broker is away.
  [[nodiscard]] std::string data(std::string_view device) const { return join(device, "/data"); }
  // The device's retained state: online, or offline with its cause.
  [[nodiscard]] std::string state(std::string_view device) const { return join(device, "/state"); }
  // The device's exchange statistics.
  [[nodiscard]] std::string stats(std::string_view device) const { return join(device, "/stats"); }
  // Where commands for the device arrive.
  [[nodiscard]] std::string command(std::string_view device) const { return join(device, "/cmd"); }
  // Where the answer to a command goes.
  [[nodiscard]] std::string commandResult(std::string_view device) const {
    return join(device, "/cmd/result");
  }

  // The filter the gateway subscribes to: the commands of every device.
  [[nodiscard]] std::string commands() const { return head_ + "+/cmd"; }
  // The device level of a topic that commands() matched.
  [[nodiscard]] std::string deviceOfCommand(std::string_view topic) const {
    constexpr std::size_t kLeaf = std::string_view("/cmd").size();
    return std::string(topic.substr(head_.size(), topic.size() - head_.size() - kLeaf));
  }

  // The gateway's retained state, also its last will.
  [[nodiscard]] std::string gatewayState() const { return join(kGatewayLevel, "/state"); }
  // The gateway's own counters: queue, unacknowledged, dropped, published.
  [[nodiscard]] std::string gatewayStats() const { return join(kGatewayLevel, "/stats"); }

 private:
  [[nodiscard]] std::string join(std::string_view level, std::string_view leaf) const {
    std::string topic;
    topic.reserve(head_.size() + level.size() + leaf.size());
    topic.append(head_).append(level).append(leaf);
    return topic;
  }

  std::string head_;  // the prefix and its '/'
};

}  // namespace qz::gateway
