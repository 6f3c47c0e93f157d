#include "host/gateway/config/Config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "frame/Format.h"
#include "host/gateway/config/Channels.h"
#include "host/gateway/config/PlantConventions.h"
#include "host/gateway/config/Topics.h"
#include "host/kinds/Kinds.h"
#include "link/Devbas.h"

namespace qz::gateway {

namespace {

constexpr std::int64_t kMaxQueueLimit = 10'000'000;

// The known key nearest to `key`, when it is near enough to be what was
// meant.
std::optional<std::string_view> Nearest(std::string_view key,
                                        std::initializer_list<std::string_view> known) {
  return NearestName(key, std::span<const std::string_view>(known.begin(), known.size()));
}

// A known key as the file writes it: the tables by their headers.
std::string Written(std::string_view where, std::string_view key) {
  if (where == "the file") {
    if (key == "line") return "[[line]]";
    return fmt::format("[{}]", key);
  }
  if (where == "[[line]]" && key == "device") return "[[line.device]]";
  return fmt::format("'{}'", key);
}

// Walks the parsed document and notes every fault with its position.
class Reader {
 public:
  explicit Reader(std::string_view source) : source_(source) {}

  void fail(const toml::source_region& at, std::string_view what) {
    errors_.push_back(fmt::format("{}:{}:{}: {}", source_, at.begin.line, at.begin.column, what));
  }
  void fail(const toml::node& at, std::string_view what) { fail(at.source(), what); }

  // Every key of `table` outside `known` is a fault at the key itself.
  void onlyKnown(const toml::table& table, std::string_view where,
                 std::initializer_list<std::string_view> known) {
    for (auto&& [key, node] : table) {
      if (std::find(known.begin(), known.end(), key.str()) == known.end()) {
        const auto nearest = Nearest(key.str(), known);
        fail(key.source().begin.line != 0 ? key.source() : node.source(),
             fmt::format("unknown key '{}' in {}{}", key.str(), where,
                         nearest ? fmt::format("; did you mean {}?", Written(where, *nearest))
                                 : std::string()));
      }
    }
  }

  std::optional<std::string> text(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    if (const auto* s = node->as_string()) return s->get();
    fail(*node, fmt::format("'{}' must be a string", key));
    return std::nullopt;
  }

  std::optional<std::int64_t> integer(const toml::table& table, std::string_view key,
                                      std::int64_t low, std::int64_t high) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    const auto* i = node->as_integer();
    if (i == nullptr) {
      fail(*node, fmt::format("'{}' must be an integer", key));
      return std::nullopt;
    }
    if (i->get() < low || i->get() > high) {
      fail(*node, fmt::format("'{}' must be {} to {}, not {}", key, low, high, i->get()));
      return std::nullopt;
    }
    return i->get();
  }

  std::optional<bool> boolean(const toml::table& table, std::string_view key) {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    if (const auto* b = node->as_boolean()) return b->get();
    fail(*node, fmt::format("'{}' must be true or false", key));
    return std::nullopt;
  }

  // A string key that must be one of `choices`; its index.
  std::optional<std::size_t> choice(const toml::table& table, std::string_view key,
                                    std::initializer_list<std::string_view> choices) {
    return choice(table, key, std::span<const std::string_view>(choices.begin(), choices.size()));
  }
  std::optional<std::size_t> choice(const toml::table& table, std::string_view key,
                                    std::span<const std::string_view> choices) {
    const auto value = text(table, key);
    if (!value) return std::nullopt;
    std::size_t n = 0;
    std::string list;
    for (std::string_view c : choices) {
      if (*value == c) return n;
      list += (n == 0 ? "" : ", ") + std::string(c);
      ++n;
    }
    fail(*table.get(key), fmt::format("'{}' must be one of {}, not '{}'", key, list, *value));
    return std::nullopt;
  }

  std::vector<std::string> take() { return std::move(errors_); }
  [[nodiscard]] bool ok() const { return errors_.empty(); }

 private:
  std::string source_;
  std::vector<std::string> errors_;
};

template <typename T, typename U>
void Set(T& target, const std::optional<U>& value) {
  if (value) target = static_cast<T>(*value);
}

// A line of a secret file without the blanks and line end around it.
std::string Trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return std::string(s);
}

bool SafePrefix(std::string_view prefix) {
  // '$' leads the broker's own topics ($SYS): a client's are refused there.
  if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/' || prefix.front() == '$' ||
      prefix.size() > kLongestName) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = prefix.find('/', start);
    const std::string_view level = prefix.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!SafeTopicLevel(level)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

void ReadStore(Reader& r, const toml::table& t, StoreSpec& s) {
  if (const auto store = r.text(t, "store")) {
    if (*store == "memory") {
      s.memory = true;
    } else if (store->empty() || store->find('\0') != std::string::npos) {
      r.fail(*t.get("store"), "'store' must be \"memory\" or the path of the store file");
    } else {
      std::error_code ec;
      if (std::filesystem::is_directory(*store, ec)) {
        r.fail(*t.get("store"), fmt::format("'store': {} is a directory, not a file", *store));
      }
      s.path = *store;
    }
  }
  Set(s.limitMb, r.integer(t, "store_limit_mb", 1, 1'000'000));
  Set(s.commitMs, r.integer(t, "store_commit_ms", 5, 2000));
  Set(s.historicalPercent, r.integer(t, "historical_percent", 1, 99));
}

