#include "host/gateway/config/PlantChange.h"

#include <algorithm>
#include <map>

namespace qz::gateway {

namespace {

// The number of members of an aggregate: how many initialisers it takes.
struct AnyMember {
  template <typename T>
  operator T() const;  // NOLINT(google-explicit-constructor): declared only, never called
};
template <typename T, typename... Members>
constexpr std::size_t MemberCount() {
  if constexpr (requires { T{Members{}..., AnyMember{}}; }) {
    return MemberCount<T, Members..., AnyMember>();
  } else {
    return sizeof...(Members);
  }
}

// A reload compares every setting of the file: each member of these is
// either noted below as waiting for the next start, compared with its line
// or device, or followed by a part as the reload tells it. A member added
// to one of them stops the build here until it is placed.
static_assert(MemberCount<BrokerSpec>() == 14, "place the new [broker] setting in AtNextStart");
static_assert(MemberCount<StoreSpec>() == 5, "place the new store setting in AtNextStart");
static_assert(MemberCount<HttpSpec>() == 6, "place the new [http] setting in AtNextStart");
static_assert(MemberCount<SparkplugSpec>() == 3, "place the new [sparkplug] setting");
static_assert(MemberCount<HomeAssistantSpec>() == 1, "place the new [homeassistant] setting");
static_assert(MemberCount<GatewayConfig>() == 6, "place the new section in ComparePlants");

// Each setting whose change waits for the next start, named as in the file.
void AtNextStart(const GatewayConfig& a, const GatewayConfig& b, std::vector<std::string>& out) {
  const auto note = [&out](bool differs, const char* name) {
    if (differs) out.emplace_back(name);
  };
  const BrokerSpec& x = a.broker;
  const BrokerSpec& y = b.broker;
  note(x.host != y.host, "[broker] host");
  note(x.port != y.port, "[broker] port");
  note(x.clientId != y.clientId, "[broker] client_id");
  note(x.keepaliveS != y.keepaliveS, "[broker] keepalive_s");
  note(x.queueLimit != y.queueLimit, "[broker] queue_limit");
  note(x.topicPrefix != y.topicPrefix, "[broker] topic_prefix");
  note(x.statsIntervalS != y.statsIntervalS, "[broker] stats_interval_s");
  note(x.username != y.username, "[broker] username");
  note(x.passwordFile != y.passwordFile, "[broker] password_file");
  note(x.caFile != y.caFile, "[broker] ca_file");
  note(x.certFile != y.certFile, "[broker] cert_file");
  note(x.keyFile != y.keyFile, "[broker] key_file");
  note(x.formats != y.formats, "[broker] formats");
  // keptClientId is the plant's state, not the file's: the running one stays.
  // The store: a path left to its default place is the running one.
  note(a.store.memory != b.store.memory ||
           (!b.store.memory && !b.store.path.empty() && b.store.path != a.store.path),
       "[broker] store");
  note(a.store.limitMb != b.store.limitMb, "[broker] store_limit_mb");
  note(a.store.commitMs != b.store.commitMs, "[broker] store_commit_ms");
  note(a.store.historicalPercent != b.store.historicalPercent, "[broker] historical_percent");
  note(a.sparkplug.groupId != b.sparkplug.groupId, "[sparkplug] group_id");
  note(a.sparkplug.edgeNodeId != b.sparkplug.edgeNodeId, "[sparkplug] edge_node_id");
  note(a.sparkplug.primaryHostId != b.sparkplug.primaryHostId, "[sparkplug] primary_host_id");
  note(a.homeassistant.discoveryPrefix != b.homeassistant.discoveryPrefix,
       "[homeassistant] discovery_prefix");
  // host and port are read from listen.
  note(a.http.listen != b.http.listen, "[http] listen");
  note(a.http.allowUnauthenticated != b.http.allowUnauthenticated, "[http] allow_unauthenticated");
  note(a.http.offlineDevicesAllowed != b.http.offlineDevicesAllowed,
       "[http] offline_devices_allowed");
  // A token asked for where there was none, or none where there was one,
  // changes who may read: the listener's rules are those of the start. The
  // token itself is read again (PlantChange::readToken).
  note(a.http.tokenFile.empty() != b.http.tokenFile.empty(), "[http] token_file");
}

}  // namespace

PlantChange ComparePlants(const GatewayConfig& running, const GatewayConfig& next) {
  PlantChange change;
  change.runsOnAs.assign(running.lines.size(), -1);
  change.starts.assign(next.lines.size(), true);
  for (std::size_t i = 0; i < running.lines.size(); ++i) {
    for (std::size_t j = 0; j < next.lines.size(); ++j) {
      if (change.starts[j] && running.lines[i] == next.lines[j]) {
        change.runsOnAs[i] = static_cast<int>(j);
        change.starts[j] = false;
        break;
      }
    }
  }
  std::map<std::string, const DeviceSpec*> before;
  for (const LineSpec& l : running.lines) {
    for (const DeviceSpec& d : l.devices) before[d.name] = &d;
  }
  std::map<std::string, const DeviceSpec*> after;
  for (const LineSpec& l : next.lines) {
    for (const DeviceSpec& d : l.devices) after[d.name] = &d;
  }
  for (const auto& [name, d] : after) {
    const auto was = before.find(name);
    if (was == before.end()) {
      change.added.push_back(name);
    } else if (*was->second != *d) {
      change.changed.push_back(name);
    }
  }
  for (const auto& [name, d] : before) {
    if (after.count(name) == 0) change.removed.push_back(name);
  }
  AtNextStart(running, next, change.atNextStart);
  change.readToken =
      running.http.enabled() && !running.http.tokenFile.empty() && !next.http.tokenFile.empty();
  return change;
}

}  // namespace qz::gateway
