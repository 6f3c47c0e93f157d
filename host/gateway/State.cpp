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

nlohmann::json StateJson(DeviceState state, const std::string& cause) {
  nlohmann::json j = {{"state", std::string(StateName(state))}};
  if (state == DeviceState::Offline) j["cause"] = cause;
  return j;
}

std::string OnlineMessage() {
  return StateJson(DeviceState::Online, {}).dump();
}

std::string OfflineMessage(const std::string& cause) {
  return StateJson(DeviceState::Offline, cause).dump();
}

}  // namespace qz::gateway