// `formats = ["json", "sparkplug", "homeassistant"]`: any of them, each
// once, at least one.
void ReadFormats(Reader& r, const toml::table& t, Formats& f) {
  const toml::node* node = t.get("formats");
  if (node == nullptr) return;
  const auto* list = node->as_array();
  if (list == nullptr || list->empty()) {
    r.fail(*node,
           "'formats' must be a list of one or more of \"json\", \"sparkplug\", "
           "\"homeassistant\"");
    return;
  }
  f = Formats{false, false, false};
  for (const toml::node& item : *list) {
    const auto* name = item.as_string();
    bool* chosen = nullptr;
    if (name != nullptr && name->get() == "json") chosen = &f.json;
    if (name != nullptr && name->get() == "sparkplug") chosen = &f.sparkplug;
    if (name != nullptr && name->get() == "homeassistant") chosen = &f.homeassistant;
    if (chosen == nullptr) {
      r.fail(item, R"(a format is one of "json", "sparkplug", "homeassistant")");
    } else if (*chosen) {
      r.fail(item, fmt::format("format \"{}\" is listed twice", name->get()));
    }
    if (chosen != nullptr) *chosen = true;
  }
  if (f.homeassistant && !f.json) {
    r.fail(*node,
           R"("homeassistant" announces the JSON topics to Home Assistant: list "json" too)");
  }
}

// A name that Sparkplug B places as one level of its topics.
void SparkplugId(Reader& r, const toml::table& t, std::string_view key, std::string& into,
                 bool required) {
  if (const auto value = r.text(t, key)) {
    into = *value;
    if (!SafeTopicLevel(into) || into.size() > kLongestName) {
      r.fail(*t.get(key), fmt::format("'{}' must not be empty or hold '+', '#', '/' or control "
                                      "characters, and be at most {} bytes",
                                      key, kLongestName));
    }
  } else if (required && t.get(key) == nullptr) {
    r.fail(t.source(), fmt::format("[sparkplug] needs '{}'", key));
  }
}

void ReadSparkplug(Reader& r, const toml::table& t, SparkplugSpec& s) {
  r.onlyKnown(t, "[sparkplug]", {"group_id", "edge_node_id", "primary_host_id"});
  SparkplugId(r, t, "group_id", s.groupId, true);
  SparkplugId(r, t, "edge_node_id", s.edgeNodeId, true);
  SparkplugId(r, t, "primary_host_id", s.primaryHostId, false);
}

void ReadHomeAssistant(Reader& r, const toml::table& t, HomeAssistantSpec& h) {
  r.onlyKnown(t, "[homeassistant]", {"discovery_prefix"});
  if (const auto prefix = r.text(t, "discovery_prefix")) {
    h.discoveryPrefix = *prefix;
    if (!SafePrefix(h.discoveryPrefix)) {
      r.fail(*t.get("discovery_prefix"),
             fmt::format("'discovery_prefix' must be topic levels separated by '/', none "
                         "empty, without '+', '#' or control characters, not starting with '$', "
                         "at most {} bytes",
                         kLongestName));
    }
  }
}

// A format's own table: required when the format is chosen, a fault when it
// is not (settings that would silently do nothing).
void ReadFormatTable(Reader& r, const toml::table& root, std::string_view key, bool chosen,
                     const std::function<void(const toml::table&)>& read) {
  const toml::node* node = root.get(key);
  if (node == nullptr) {
    if (chosen && key == "sparkplug") {
      r.fail(root.source(),
             "format \"sparkplug\" needs a [sparkplug] table with 'group_id' "
             "and 'edge_node_id'");
    }
    return;
  }
  if (!chosen) {
    r.fail(*node, fmt::format("[{}] is set but [broker] 'formats' does not list \"{}\"", key, key));
    return;
  }
  if (const auto* table = node->as_table()) {
    read(*table);
  } else {
    r.fail(*node, fmt::format("'{}' must be a table", key));
  }
}

