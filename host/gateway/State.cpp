/*
 * Gives a device state its word and wraps that word in the JSON messages, so the text and the
 * published messages cannot drift apart.
 */
#include "host/gateway/State.h"

#include <nlohmann/json.hpp>

namespace qz::gateway {

std::string_view StateName(DeviceState state) {
  switch (state) {
    case DeviceState::Online:
      return "online";
    case DeviceState::Offline:
      return "offline";
    // A value outside the enumerators ends at the return below too, just as Unknown does.
    case DeviceState::Unknown:
      break;
  }
  return "unknown";
}

std::string OnlineMessage() {
  return nlohmann::json{{"state", std::string(StateName(DeviceState::Online))}}.dump();
}

std::string OfflineMessage(const std::string& cause) {
  return nlohmann::json{{"state", std::string(StateName(DeviceState::Offline))}, {"cause", cause}}
      .dump();
}

}  // namespace qz::gateway
