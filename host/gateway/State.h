// A device's state as the gateway publishes it (retained, on its state
// topic) and counts it in its statistics; the gateway's own state has the
// same messages.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace qz::gateway {

enum class DeviceState : std::uint8_t {
  Unknown,  // nothing published yet: the device has not been polled
  Offline,
  Online,
};

// "unknown", "offline" or "online".
[[nodiscard]] std::string_view StateName(DeviceState state);

// The state as its topic carries it: {"state":"online"}, {"state":
// "unknown"} or {"cause":"...","state":"offline"}.
[[nodiscard]] nlohmann::json StateJson(DeviceState state, const std::string& cause);
// {"state":"online"}
[[nodiscard]] std::string OnlineMessage();
// {"cause":"...","state":"offline"}
[[nodiscard]] std::string OfflineMessage(const std::string& cause);

}  // namespace qz::gateway