void ReadBroker(Reader& r, const toml::table& t, BrokerSpec& b) {
  r.onlyKnown(t, "[broker]",
              {"host", "port", "client_id", "keepalive_s", "queue_limit", "topic_prefix",
               "stats_interval_s", "username", "password_file", "ca_file", "cert_file", "key_file",
               "store", "store_limit_mb", "store_commit_ms", "historical_percent", "formats"});
  ReadFormats(r, t, b.formats);
  Set(b.host, r.text(t, "host"));
  Set(b.port, r.integer(t, "port", 1, 65535));
  Set(b.clientId, r.text(t, "client_id"));
  Set(b.keepaliveS, r.integer(t, "keepalive_s", 5, 3600));
  Set(b.queueLimit, r.integer(t, "queue_limit", 1, kMaxQueueLimit));
  Set(b.statsIntervalS, r.integer(t, "stats_interval_s", 1, 86400));
  Set(b.username, r.text(t, "username"));
  Set(b.passwordFile, r.text(t, "password_file"));
  Set(b.caFile, r.text(t, "ca_file"));
  Set(b.certFile, r.text(t, "cert_file"));
  Set(b.keyFile, r.text(t, "key_file"));
  if (b.host.empty()) r.fail(t.source(), "[broker] 'host' must not be empty");
  if (const auto prefix = r.text(t, "topic_prefix")) {
    b.topicPrefix = *prefix;
    if (!SafePrefix(b.topicPrefix)) {
      r.fail(*t.get("topic_prefix"),
             fmt::format("'topic_prefix' must be topic levels separated by '/', none empty, "
                         "without '+', '#' or control characters, not starting with '$', at "
                         "most {} bytes",
                         kLongestName));
    }
  } else {
    r.fail(t.source(), "[broker] needs 'topic_prefix'");
  }
  if (!b.clientId.empty() && (!SafeTopicLevel(b.clientId) || b.clientId.size() > kLongestName)) {
    r.fail(*t.get("client_id"),
           fmt::format("'client_id' must not be empty or hold '+', '#', '/' or control "
                       "characters, and be at most {} bytes",
                       kLongestName));
  }
  if (!b.certFile.empty() != !b.keyFile.empty()) {
    r.fail(t.source(), "[broker] 'cert_file' and 'key_file' go together");
  }
  if (!b.certFile.empty() && b.caFile.empty()) {
    r.fail(t.source(), "[broker] a client certificate needs 'ca_file' (TLS)");
  }
  if (!b.passwordFile.empty() && b.username.empty()) {
    r.fail(*t.get("password_file"), "'password_file' needs 'username'");
  }
  for (const char* key : {"password_file", "ca_file", "cert_file", "key_file"}) {
    const toml::node* node = t.get(key);
    if (node == nullptr || !node->is_string()) continue;
    const std::string& path = node->as_string()->get();
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      r.fail(*node, fmt::format("'{}': {} is a directory, not a file", key, path));
      continue;
    }
    std::ifstream probe(path);
    std::string first;
    if (!probe) {
      r.fail(*node, fmt::format("'{}': cannot read {}", key, path));
    } else if (std::string_view(key) == "password_file" &&
               (!std::getline(probe, first) || first.empty() || first == "\r")) {
      // The password is the file's first line: an empty one is no password.
      r.fail(*node, fmt::format("'{}': {} holds no password on its first line", key, path));
    }
  }
}

// "host:port" or "[v6 address]:port"; the host an IP address or localhost.
bool SplitListen(std::string_view listen, std::string& host, int& port) {
  std::string_view h;
  std::string_view p;
  if (!listen.empty() && listen.front() == '[') {
    const std::size_t close = listen.find(']');
    if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':') {
      return false;
    }
    h = listen.substr(1, close - 1);
    p = listen.substr(close + 2);
    if (h.find(':') == std::string_view::npos) return false;
  } else {
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = listen.substr(0, colon);
    p = listen.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return false;  // a v6 address needs brackets
  }
  if (h.empty() || p.empty() || p.size() > 5) return false;
  if (!std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int n = std::stoi(std::string(p));
  if (n < 1 || n > 65535) return false;
  if (h != "localhost" && !std::all_of(h.begin(), h.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '.' || c == ':';
      })) {
    return false;
  }
  host = std::string(h);
  port = n;
  return true;
}

void ReadHttp(Reader& r, const toml::table& t, HttpSpec& h) {
  r.onlyKnown(t, "[http]",
              {"listen", "token_file", "allow_unauthenticated", "offline_devices_allowed"});
  Set(h.offlineDevicesAllowed, r.integer(t, "offline_devices_allowed", 0, 1'000'000));
  Set(h.listen, r.text(t, "listen"));
  Set(h.tokenFile, r.text(t, "token_file"));
  Set(h.allowUnauthenticated, r.boolean(t, "allow_unauthenticated"));
  if (h.listen.empty()) return;
  if (!SplitListen(h.listen, h.host, h.port)) {
    r.fail(t.get("listen") != nullptr ? t.get("listen")->source() : t.source(),
           fmt::format("'listen' must be address:port (an IP address or localhost, [v6]:port, "
                       "port 1 to 65535) or \"\" for no listener, not '{}'",
                       h.listen));
    return;
  }
  if (const toml::node* node = t.get("token_file"); node != nullptr && !h.tokenFile.empty()) {
    std::ifstream probe(h.tokenFile);
    std::string first;
    if (!probe) {
      r.fail(*node, fmt::format("'token_file': cannot read {}", h.tokenFile));
    } else if (!std::getline(probe, first) || Trimmed(first).size() < kShortestToken) {
      r.fail(*node, fmt::format("'token_file': {} holds no token of at least {} characters on "
                                "its first line",
                                h.tokenFile, kShortestToken));
    }
  }
  if (!h.loopback() && h.tokenFile.empty() && !h.allowUnauthenticated) {
    r.fail(t.get("listen")->source(),
           fmt::format("[http] listens on {}, beyond this machine: it needs 'token_file' (a "
                       "bearer token), or 'allow_unauthenticated = true' written out",
                       h.listen));
  }
}

