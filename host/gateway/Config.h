// The gateway's plant description: the broker it publishes to, the lines it
// owns and the devices on each line, read from a TOML file. Every fault in
// the file is reported as "file:line:column: what is wrong" and nothing
// starts; keys the gateway does not know are faults too, so a misspelt
// setting never passes silently for its default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/runner/DeviceRunner.h"
#include "host/lines/Lines.h"

namespace qz::gateway {

// What commands arriving over the broker may do on a device.
enum class CommandPolicy : std::uint8_t { None, Read, ReadWrite };

enum class LineKind : std::uint8_t { Serial, Modem, Sim };

struct DeviceSpec {
  std::string name;  // its topic level
  runner::DeviceConfig config;
  std::int64_t intervalMs = 500;
  CommandPolicy commands = CommandPolicy::Read;
};

struct LineSpec {
  std::string name;
  LineKind kind = LineKind::Sim;
  std::string path;  // serial port or modem port
  lines::LineSettings settings;
  std::vector<DeviceSpec> devices;
};

struct BrokerSpec {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: 1883, or 8883 with TLS
  std::string clientId;
  int keepaliveS = 30;
  std::size_t queueLimit = 10000;  // data messages held while the broker is away
  std::string topicPrefix;
  int statsIntervalS = 10;
  std::string username;
  std::string passwordFile;  // empty: QZ_MQTT_PASSWORD, if set
  std::string caFile;        // set: TLS
  std::string certFile;
  std::string keyFile;

  [[nodiscard]] bool tls() const { return !caFile.empty(); }
  [[nodiscard]] int effectivePort() const { return port != 0 ? port : tls() ? 8883 : 1883; }
  [[nodiscard]] std::string effectiveClientId() const;
};

// The read-only HTTP window (metrics, health, the status page).
struct HttpSpec {
  std::string listen = "127.0.0.1:9780";  // empty: no listener
  std::string host;                       // from `listen`, without brackets
  int port = 0;
  std::string tokenFile;  // set: every request carries the bearer token in its first line
  bool allowUnauthenticated = false;

  [[nodiscard]] bool enabled() const { return !listen.empty(); }
  // Whether `host` is a loopback address (or localhost).
  [[nodiscard]] bool loopback() const;
};

// The shortest bearer token accepted, in characters.
inline constexpr std::size_t kShortestToken = 16;

struct GatewayConfig {
  BrokerSpec broker;
  HttpSpec http;
  std::vector<LineSpec> lines;
};

struct ConfigResult {
  std::optional<GatewayConfig> config;  // set when there is no error
  std::vector<std::string> errors;      // "source:line:column: what is wrong"
};

// Reads a plant description from `text`; `source` names it in error texts.
// Never raises.
ConfigResult ParseConfig(std::string_view text, std::string_view source);
// Reads the file at `path`. Never raises.
ConfigResult LoadConfig(const std::string& path);

// A name that may stand as one level of a topic: not empty, no '+', '#' or
// '/', no control characters, valid UTF-8 is not checked here (the TOML
// reader has done it).
[[nodiscard]] bool SafeTopicLevel(std::string_view name);

// The bearer token: the first line of `path` without surrounding blanks;
// none when unreadable or shorter than kShortestToken.
std::optional<std::string> ReadToken(const std::string& path);

[[nodiscard]] const char* PolicyName(CommandPolicy policy);

// The plan as --check prints it: broker, lines, devices and their topics.
// Holds no secret: a password shows only where it would come from.
std::string PlanText(const GatewayConfig& config);

}  // namespace qz::gateway
