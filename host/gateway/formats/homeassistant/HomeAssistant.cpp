#include "host/gateway/formats/homeassistant/HomeAssistant.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "host/gateway/poll/Command.h"
#include "host/kinds/Kinds.h"

#ifndef QZ_GATEWAY_VERSION
#define QZ_GATEWAY_VERSION "0"
#endif

namespace qz::gateway {

namespace {

// A Jinja expression for the channel's value in our JSON record: the name as
// a quoted string literal, quotes and backslashes escaped, so that no
// channel name can end the literal.
std::string ChannelExpression(const std::string& name) {
  std::string literal;
  for (const char c : name) {
    if (c == '\\' || c == '"') literal += '\\';
    literal += c;
  }
  return "value_json.channels[\"" + literal + "\"]";
}

// The command a number entity sends on our command topic: the write of its
// channel, {"id": "homeassistant", "set": {"<name>": <value>}}. The name as
// a JSON string whose braces are escaped, so that no name can open a
// template expression.
std::string WriteTemplate(const std::string& name) {
  std::string literal =
      nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string escaped;
  for (const char c : literal) {
    if (c == '{') {
      escaped += "\\u007b";
    } else if (c == '}') {
      escaped += "\\u007d";
    } else {
      escaped += c;
    }
  }
  return "{\"id\": \"homeassistant\", \"set\": {" + escaped + ": {{ value }}}}";
}

// A temperature class where Home Assistant takes the unit: °C, °F or K.
bool TemperatureUnit(const std::string& unit) {
  return unit == "°C" || unit == "°F" || unit == "K";
}

}  // namespace

std::string DiscoveryMessage(const DeviceSpec& device, const std::vector<runner::Channel>& channels,
                             const Topics& ours, std::string_view node) {
  const std::string id = fmt::format("qz_{}_{}", node, DiscoveryId(device.name));
  nlohmann::json components = nlohmann::json::object();
  for (const runner::Channel& c : channels) {
    // Keyed by the channel's place in the driver's map: its entity stays
    // the same whatever the plant chooses or renames.
    const std::string key = fmt::format("ch{}", c.index);
    const std::string value = ChannelExpression(c.name);
    nlohmann::json component{{"name", c.name},
                             {"unique_id", fmt::format("{}_{}", id, key)},
                             {"state_topic", ours.data(device.name)}};
    if (c.type == 1) {
      component["platform"] = "binary_sensor";
      component["value_template"] = "{{ 'ON' if " + value + " else 'OFF' }}";
      component["payload_on"] = "ON";
      component["payload_off"] = "OFF";
      if (c.quantity == kinds::Quantity::Status || c.quantity == kinds::Quantity::Alarm) {
        // Set when the last cycle's exchange failed; an alarm flag set.
        component["device_class"] = "problem";
      }
      if (c.quantity == kinds::Quantity::Status) component["entity_category"] = "diagnostic";
    } else if (!c.writeOperand.empty() && device.commands == CommandPolicy::ReadWrite) {
      // A parameter the plant may set: a number entity whose changes come
      // to us as channel writes, shown as the records read it back.
      component["platform"] = "number";
      component["value_template"] = "{{ " + value + " }}";
      component["command_topic"] = ours.command(device.name);
      component["command_template"] = WriteTemplate(c.name);
      component["mode"] = "box";
      component["min"] = c.quantity == kinds::Quantity::Percent ? 0.0 : kLowestWrite;
      component["max"] = c.quantity == kinds::Quantity::Percent ? 100.0 : kHighestWrite;
      component["step"] = c.quantity == kinds::Quantity::Plain ? 1.0 : 0.1;
      if (!c.unit.empty()) component["unit_of_measurement"] = c.unit;
      if (c.quantity == kinds::Quantity::Temperature && TemperatureUnit(c.unit)) {
        component["device_class"] = "temperature";
      }
      // Codes and settings beside the device's controls, not among them.
      if (c.quantity == kinds::Quantity::Plain) component["entity_category"] = "config";
    } else {
      component["platform"] = "sensor";
      component["value_template"] = "{{ " + value + " }}";
      if (!c.unit.empty()) component["unit_of_measurement"] = c.unit;
      switch (c.quantity) {
        case kinds::Quantity::Temperature:
          // Home Assistant takes a temperature in °C, °F or K only.
          if (TemperatureUnit(c.unit)) component["device_class"] = "temperature";
          component["state_class"] = "measurement";
          break;
        case kinds::Quantity::Percent:
          component["state_class"] = "measurement";
          break;
        default:
          // A code or a setting: shown with the device, kept out of the
          // long-term statistics.
          component["entity_category"] = "diagnostic";
          break;
      }
    }
    components[key] = std::move(component);
  }
  const nlohmann::json message{
      {"device",
       {{"identifiers", {id}},
        {"name", device.name},
        {"model", std::string(kinds::KindOf(device.config.kind).model)},
        {"serial_number", fmt::format("address {}", device.config.address)}}},
      {"origin", {{"name", "qzhost"}, {"sw_version", QZ_GATEWAY_VERSION}}},
      {"components", std::move(components)},
      {"availability",
       {{{"topic", ours.state(device.name)},
         {"value_template", "{{ value_json.state }}"},
         {"payload_available", "online"},
         {"payload_not_available", "offline"}},
        {{"topic", ours.gatewayState()},
         {"value_template", "{{ value_json.state }}"},
         {"payload_available", "online"},
         {"payload_not_available", "offline"}}}},
      {"availability_mode", "all"},
      {"qos", 1},
  };
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

HomeAssistantDiscovery::HomeAssistantDiscovery(const GatewayConfig& config, Outbox& out, Log& log)
    : topics_(config.homeassistant, config.broker),
      ours_(config.broker.topicPrefix),
      node_(DiscoveryId(config.broker.discoveryNodeId())),
      out_(out),
      log_(log) {
  for (const LineSpec& line : config.lines) {
    for (const DeviceSpec& d : line.devices) configured_.insert(DiscoveryId(d.name));
  }
}

void HomeAssistantDiscovery::channels(const DeviceSpec& device,
                                      const std::vector<runner::Channel>& channels) {
  const std::string topic = topics_.device(device.name);
  std::string message = DiscoveryMessage(device, channels, ours_, node_);
  {
    const std::lock_guard lock(mutex_);
    auto& sent = messages_[topic];
    if (sent == message) return;  // the line opened again: nothing new to say
    sent = message;
  }
  out_.state(topic, std::move(message));
}

void HomeAssistantDiscovery::reload(const GatewayConfig& next, const PlantChange& change) {
  std::set<std::string> configured;
  for (const LineSpec& line : next.lines) {
    for (const DeviceSpec& d : line.devices) configured.insert(DiscoveryId(d.name));
  }
  std::vector<std::string> cleared;
  {
    const std::lock_guard lock(mutex_);
    configured_ = std::move(configured);
    for (const std::string& name : change.removed) {
      const std::string topic = topics_.device(name);
      messages_.erase(topic);
      cleared.push_back(topic);
    }
  }
  for (const std::string& topic : cleared) out_.clearRetained(topic);
}

void HomeAssistantDiscovery::status(const std::string& payload) {
  if (payload != "online") return;
  std::map<std::string, std::string> messages;
  {
    const std::lock_guard lock(mutex_);
    messages = messages_;
  }
  log_.line(fmt::format("home assistant is online: discovery sent again for {} devices",
                        messages.size()));
  for (auto& [topic, message] : messages) out_.state(topic, std::move(message));
}

void HomeAssistantDiscovery::announced(const std::string& topic, const std::string& payload) {
  // Our own clearing comes back empty; a device we have is announced anew.
  if (payload.empty()) return;
  const std::string object = topics_.objectOf(topic);
  {
    const std::lock_guard lock(mutex_);
    if (configured_.count(object) != 0) return;
  }
  log_.limited("discovery cleared",
               fmt::format("home assistant: {} is no longer configured; its discovery message "
                           "is cleared",
                           object));
  out_.clearRetained(topic);
}

}  // namespace qz::gateway