// The channels it publishes: `channels = [...]` (names), `tags = { name =
// "tag" }`, `temperature_unit = "°C"`; checked against its driver's map once
// its kind and loops are known.
void ReadChannelChoice(Reader& r, const toml::table& t, DeviceSpec& d) {
  if (const toml::node* node = t.get("channels")) {
    const toml::array* list = node->as_array();
    if (list == nullptr || list->empty()) {
      r.fail(*node, "'channels' must be a list of channel names (leave it out for all)");
    } else {
      for (const toml::node& item : *list) {
        if (const auto name = item.value<std::string>()) {
          d.channels.push_back(*name);
        } else {
          r.fail(item, "'channels' holds channel names in quotes");
        }
      }
    }
  }
  if (const toml::node* node = t.get("tags")) {
    if (const toml::table* tags = node->as_table()) {
      for (const auto& [key, value] : *tags) {
        if (const auto tag = value.value<std::string>()) {
          d.tags.emplace_back(std::string(key.str()), *tag);
        } else {
          r.fail(value, fmt::format("'tags': the tag of '{}' must be a name in quotes", key.str()));
        }
      }
    } else {
      r.fail(*node, "'tags' must be a table: { \"channel\" = \"tag\", ... }");
    }
  }
  if (const auto unit = r.text(t, "temperature_unit")) {
    const bool control = std::any_of(unit->begin(), unit->end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (unit->empty() || unit->size() > 16 || control) {
      r.fail(*t.get("temperature_unit"),
             "'temperature_unit' must be a short unit such as \"°C\", \"°F\" or \"K\"");
    } else {
      d.temperatureUnit = *unit;
    }
  }
  for (const std::string& problem : ChannelChoiceProblems(d)) r.fail(t.source(), problem);
}

void ReadDevice(Reader& r, const toml::table& t, const LineSpec& line, DeviceSpec& d) {
  r.onlyKnown(t, "[[line.device]]",
              {"name", "kind", "address", "loops", "setpoint", "input_range", "phone",
               "interval_ms", "commands", "offline_probe_s", "offline_probe_max_s", "deadband",
               "channels", "tags", "temperature_unit"});
  if (const auto name = r.text(t, "name")) {
    d.name = *name;
    if (!SafeTopicLevel(d.name)) {
      r.fail(*t.get("name"), fmt::format("device name '{}' cannot be a topic level (empty, '+', "
                                         "'#', '/' or a control character)",
                                         d.name));
    } else if (d.name.size() > kLongestName) {
      r.fail(*t.get("name"),
             fmt::format("device name of {} bytes: its topics could not be published (at most {})",
                         d.name.size(), kLongestName));
    } else if (d.name == Topics::kGatewayLevel) {
      r.fail(*t.get("name"),
             fmt::format("device name '{}' is the gateway's own topic", Topics::kGatewayLevel));
    }
  } else {
    r.fail(t.source(), "device needs 'name'");
  }
  std::vector<std::string_view> kindNames;
  for (const kinds::Kind& k : kinds::PlantKinds()) kindNames.push_back(k.plantName);
  if (const auto kind = r.choice(t, "kind", kindNames)) {
    d.config.kind = kinds::PlantKinds()[*kind].kind;
  } else if (t.get("kind") == nullptr) {
    r.fail(t.source(), fmt::format("device needs 'kind' ({})", fmt::join(kindNames, " or ")));
  }
  Set(d.config.address,
      r.integer(t, "address", devbas::kLowestBusAddress, devbas::kHighestBusAddress));
  Set(d.config.loops, r.integer(t, "loops", 1, 6));
  Set(d.config.setpoint, r.integer(t, "setpoint", 0, 9));
  Set(d.config.inputRange, r.integer(t, "input_range", 0, 255));
  Set(d.intervalMs, r.integer(t, "interval_ms", 10, 86'400'000));
  Set(d.offlineProbeS, r.integer(t, "offline_probe_s", 1, 86'400));
  Set(d.offlineProbeMaxS, r.integer(t, "offline_probe_max_s", 1, 86'400));
  if (t.get("offline_probe_max_s") == nullptr) {
    // The longest pause follows a first pause set longer than its default.
    d.offlineProbeMaxS = std::max(d.offlineProbeMaxS, d.offlineProbeS);
  } else if (d.offlineProbeMaxS < d.offlineProbeS) {
    r.fail(*t.get("offline_probe_max_s"),
           fmt::format("'offline_probe_max_s' ({}) must not be shorter than 'offline_probe_s' ({})",
                       d.offlineProbeMaxS, d.offlineProbeS));
  }
  if (const toml::node* deadband = t.get("deadband")) {
    const std::optional<double> value = deadband->value<double>();
    if (!value || !(*value >= 0) || !std::isfinite(*value)) {
      r.fail(*deadband, "'deadband' must be a number of 0 or more");
    } else {
      d.deadband = *value;
    }
  }
  if (const auto policy = r.choice(t, "commands", {"none", "read", "read-write"})) {
    d.commands = static_cast<CommandPolicy>(*policy);
  }
  ReadChannelChoice(r, t, d);
  // A kind whose driver calls a modem dials its instrument's number.
  const kinds::Kind& kind = kinds::KindOf(d.config.kind);
  const bool dialled = kind.line == sim::Line::Modem;
  if (const auto phone = r.text(t, "phone")) {
    d.config.phone = *phone;
    if (!dialled) {
      std::vector<std::string_view> dialling;
      for (const kinds::Kind& k : kinds::PlantKinds()) {
        if (k.line == sim::Line::Modem) dialling.push_back(k.plantName);
      }
      r.fail(*t.get("phone"),
             fmt::format("'phone' is for {} devices", fmt::join(dialling, " or ")));
    } else if (!lines::ValidPhoneNumber(*phone)) {
      r.fail(*t.get("phone"),
             fmt::format("'phone' may hold up to {} digits, blanks and + * # , - ( ) W P T only",
                         lines::kMaxPhoneLength));
    }
  } else if (dialled && line.kind == LineKind::Modem) {
    r.fail(t.source(), fmt::format("a {} on a modem line needs 'phone'", kind.plantName));
  }
  if (dialled && line.kind == LineKind::Serial) {
    r.fail(t.source(),
           fmt::format("a {} is reached through a modem: its line needs 'modem', not 'port'",
                       kind.plantName));
  }
  if (!dialled && line.kind == LineKind::Modem) {
    r.fail(t.source(), fmt::format("a {} sits on a serial line: its line needs 'port', not 'modem'",
                                   kind.plantName));
  }
}

void ReadLine(Reader& r, const toml::table& t, LineSpec& line) {
  r.onlyKnown(t, "[[line]]",
              {"name", "port", "modem", "sim", "baud", "parity", "data_bits", "stop_bits",
               "reply_timeout_ms", "interval_ms", "device"});
  if (const auto name = r.text(t, "name")) {
    line.name = *name;
    if (line.name.empty()) r.fail(*t.get("name"), "line name must not be empty");
  } else {
    r.fail(t.source(), "line needs 'name'");
  }
  const auto port = r.text(t, "port");
  const auto modem = r.text(t, "modem");
  const auto sim = r.boolean(t, "sim");
  const int ways = (port ? 1 : 0) + (modem ? 1 : 0) + (sim.value_or(false) ? 1 : 0);
  if (ways != 1) {
    r.fail(t.source(), "a line needs exactly one of 'port', 'modem' or 'sim = true'");
  }
  if (port) {
    line.kind = LineKind::Serial;
    line.path = *port;
  } else if (modem) {
    line.kind = LineKind::Modem;
    line.path = *modem;
  }
  if ((port && port->empty()) || (modem && modem->empty())) {
    r.fail(t.source(), "a line's port must not be empty");
  } else if (!line.path.empty() && lines::IsNetLineName(line.path)) {
    std::string error;
    if (!lines::ParseNetAddress(line.path, error)) {
      r.fail(*t.get(port ? "port" : "modem"), fmt::format("'{}': {}", line.path, error));
    }
  }
  Set(line.settings.baud, r.integer(t, "baud", 50, 4'000'000));
  // The line speeds the command line takes, no others: a speed no port can
  // be set to is a fault of the file, not a line that retries forever.
  if (const toml::node* baud = t.get("baud"); baud != nullptr && baud->is_integer()) {
    if (const std::string problem = lines::LineSpeedProblem(std::to_string(line.settings.baud));
        !problem.empty()) {
      r.fail(*baud, "'baud': " + problem);
    }
  }
  if (const auto parity = r.choice(t, "parity", {"N", "E", "O"})) {
    line.settings.parity = "NEO"[*parity];
  }
  Set(line.settings.dataBits, r.integer(t, "data_bits", 5, 8));
  Set(line.settings.stopBits, r.integer(t, "stop_bits", 1, 2));
  Set(line.replyTimeoutMs, r.integer(t, "reply_timeout_ms", 1, 60'000));
  // The devices' interval unless one says otherwise.
  std::int64_t interval = kDefaultIntervalMs;
  Set(interval, r.integer(t, "interval_ms", 10, 86'400'000));

  const toml::node* devices = t.get("device");
  if (devices == nullptr) {
    r.fail(t.source(), "a line needs at least one [[line.device]]");
    return;
  }
  const auto* array = devices->as_array();
  if (array == nullptr || !array->is_array_of_tables() || array->empty()) {
    r.fail(*devices, "'device' must be a list of [[line.device]] tables");
    return;
  }
  for (const toml::node& node : *array) {
    DeviceSpec d;
    d.intervalMs = interval;
    ReadDevice(r, *node.as_table(), line, d);
    line.devices.push_back(std::move(d));
  }
}

// The bus addresses a device answers at: a QZ34M's loops, one each from its
// address on; a QZ46 its address.
std::pair<std::int64_t, std::int64_t> AddressRange(const runner::DeviceConfig& c) {
  return {c.address, std::int64_t{c.address} + kinds::AddressSpan(c.kind, c.loops) - 1};
}

std::string RangeText(std::pair<std::int64_t, std::int64_t> range) {
  return range.first == range.second ? fmt::format("address {}", range.first)
                                     : fmt::format("addresses {} to {}", range.first, range.second);
}

// How a device that answers at several addresses comes to occupy them, for
// a message about its addresses; empty for a device of one address.
std::string SpanText(const DeviceSpec& d) {
  const kinds::Kind& kind = kinds::KindOf(d.config.kind);
  if (!kind.addressPerLoop || d.config.loops <= 1) return {};
  return fmt::format(
      "; '{}' is a {} of address {} and loops {}: it occupies one address per "
      "loop, {} to {} (address to address + loops - 1)",
      d.name, kind.label, d.config.address, d.config.loops, d.config.address,
      std::int64_t{d.config.address} + kinds::AddressSpan(d.config.kind, d.config.loops) - 1);
}

// Devices that share a wire must answer at addresses of their own: two that
// overlap would both answer one request and spoil each other's replies. On a
// modem line only devices dialled at the same number share a wire; a
// simulated line gives each device an instrument of its own.
void CheckAddresses(Reader& r, const toml::node& lineNode, const LineSpec& line) {
  if (line.kind == LineKind::Sim) return;
  const auto* devices = lineNode.as_table()->get("device");
  if (devices == nullptr || devices->as_array() == nullptr) return;
  for (std::size_t i = 0; i < line.devices.size(); ++i) {
    const DeviceSpec& d = line.devices[i];
    const auto range = AddressRange(d.config);
    for (std::size_t j = 0; j < i; ++j) {
      const DeviceSpec& e = line.devices[j];
      if (line.kind == LineKind::Modem && e.config.phone != d.config.phone) continue;
      const auto other = AddressRange(e.config);
      if (range.first <= other.second && other.first <= range.second) {
        r.fail(*devices->as_array()->get(i),
               fmt::format("device '{}' at {} overlaps device '{}' at {} on line '{}'{}{}: "
                           "change 'address' or 'loops' so that no address is shared",
                           d.name, RangeText(range), e.name, RangeText(other), line.name,
                           SpanText(d), SpanText(e)));
        break;
      }
    }
  }
}

// Two names for one port (a by-id link and the node it leads to) are the
// same port.
bool SamePort(const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (lines::IsNetLineName(a) || lines::IsNetLineName(b)) {
    // One port of a device server, however the scheme or the host's case
    // is written.
    std::string error;
    const auto x = lines::ParseNetAddress(a, error);
    const auto y = lines::ParseNetAddress(b, error);
    const auto lower = [](std::string text) {
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return text;
    };
    return x && y && x->port == y->port && lower(x->host) == lower(y->host);
  }
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

ConfigResult Read(const toml::table& root, std::string_view source) {
  Reader r(source);
  GatewayConfig config;
  r.onlyKnown(root, "the file", {"broker", "http", "line", "sparkplug", "homeassistant"});
  if (const toml::node* http = root.get("http"); http != nullptr) {
    if (const auto* table = http->as_table()) {
      ReadHttp(r, *table, config.http);
    } else {
      r.fail(*http, "'http' must be a table");
    }
  } else {
    SplitListen(config.http.listen, config.http.host, config.http.port);
  }
  const toml::node* broker = root.get("broker");
  if (broker == nullptr) {
    r.fail(root.source(), "the file needs a [broker] table");
  } else if (const auto* table = broker->as_table()) {
    ReadBroker(r, *table, config.broker);
    ReadStore(r, *table, config.store);
  } else {
    r.fail(*broker, "'broker' must be a table");
  }
  const Formats& formats = config.broker.formats;
  ReadFormatTable(r, root, "sparkplug", formats.sparkplug,
                  [&](const toml::table& t) { ReadSparkplug(r, t, config.sparkplug); });
  ReadFormatTable(r, root, "homeassistant", formats.homeassistant,
                  [&](const toml::table& t) { ReadHomeAssistant(r, t, config.homeassistant); });
  const toml::node* lineNode = root.get("line");
  const auto* lineArray = lineNode != nullptr ? lineNode->as_array() : nullptr;
  if (lineNode == nullptr) {
    r.fail(root.source(), "the file needs at least one [[line]]");
  } else if (lineArray == nullptr || !lineArray->is_array_of_tables()) {
    r.fail(*lineNode, "'line' must be a list of [[line]] tables");
  } else {
    std::set<std::string> lineNames;
    std::set<std::string> deviceNames;
    for (const toml::node& node : *lineArray) {
      LineSpec line;
      ReadLine(r, *node.as_table(), line);
      if (!line.name.empty() && !lineNames.insert(line.name).second) {
        r.fail(node, fmt::format("line name '{}' is used twice", line.name));
      }
      CheckAddresses(r, node, line);
      for (const LineSpec& earlier : config.lines) {
        if (line.kind != LineKind::Sim && earlier.kind != LineKind::Sim && !line.path.empty() &&
            SamePort(line.path, earlier.path)) {
          r.fail(node, fmt::format("line '{}' uses the port {} of line '{}': a port carries one "
                                   "line",
                                   line.name, line.path, earlier.name));
          break;
        }
      }
      const auto* devices = node.as_table()->get("device");
      for (std::size_t i = 0; i < line.devices.size(); ++i) {
        const std::string& name = line.devices[i].name;
        if (!name.empty() && !deviceNames.insert(name).second) {
          r.fail(*devices->as_array()->get(i), fmt::format("device name '{}' is used twice", name));
        }
      }
      config.lines.push_back(std::move(line));
    }
  }
  ConfigResult result;
  if (r.ok()) {
    result.config = std::move(config);
  } else {
    result.errors = r.take();
  }
  return result;
}

}  // namespace

bool HttpSpec::loopback() const {
  if (host == "localhost" || host == "::1") return true;
  return host.starts_with("127.") && host.find(':') == std::string::npos;
}

std::optional<std::string> ReadToken(const std::string& path) {
  std::ifstream in(path);
  std::string first;
  if (!in || !std::getline(in, first)) return std::nullopt;
  std::string token = Trimmed(first);
  if (token.size() < kShortestToken) return std::nullopt;
  return token;
}

std::string BrokerSpec::effectiveClientId() const {
  if (!clientId.empty()) return clientId;
  if (!keptClientId.empty()) return keptClientId;
  return discoveryNodeId();
}

std::string BrokerSpec::discoveryNodeId() const {
  if (!clientId.empty()) return clientId;
  std::string id = "qzhost-" + topicPrefix;
  std::replace(id.begin(), id.end(), '/', '-');
  return id;
}

bool SafeTopicLevel(std::string_view name) {
  if (name.empty()) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '+' || c == '#' || c == '/' || u < 0x20 || u == 0x7f;
  });
}

const char* PolicyName(CommandPolicy policy) {
  switch (policy) {
    case CommandPolicy::None:
      return "none";
    case CommandPolicy::Read:
      return "read";
    case CommandPolicy::ReadWrite:
      return "read-write";
  }
  return "?";
}

namespace {

// The byte of `text` at a line and column (both from 1) as the TOML reader
// counts them, or none past the end.
std::optional<char> CharAt(std::string_view text, std::uint32_t line, std::uint32_t column) {
  std::size_t at = 0;
  for (std::uint32_t l = 1; l < line; ++l) {
    at = text.find('\n', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  // Columns count characters: the bytes that continue a UTF-8 character
  // are stepped over.
  for (std::uint32_t c = 1; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (c++ == column) return text[at];
  }
  return std::nullopt;
}

// The TOML reader's words for the mistakes a hand-written file makes most,
// said as what is wrong and what to write instead; its own words otherwise.
std::string PlainParseError(std::string_view description, std::string_view text,
                            const toml::source_position& at) {
  const auto has = [&](std::string_view part) {
    return description.find(part) != std::string_view::npos;
  };
  const bool inString = description.starts_with("Error while parsing string") ||
                        description.starts_with("Error while parsing literal string");
  if (inString && (has("control characters") || has("end-of-file"))) {
    const std::optional<char> c = CharAt(text, at.line, at.column);
    if (!c || *c == '\n' || *c == '\r') {
      return "a string is not closed: its closing quote is missing on this line (a string "
             "ends on the line it starts)";
    }
    return fmt::format(
        "a string holds the control character 0x{:02X}: write it as an escape (\\u{:04X}) or "
        "leave it out",
        static_cast<unsigned char>(*c), static_cast<unsigned char>(*c));
  }
  if (has("could not determine value type")) {
    return "this value is not a number, true, false, a quoted string or a [list]: put text in "
           "double quotes (port = \"/dev/ttyUSB0\")";
  }
  if (description.starts_with("Error while parsing key-value pair") &&
      has("expected a comment or whitespace")) {
    return "more than a value after '=': write one key = value per line (a comment starts "
           "with #)";
  }
  if (const std::size_t redefine = description.find("cannot redefine existing ");
      redefine != std::string_view::npos) {
    // "... existing <kind> 'name'": the name is what was written twice.
    const std::size_t quote = description.find('\'', redefine);
    const std::size_t close =
        quote == std::string_view::npos ? quote : description.find('\'', quote + 1);
    const std::string_view name = close == std::string_view::npos
                                      ? std::string_view()
                                      : description.substr(quote, close - quote + 1);
    return fmt::format(
        "{} is written twice in its table: give each key, and each [table], "
        "once ([[line]] and [[line.device]] may repeat)",
        name.empty() ? std::string_view("a key") : name);
  }
  if (description.starts_with("Error while parsing table header") && has("expected ']'")) {
    return "a table header is not closed: write it as [name] or [[name]] on a line of its own";
  }
  return std::string(description);
}

}  // namespace

ConfigResult ParseConfig(std::string_view text, std::string_view source) {
  try {
    const toml::table root = toml::parse(text, source);
    return Read(root, source);
  } catch (const toml::parse_error& e) {
    ConfigResult result;
    result.errors.push_back(fmt::format("{}:{}:{}: {}", source, e.source().begin.line,
                                        e.source().begin.column,
                                        PlainParseError(e.description(), text, e.source().begin)));
    return result;
  } catch (const std::exception& e) {
    ConfigResult result;
    result.errors.push_back(fmt::format("{}: {}", source, e.what()));
    return result;
  }
}

ConfigResult LoadConfig(const std::string& path) {
  const auto unreadable = [&](const std::string& why) {
    ConfigResult result;
    result.errors.push_back(fmt::format("{}: cannot read the plant file: {}", path, why));
    return result;
  };
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return unreadable("it is a directory; name the plant file (a .toml file) itself");
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno;
    if (error == ENOENT) {
      const bool relative = std::filesystem::path(path).is_relative();
      return unreadable(fmt::format(
          "{}; check the path{}, or write one with qzhost scan --emit-config {}",
          std::strerror(error),
          relative ? " (it is taken from the directory the command runs in)" : "", path));
    }
    if (error == EACCES) {
      return unreadable(fmt::format("{}; the user running qzhost needs read permission on it",
                                    std::strerror(error)));
    }
    return unreadable(error != 0 ? std::string(std::strerror(error)) : "it cannot be opened");
  }
  std::ostringstream text;
  text << in.rdbuf();
  return ParseConfig(text.str(), path);
}

std::string DefaultStorePath(const std::string& configPath, const char* stateDirectory) {
  const std::filesystem::path config(configPath);
  const std::string name = config.stem().string() + ".store";
  if (stateDirectory != nullptr && *stateDirectory != '\0') {
    // systemd lists several directories separated by ':'; the first is ours.
    const std::string_view dirs(stateDirectory);
    return (std::filesystem::path(std::string(dirs.substr(0, dirs.find(':')))) / name).string();
  }
  return (config.parent_path() / name).string();
}

std::string PlanText(const GatewayConfig& config) {
  const BrokerSpec& b = config.broker;
  std::string out =
      fmt::format("broker {}:{} client {} keepalive {} s, {}\n", b.host, b.effectivePort(),
                  b.effectiveClientId(), b.keepaliveS, b.tls() ? "TLS" : "plain");
  if (b.tls()) {
    out += fmt::format("  CA {}{}\n", b.caFile,
                       b.certFile.empty() ? "" : ", client certificate " + b.certFile);
  }
  if (!b.username.empty()) {
    out += fmt::format("  user {}, password from {}\n", b.username,
                       b.passwordFile.empty() ? "QZ_MQTT_PASSWORD (if set)" : b.passwordFile);
  }
  out += fmt::format("  queue {} data messages, statistics every {} s\n", b.queueLimit,
                     b.statsIntervalS);
  const StoreSpec& s = config.store;
  if (s.memory) {
    out += "  store: memory (the queue above; lost when the gateway ends)\n";
  } else {
    out += fmt::format(
        "  store: {} (up to {} MB, commits every {} ms, backlog up to {} % of hand-overs)\n",
        s.path, s.limitMb, s.commitMs, s.historicalPercent);
  }
  const Topics topics(b.topicPrefix);
  out += fmt::format("  formats: {}\n", FormatsText(b.formats));
  // One last will per connection: Sparkplug B's NDEATH takes it when chosen.
  out += fmt::format("  {} (retained{})\n", topics.gatewayState(),
                     b.formats.sparkplug ? "" : ", last will offline");
  const HttpSpec& h = config.http;
  if (!h.enabled()) {
    out += "http: off\n";
  } else if (!h.tokenFile.empty()) {
    out += fmt::format("http {} read-only, {}, bearer token from {}\n", h.listen,
                       h.loopback() ? "loopback" : "NOT loopback", h.tokenFile);
  } else if (h.loopback()) {
    out += fmt::format("http {} read-only, loopback only, no token\n", h.listen);
  } else {
    out += fmt::format(
        "http {} read-only, WITHOUT AUTHENTICATION (allow_unauthenticated = true): anyone who "
        "reaches this address reads the plant's state\n",
        h.listen);
  }
  for (const LineSpec& line : config.lines) {
    const char* kind = line.kind == LineKind::Serial  ? "serial"
                       : line.kind == LineKind::Modem ? "modem"
                                                      : "simulated";
    out += fmt::format("line {}: {} {}", line.name, kind, line.path);
    if (line.kind != LineKind::Sim) {
      out += fmt::format(" {} {}{}{}", line.settings.baud, line.settings.dataBits,
                         line.settings.parity, line.settings.stopBits);
      if (line.replyTimeoutMs > 0) out += fmt::format(", reply timeout {} ms", line.replyTimeoutMs);
    }
    out += '\n';
    for (const DeviceSpec& d : line.devices) {
      out += fmt::format("  device {}: {} address {}", d.name, runner::KindName(d.config.kind),
                         d.config.address);
      if (kinds::KindOf(d.config.kind).addressPerLoop)
        out += fmt::format(" loops {}", d.config.loops);
      if (!d.config.phone.empty()) out += fmt::format(" phone {}", d.config.phone);
      out += fmt::format(" every {} ms, commands {}, offline probed after {} s to {} s\n",
                         d.intervalMs, PolicyName(d.commands), d.offlineProbeS, d.offlineProbeMaxS);
      if (b.formats.json) {
        out +=
            fmt::format("    {} {} {} {} -> {}\n", topics.data(d.name), topics.state(d.name),
                        topics.stats(d.name), topics.command(d.name), topics.commandResult(d.name));
      }
    }
  }
  return out + ConventionsPlanText(config);
}

}  // namespace qz::gateway
