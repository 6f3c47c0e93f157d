#include "host/gateway/Gateway.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>
#include <vector>

#include "host/gateway/CommandRouter.h"
#include "host/gateway/HttpServer.h"
#include "host/gateway/Topics.h"

namespace qz::gateway {

namespace {

using Clock = std::chrono::steady_clock;

// Until `stop` turns true: the log's held-back lines said, hang-ups logged,
// and the client's counters published on the gateway's statistics topic
// every `intervalS`.
void RunUntilStopped(MqttClient& client, Log& log, const Topics& topics, int intervalS,
                     const std::atomic<bool>& stop, std::atomic<int>* hangups) {
  auto statsDue = Clock::now() + std::chrono::seconds(intervalS);
  while (!stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log.flush();
    if (hangups != nullptr && hangups->exchange(0) > 0) {
      log.line(
          "SIGHUP ignored: the configuration is not reloaded; restart the gateway to "
          "apply a changed file");
    }
    if (Clock::now() >= statsDue) {
      const MqttClient::Counters c = client.counters();
      client.transient(topics.gatewayStats(), nlohmann::json{{"queued", c.queued},
                                                             {"unacknowledged", c.unacknowledged},
                                                             {"dropped", c.dropped},
                                                             {"published", c.published}}
                                                  .dump());
      statsDue += std::chrono::seconds(intervalS);
    }
  }
}

// The configured gateway served until `stop`: the client, a worker per
// line, commands routed to them, then everything stopped in order.
void Run(const GatewayConfig& config, Log& log, const std::atomic<bool>& stop,
         std::atomic<int>* hangups) {
  const BrokerSpec& broker = config.broker;
  const Topics topics(broker.topicPrefix);
  MqttClient client(broker, BrokerPassword(broker), log);
  std::vector<std::unique_ptr<LineWorker>> workers;
  for (const LineSpec& line : config.lines) {
    workers.push_back(
        std::make_unique<LineWorker>(line, broker.topicPrefix, broker.statsIntervalS, client, log));
  }
  CommandRouter router(topics, workers, client, log);
  client.subscribe(topics.commands(),
                   [&router](const std::string& topic, const std::string& payload) {
                     router.route(topic, payload);
                   });
  const std::unique_ptr<HttpServer> window = OpenWindow(config, client, workers, log);
  client.start();
  for (auto& w : workers) w->start();
  if (window) window->start();
  RunUntilStopped(client, log, topics, broker.statsIntervalS, stop, hangups);
  log.line("stopping");
  if (window) window->stop();
  for (auto& w : workers) w->stop();
  client.stop(3000);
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
          const std::atomic<bool>& stop, std::atomic<int>* hangups) {
  ConfigResult loaded = LoadConfig(configPath);
  if (!loaded.config) {
    for (const std::string& e : loaded.errors) err << e << '\n';
    return 2;
  }
  const GatewayConfig& config = *loaded.config;
  if (check) {
    out << PlanText(config);
    return 0;
  }
  Log log(err);
  try {
    Run(config, log, stop, hangups);
    return 0;
  } catch (const std::exception& e) {
    log.line(std::string("cannot serve: ") + e.what());
    return 1;
  }
}

}  // namespace qz::gateway
