#include "host/gateway/Gateway.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "host/gateway/config/PlantChange.h"
#include "host/gateway/config/Topics.h"
#include "host/gateway/formats/homeassistant/HomeAssistant.h"
#include "host/gateway/formats/json/JsonFormat.h"
#include "host/gateway/formats/sparkplug/Sparkplug.h"
#include "host/gateway/poll/CommandRouter.h"
#include "host/gateway/poll/Probe.h"
#include "host/gateway/poll/Publisher.h"
#include "host/gateway/state/PlantState.h"
#include "host/gateway/store/Store.h"
#include "host/gateway/window/HttpServer.h"

namespace qz::gateway {

namespace {

using Clock = std::chrono::steady_clock;

// The records kept for Sparkplug B sent as historical data, at most this
// many a second: what a hundred devices polled every 100 ms make, so that
// an outage of a plant that size comes back within its own length, and
// the session is never flooded.
constexpr std::int64_t kHistoryPerSecond = 1000;

// The running plant: its workers, swapped under `lock` (commands are routed
// to them from the broker client's thread meanwhile).
struct Plant {
  GatewayConfig config;
  std::string configPath;
  std::vector<std::unique_ptr<LineWorker>> workers;
  Publisher* publisher = nullptr;  // the formats the lines publish in
  // The parts that follow a reload beside the lines: the formats chosen and
  // the window, when there is one.
  std::vector<FollowsReload*> followers;
  bool window = false;
  std::shared_mutex lock;
};

// The file read anew on a hang-up. A file with faults is refused with them
// and the plant runs on. The running plant and the file are compared once
// (PlantChange) and every part follows that comparison: lines whose settings
// and devices did not change run on untouched, changed ones end after their
// exchange under way and start with the new settings, removed devices are
// published offline; Sparkplug B and Home Assistant bury what is gone and
// announce what is new; the window takes the token file's token anew.
// Settings that take effect only at the next start are named in the log.
void Reload(Plant& plant, Outbox& out, Log& log) {
  ConfigResult loaded = LoadConfig(plant.configPath);
  std::optional<std::string> token;
  if (loaded.config && plant.window && !loaded.config->http.tokenFile.empty() &&
      !plant.config.http.tokenFile.empty()) {
    token = ReadToken(loaded.config->http.tokenFile);
    if (!token) {
      loaded.errors.push_back(
          fmt::format("{}: cannot read a token of at least {} characters from "
                      "[http] token_file {}",
                      plant.configPath, kShortestToken, loaded.config->http.tokenFile));
      loaded.config.reset();
    }
  }
  if (!loaded.config) {
    for (const std::string& e : loaded.errors) log.line("reload refused: " + e);
    log.line("reload refused: the plant runs on as it was");
    return;
  }
  GatewayConfig& next = *loaded.config;
  PlantChange change = ComparePlants(plant.config, next);
  change.token = token;

  // What ends: changed and removed lines. Taken out of the plant first, so
  // that no command reaches them, then stopped. The plant's workers stay in
  // the order of its lines.
  std::vector<std::unique_ptr<LineWorker>> slots(next.lines.size());
  std::vector<std::unique_ptr<LineWorker>> ending;
  {
    const std::unique_lock lock(plant.lock);
    for (std::size_t i = 0; i < plant.workers.size(); ++i) {
      const int as = i < change.runsOnAs.size() ? change.runsOnAs[i] : -1;
      if (as >= 0) {
        slots[static_cast<std::size_t>(as)] = std::move(plant.workers[i]);
      } else {
        ending.push_back(std::move(plant.workers[i]));
      }
    }
    plant.workers.clear();
    for (auto& w : slots) {
      if (w) plant.workers.push_back(std::move(w));
    }
  }
  const std::set<std::string> removed(change.removed.begin(), change.removed.end());
  for (auto& w : ending) {
    std::set<std::string> continuing;
    for (const DeviceSpec& d : w->spec().devices) {
      if (removed.count(d.name) == 0) continuing.insert(d.name);
    }
    w->stop("removed from the configuration", std::move(continuing));
  }
  const std::size_t stopped = ending.size();
  ending.clear();
  // The conventions learn of the new devices before any line of them runs.
  for (FollowsReload* part : plant.followers) part->reload(next, change);
  std::vector<std::unique_ptr<LineWorker>> started;
  for (std::size_t j = 0; j < next.lines.size(); ++j) {
    if (!change.starts[j]) continue;
    auto worker = std::make_unique<LineWorker>(next.lines[j], plant.config.broker.topicPrefix,
                                               plant.config.broker.statsIntervalS, out,
                                               *plant.publisher, log);
    worker->start();
    started.push_back(std::move(worker));
  }
  const std::size_t starting = started.size();
  {
    // The running workers, in the order of the new file's lines.
    const std::unique_lock lock(plant.lock);
    std::vector<std::unique_ptr<LineWorker>> ordered;
    auto kept = plant.workers.begin();
    auto fresh = started.begin();
    for (std::size_t j = 0; j < next.lines.size(); ++j) {
      ordered.push_back(change.starts[j] ? std::move(*fresh++) : std::move(*kept++));
    }
    plant.workers = std::move(ordered);
  }
  // What takes effect only at the next start stays as it was started.
  next.broker = plant.config.broker;
  next.store = plant.config.store;
  next.sparkplug = plant.config.sparkplug;
  next.homeassistant = plant.config.homeassistant;
  const std::string tokenFile = next.http.tokenFile;
  next.http = plant.config.http;
  if (token) next.http.tokenFile = tokenFile;
  plant.config = std::move(next);
  std::string line =
      fmt::format("configuration reloaded: {} lines unchanged, {} stopped, {} started",
                  plant.workers.size() - starting, stopped, starting);
  if (change.devicesChanged()) {
    line += fmt::format("; devices: {} added, {} removed, {} changed", change.added.size(),
                        change.removed.size(), change.changed.size());
  }
  if (token) line += "; window token read again";
  if (!change.atNextStart.empty()) {
    line += "; at the next start only: " + fmt::format("{}", fmt::join(change.atNextStart, ", "));
  }
  log.line(line);
}

// The outbox the lines number their records through: each device's seq
// continues from the higher of what the store and the plant's state know,
// and every number given is noted in the state (reserved there first when
// no store commits it with its record).
class NumberedOutbox final : public Outbox {
 public:
  NumberedOutbox(Outbox& inner, Store* store, PlantState& state)
      : inner_(inner), store_(store), state_(state) {}
  void data(const std::string& topic, std::string payload) override {
    inner_.data(topic, std::move(payload));
  }
  void record(const std::string& topic, std::string payload, const std::string& device,
              std::uint64_t seq) override {
    state_.given(device, seq, store_ != nullptr);
    inner_.record(topic, std::move(payload), device, seq);
  }
  std::uint64_t firstSeq(const std::string& device) override {
    std::optional<std::uint64_t> last = state_.last(device);
    if (store_ != nullptr) {
      if (const auto kept = store_->lastSeq(device)) last = std::max(last.value_or(0), *kept);
    }
    return last ? *last + 1 : ClockSeq();
  }
  void state(const std::string& topic, std::string payload) override {
    inner_.state(topic, std::move(payload));
  }
  void transient(const std::string& topic, std::string payload) override {
    inner_.transient(topic, std::move(payload));
  }
  void session(const std::string& topic, std::string payload, int qos) override {
    inner_.session(topic, std::move(payload), qos);
  }
  void clearRetained(const std::string& topic) override { inner_.clearRetained(topic); }

