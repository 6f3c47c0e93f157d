#include "host/gateway/config/PlantConventions.h"

#include <fmt/format.h>

namespace qz::gateway {

std::string DiscoveryId(std::string_view name) {
  std::string id;
  id.reserve(name.size());
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain =
        (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '-';
    if (plain) {
      id += c;
    } else if (c == '_') {
      id += "__";
    } else {
      id += fmt::format("_{:02x}", u);
    }
  }
  return id;
}

std::string FormatsText(const Formats& formats) {
  std::string text;
  for (const auto& [on, name] :
       {std::pair{formats.json, "json"}, std::pair{formats.sparkplug, "sparkplug"},
        std::pair{formats.homeassistant, "homeassistant"}}) {
    if (!on) continue;
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

std::string ConventionsPlanText(const GatewayConfig& config) {
  std::string out;
  const Formats& formats = config.broker.formats;
  if (formats.sparkplug) {
    const SparkplugSpec& s = config.sparkplug;
    const SparkplugTopics topics(s);
    out += fmt::format("sparkplug B: group {} edge node {}\n", s.groupId, s.edgeNodeId);
    out += fmt::format("  {} (last will, with bdSeq)\n", topics.node("NDEATH"));
    out += fmt::format("  {} {} <- {}\n", topics.node("NBIRTH"), topics.node("NDATA"),
                       topics.node("NCMD"));
    if (!topics.hostState().empty()) {
      out += fmt::format("  births when the primary host {} says online on {}\n", s.primaryHostId,
                         topics.hostState());
    }
    for (const LineSpec& line : config.lines) {
      for (const DeviceSpec& d : line.devices) {
        out += fmt::format("  device {}: {} {} {} <- {}", d.name, topics.device("DBIRTH", d.name),
                           topics.device("DDATA", d.name), topics.device("DDEATH", d.name),
                           topics.device("DCMD", d.name));
        out += d.deadband > 0 ? fmt::format(" (deadband {})\n", d.deadband) : "\n";
      }
    }
  }
  if (formats.homeassistant) {
    const DiscoveryTopics topics(config.homeassistant, config.broker);
    out += fmt::format("home assistant discovery (retained), sent again on {} online\n",
                       topics.status());
    for (const LineSpec& line : config.lines) {
      for (const DeviceSpec& d : line.devices) {
        out += fmt::format("  device {}: {}\n", d.name, topics.device(d.name));
      }
    }
  }
  return out;
}

}  // namespace qz::gateway
