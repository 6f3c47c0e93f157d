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
#include <utility>
#include <vector>

#include "host/lines/Lines.h"
#include "host/runner/DeviceRunner.h"

namespace qz::gateway {

// What commands arriving over the broker may do on a device.
enum class CommandPolicy : std::uint8_t { None, Read, ReadWrite };

enum class LineKind : std::uint8_t { Serial, Modem, Sim };

// A device's pause between cycles unless the file sets one.
inline constexpr std::int64_t kDefaultIntervalMs = 500;

struct DeviceSpec {
  std::string name;  // its topic level
  runner::DeviceConfig config;
  std::int64_t intervalMs = kDefaultIntervalMs;
  CommandPolicy commands = CommandPolicy::Read;
  // Once offline, the device is probed after this pause, the pause doubling
  // after every probe that finds it silent, up to the longest.
  int offlineProbeS = 10;
  int offlineProbeMaxS = 60;
  // Sparkplug B: a numeric channel's change smaller than this is not
  // reported in DDATA (0: every change).
  double deadband = 0;
  // The channels it publishes (config/Channels.h): the plant's choice by
  // name (the driver's text or a tag; none: every channel in use), the tags
  // that rename channels (driver's text, tag), and the unit of its
  // temperatures.
  std::vector<std::string> channels;
  std::vector<std::pair<std::string, std::string>> tags;
  std::string temperatureUnit = "°C";

  // Runs exactly as `other` would: every setting the same.
  bool operator==(const DeviceSpec& other) const = default;
};

struct LineSpec {
  std::string name;
  LineKind kind = LineKind::Sim;
  std::string path;  // serial port or modem port
  lines::LineSettings settings;
  // The line's own reply timeout in place of the one the drivers pass
  // (300 ms serial, 1000 ms modem); 0: theirs.
  int replyTimeoutMs = 0;
  std::vector<DeviceSpec> devices;

  // Runs exactly as `other` would: its port, settings and devices, in
  // order, with all their settings.
  bool operator==(const LineSpec& other) const = default;
};

// The conventions the gateway publishes in, any combination: its own JSON
// topics (the default), Sparkplug B, Home Assistant discovery (which
// describes the JSON topics, so it needs them).
struct Formats {
  bool json = true;
  bool sparkplug = false;
  bool homeassistant = false;

  bool operator==(const Formats&) const = default;
};

struct SparkplugSpec {
  std::string groupId;
  std::string edgeNodeId;
  std::string primaryHostId;  // empty: no primary host watched
};

struct HomeAssistantSpec {
  std::string discoveryPrefix = "homeassistant";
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
  Formats formats;

  [[nodiscard]] bool tls() const { return !caFile.empty(); }
  [[nodiscard]] int effectivePort() const { return port != 0 ? port : tls() ? 8883 : 1883; }
  // The client id: `client_id` when set, else the one kept in the plant's
  // state (drawn at the first start, so that two plants never share one),
  // else "qzhost-" and the topic prefix.
  [[nodiscard]] std::string effectiveClientId() const;
  // The node under which Home Assistant discovery announces the devices:
  // `client_id` when set, else "qzhost-" and the topic prefix, as it always
  // was, so that the entities a home already has stay theirs.
  [[nodiscard]] std::string discoveryNodeId() const;
  std::string keptClientId;  // from the plant's state, not the file
};

// Where data messages wait for the broker's acknowledgement.
struct StoreSpec {
  bool memory = false;  // `store = "memory"`: the bounded memory queue only
  std::string path;     // the file; empty in the file for the default place
  std::int64_t limitMb = 256;
  int commitMs = 100;          // commits grouped over this time
  int historicalPercent = 50;  // the backlog's share of hand-overs while live data waits
};

// The read-only HTTP window (metrics, health, the status page).
struct HttpSpec {
  std::string listen = "127.0.0.1:9780";  // empty: no listener
  std::string host;                       // from `listen`, without brackets
  int port = 0;
  std::string tokenFile;  // set: every request carries the bearer token in its first line
  bool allowUnauthenticated = false;
  // /healthz answers 503 when more devices than this are offline; -1 (the
  // default): devices are not judged, only the broker and the ports.
  int offlineDevicesAllowed = -1;

  [[nodiscard]] bool enabled() const { return !listen.empty(); }
  // Whether `host` is a loopback address (or localhost).
  [[nodiscard]] bool loopback() const;
};

// The shortest bearer token accepted, in characters.
inline constexpr std::size_t kShortestToken = 16;
// The longest name (bytes) that a topic may carry: a device name, a topic or
// discovery prefix, a client id or a Sparkplug B id. Every topic built of
// them (Home Assistant's ids spell a byte as up to three) stays far below
// MQTT's 65,535 bytes, so that no name passes the check and then publishes
// nothing.
inline constexpr std::size_t kLongestName = 1024;

struct GatewayConfig {
  BrokerSpec broker;
  HttpSpec http;
  StoreSpec store;
  SparkplugSpec sparkplug;          // with formats.sparkplug
  HomeAssistantSpec homeassistant;  // with formats.homeassistant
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

// Where the store lives when the file names none: under the systemd state
// directory when run as the unit ($STATE_DIRECTORY, its first entry), else
// beside the configuration file; named after the configuration file.
[[nodiscard]] std::string DefaultStorePath(const std::string& configPath,
                                           const char* stateDirectory);

// The plan as --check prints it: broker, lines, devices and their topics.
// Holds no secret: a password shows only where it would come from.
std::string PlanText(const GatewayConfig& config);

}  // namespace qz::gateway