 private:
  Outbox& inner_;
  Store* store_;
  PlantState& state_;
};

// Until `stop` turns true: the log's held-back lines said, the file
// reloaded on a hang-up, and the client's counters published on the
// gateway's statistics topic every `intervalS`.
void RunUntilStopped(MqttClient& client, Log& log, const Topics& topics, int intervalS,
                     const std::atomic<bool>& stop, std::atomic<int>* hangups, Plant& plant,
                     Outbox& out, Store* store) {
  auto statsDue = Clock::now() + std::chrono::seconds(intervalS);
  while (!stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log.flush();
    if (hangups != nullptr && hangups->exchange(0) > 0) {
      log.line("SIGHUP: reloading " + plant.configPath);
      Reload(plant, out, log);
    }
    if (Clock::now() >= statsDue) {
      const MqttClient::Counters c = client.counters();
      nlohmann::json stats{{"queued", c.queued},
                           {"unacknowledged", c.unacknowledged},
                           {"dropped", c.dropped},
                           {"published", c.published}};
      if (store != nullptr) stats["stored"] = store->held();
      client.transient(topics.gatewayStats(), stats.dump());
      statsDue += std::chrono::seconds(intervalS);
    }
  }
}

// The configured gateway served until `stop`: the client, a worker per
// line, commands routed to them, then everything stopped in order.
void Run(GatewayConfig config, const std::string& configPath, const std::string& stateBase,
         Log& log, const std::atomic<bool>& stop, std::atomic<int>* hangups) {
  // The plant's lock first: a second gateway of the plant stops here, before
  // it reads the store or speaks to the broker.
  PlantState kept(stateBase);
  if (const std::string warning = StateWarning(kept); !warning.empty()) log.line(warning);
  BrokerSpec& broker = config.broker;
  if (broker.clientId.empty()) {
    broker.keptClientId = kept.clientId(broker.discoveryNodeId(), broker.discoveryNodeId());
  }
  const Topics topics(broker.topicPrefix);
  MqttClient client(broker, BrokerPassword(broker), log);
  // Records pass through the durable store unless the memory queue is asked
  // for; the store is given up before the client.
  std::optional<Store> store;
  if (!config.store.memory) {
    store.emplace(config.store, client, log);
    store->keepSeqsIn(&kept);
  }
  Outbox& inner = store ? static_cast<Outbox&>(*store) : client;
  NumberedOutbox out(inner, store ? &*store : nullptr, kept);
  // The formats chosen, each behind the one publisher the lines call. Our
  // JSON records go through the store; Sparkplug B's and Home Assistant's
  // messages belong to the broker session under way.
  PublisherSet publishers;
  std::optional<JsonFormat> json;
  std::optional<SparkplugNode> sparkplug;
  std::optional<HomeAssistantDiscovery> discovery;
  if (broker.formats.json) publishers.add(json.emplace(broker.topicPrefix, out));
  if (broker.formats.sparkplug) publishers.add(sparkplug.emplace(config, client, log));
  if (broker.formats.homeassistant) publishers.add(discovery.emplace(config, client, log));
  // Nothing of Sparkplug B's or Home Assistant's waits for a broker that is
  // away: a session the broker keeps is for our JSON data alone.
  client.setCleanSession(!broker.formats.json);

  Plant plant;
  plant.config = config;
  plant.configPath = configPath;
  plant.publisher = &publishers;
  for (const LineSpec& line : config.lines) {
    plant.workers.push_back(std::make_unique<LineWorker>(
        line, broker.topicPrefix, broker.statsIntervalS, out, publishers, log));
  }
  CommandRouter router(topics, plant.workers, out, log);
  // A command runs only if it came over this connection: one that the
  // broker kept in our session while the gateway was away never runs late.
  if (broker.formats.json) {
    client.subscribeLive(topics.commands(),
                         [&router, &plant](const std::string& topic, const std::string& payload) {
                           const std::shared_lock lock(plant.lock);
                           router.route(topic, payload);
                         });
  }
  if (sparkplug) {
    SparkplugNode& node = *sparkplug;
    node.attach(&plant.workers);
    if (store) {
      // What the session cannot take waits in the store and comes back as
      // historical data once it is live: at most kHistoryPerSecond, and no
      // more in one commit interval than a quarter of what the session's
      // queue holds, so that live messages are never dropped behind it.
      Store& s = *store;
      node.keepMissed([&s](const std::string& device,
                           std::string record) { s.keepForSparkplug(device, std::move(record)); },
                      [&s] { s.retrySparkplug(); });
      const auto perInterval = static_cast<std::size_t>(
          kHistoryPerSecond * std::max<std::int64_t>(config.store.commitMs, 1) / 1000);
      s.replayToSparkplug(
          [&node](const std::string& device, const std::string& record) {
            return node.replay(device, record);
          },
          std::clamp<std::size_t>(perInterval, 1, std::max<std::size_t>(broker.queueLimit / 4, 1)));
    }
    // bdSeq goes on across runs, as a Sparkplug host expects of an edge node.
    node.keepBdSeq([&kept] { return kept.nextBdSeq(); });
    client.setWill([&node] {
      SparkplugNode::Death death = node.nextWill();
      return MqttClient::Will{std::move(death.topic), std::move(death.payload), 1, false};
    });
    client.onSession([&node, &plant](bool up) {
      const std::shared_lock lock(plant.lock);
      node.session(up);
    });
    // Commands at QoS 0: one sent while the gateway is away is not held for
    // it and run late. Routed under the plant's lock, as a reload swaps
    // the lines.
    const auto command = [&node, &plant](const std::string& topic, const std::string& payload) {
      const std::shared_lock lock(plant.lock);
      node.command(topic, payload);
    };
    client.subscribeLive(node.topics().node("NCMD"), command, 0);
    client.subscribeLive(node.topics().deviceCommands(), command, 0);
    if (!node.topics().hostState().empty()) {
      client.subscribe(
          node.topics().hostState(),
          [&node, &plant](const std::string& /*topic*/, const std::string& payload) {
            const std::shared_lock lock(plant.lock);
            node.hostState(payload);
          },
          1);
    }
  }
  if (discovery) {
    HomeAssistantDiscovery& d = *discovery;
    client.subscribe(d.topics().status(), [&d](const std::string& /*topic*/,
                                               const std::string& payload) { d.status(payload); });
    client.subscribe(d.topics().all(), [&d](const std::string& topic, const std::string& payload) {
      d.announced(topic, payload);
    });
  }
  const std::unique_ptr<HttpServer> window =
      OpenWindow(config, client, plant.workers, plant.lock, log);
  if (sparkplug) plant.followers.push_back(&*sparkplug);
  if (discovery) plant.followers.push_back(&*discovery);
  if (window) plant.followers.push_back(window.get());
  plant.window = window != nullptr;
  client.start();
  if (store) store->start();
  for (auto& w : plant.workers) w->start();
  if (window) window->start();
  RunUntilStopped(client, log, topics, broker.statsIntervalS, stop, hangups, plant, out,
                  store ? &*store : nullptr);
  log.line("stopping");
  if (window) window->stop();
  for (auto& w : plant.workers) w->stop();
  if (sparkplug) sparkplug->stop();
  if (store) store->stop();
  client.stop(3000);
  if (store) store->finish();
  kept.close();
  log.line("stopped");
}

}  // namespace

std::optional<std::string> BrokerPassword(const BrokerSpec& broker) {
  if (broker.username.empty()) return std::nullopt;
  if (!broker.passwordFile.empty()) {
    std::ifstream in(broker.passwordFile);
    std::string line;
    if (!in || !std::getline(in, line)) {
      throw std::runtime_error("cannot read the password file " + broker.passwordFile);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  if (const char* env = std::getenv("QZ_MQTT_PASSWORD"); env != nullptr) return std::string(env);
  return std::nullopt;
}

int Serve(const std::string& configPath, bool check, std::ostream& out, std::ostream& err,
          const std::atomic<bool>& stop, std::atomic<int>* hangups, bool probe) {
  ConfigResult loaded = LoadConfig(configPath);
  // Text from the file is written escaped: a name's control characters or
  // bidirectional overrides move no terminal's cursor and forge no line.
  if (!loaded.config) {
    for (const std::string& e : loaded.errors) err << LogSafe(e) << '\n';
    return 2;
  }
  GatewayConfig& config = *loaded.config;
  if (!config.store.memory && config.store.path.empty()) {
    config.store.path = DefaultStorePath(configPath, std::getenv("STATE_DIRECTORY"));
  }
  // The plant's state and lock lie beside its store, or where the store
  // would be when records are held in memory.
  const std::string stateBase = config.store.memory
                                    ? DefaultStorePath(configPath, std::getenv("STATE_DIRECTORY"))
                                    : config.store.path;
  if (check) {
    // A device server's name that does not resolve is as wrong as a typo in
    // the file: told now rather than when the line is first opened.
    int unresolved = 0;
    for (const LineSpec& line : config.lines) {
      std::string error;
      const auto address = lines::ParseNetAddress(line.path, error);
      if (!address) continue;
      if (const std::string problem = lines::ResolveProblem(*address); !problem.empty()) {
        err << LogSafe(configPath + ": line '" + line.name + "': " + line.path + ": " + problem)
            << '\n';
        ++unresolved;
      }
    }
    if (unresolved > 0) return 2;
    if (config.broker.clientId.empty()) {
      config.broker.keptClientId = PlantState::KeptClientId(stateBase).value_or(
          config.broker.discoveryNodeId() + "-<drawn at the first start>");
    }
    const std::string plan = PlanText(config);
    std::size_t from = 0;
    while (from < plan.size()) {
      const std::size_t end = std::min(plan.find('\n', from), plan.size());
      out << LogSafe(std::string_view(plan).substr(from, end - from)) << '\n';
      from = end + 1;
    }
    if (!probe) return 0;
    const std::vector<ProbeResult> results = ProbeDevices(config, stop);
    WriteProbe(results, out);
    return ProbeExitCode(results);
  }
  Log log(err);
  try {
    Run(std::move(config), configPath, stateBase, log, stop, hangups);
    return 0;
  } catch (const std::exception& e) {
    log.line(std::string("cannot serve: ") + e.what());
    return 1;
  }
}

}  // namespace qz::gateway
