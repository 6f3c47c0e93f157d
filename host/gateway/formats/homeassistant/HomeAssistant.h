// Home Assistant's MQTT discovery for the gateway's devices: one retained
// device-discovery message each, describing our JSON topics to it (a sensor
// per numeric channel, a binary sensor per on/off channel, the status
// channel as a problem sensor, availability from our retained state
// topics), sent when a device's channel map is known and again whenever
// Home Assistant says on `<prefix>/status` that it is online. On a device
// whose commands are `read-write`, each parameter the plant may set is a
// number entity instead, which writes it through our command topic.
//
// Devices taken out of the configuration: the gateway reads back the
// discovery messages the broker retains under its own node id (every topic
// `<prefix>/device/<node>/+/config`) and clears those of devices it no
// longer has. The broker is the record of what was announced, so no state
// file can disagree with it.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "host/gateway/Log.h"
#include "host/gateway/Outbox.h"
#include "host/gateway/config/Config.h"
#include "host/gateway/config/PlantChange.h"
#include "host/gateway/config/PlantConventions.h"
#include "host/gateway/poll/Publisher.h"

namespace qz::gateway {

class HomeAssistantDiscovery final : public Publisher, public FollowsReload {
 public:
  HomeAssistantDiscovery(const GatewayConfig& config, Outbox& out, Log& log);

  [[nodiscard]] const DiscoveryTopics& topics() const { return topics_; }

  // A message on topics().status().
  void status(const std::string& payload);
  // A retained discovery message under our node (topics().all()).
  void announced(const std::string& topic, const std::string& payload);

  // The plant reloaded: devices gone from it (renamed ones under their old
  // names) have their discovery messages cleared; new ones are announced
  // once their channel maps are known.
  void reload(const GatewayConfig& next, const PlantChange& change) override;
  void channels(const DeviceSpec& device, const std::vector<runner::Channel>& channels) override;
  void record(const RecordView& /*record*/) override {}
  void state(const DeviceSpec& /*device*/, DeviceState /*state*/,
             const std::string& /*cause*/) override {}

 private:
  DiscoveryTopics topics_;
  Topics ours_;
  std::string node_;  // the node id Home Assistant sees
  Outbox& out_;
  Log& log_;
  std::set<std::string> configured_;  // object ids of our devices

  std::mutex mutex_;
  std::map<std::string, std::string> messages_;  // topic -> discovery message sent
};

// The device-discovery message of `device` (public for the tests).
[[nodiscard]] std::string DiscoveryMessage(const DeviceSpec& device,
                                           const std::vector<runner::Channel>& channels,
                                           const Topics& ours, std::string_view node);

}  // namespace qz::gateway
