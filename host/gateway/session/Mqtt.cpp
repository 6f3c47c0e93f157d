#include "host/gateway/session/Mqtt.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "host/gateway/State.h"

namespace qz::gateway {

using Clock = std::chrono::steady_clock;

MqttClient::MqttClient(const BrokerSpec& broker, std::optional<std::string> password, Log& log)
    : log_(log),
      topics_(broker.topicPrefix),
      gatewayTopic_(topics_.gatewayState()),
      queues_(broker.queueLimit),
      connection_(broker, std::move(password), log, *this) {}

MqttClient::~MqttClient() {
  // The network thread ends while everything it reaches is still there.
  connection_.stop();
}

void MqttClient::subscribe(std::string filter, MessageHandler handler, int qos) {
  connection_.subscribe(std::move(filter), std::move(handler), qos, false);
}

void MqttClient::subscribeLive(std::string filter, MessageHandler handler, int qos) {
  connection_.subscribe(std::move(filter), std::move(handler), qos, true);
}

void MqttClient::start() {
  {
    const std::lock_guard lock(mutex_);
    (void)queues_.state(gatewayTopic_, OnlineMessage());
  }
  connection_.start(InFlight::kWindow);
}

void MqttClient::stop(int timeoutMs) {
  if (!connection_.started()) return;
  state(gatewayTopic_, OfflineMessage("stopped"));
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t queued = 0;
  std::size_t held = 0;
  std::uint64_t dropped = 0;
  {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return queues_.empty() && inFlight_.empty(); });
    queued = queues_.queued();
    held = inFlight_.data();
    dropped = queues_.dropped();
  }
  if (queued != 0 || held != 0 || dropped != 0) {
    log_.line("stopping with " + std::to_string(queued + held) +
              " data messages not acknowledged by the broker (" + std::to_string(held) +
              " of them sent), " + std::to_string(dropped) + " dropped since the start");
  }
  connection_.stop();
}

void MqttClient::data(const std::string& topic, std::string payload) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    wake = queues_.data(topic, std::move(payload), Clock::now());
  }
  if (wake) connection_.wake();
}

void MqttClient::forward(const std::string& topic, std::string payload, std::uint64_t receipt) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    wake = queues_.forward(topic, std::move(payload), receipt, Clock::now());
  }
  if (wake) connection_.wake();
}

void MqttClient::onDelivered(std::function<void(std::uint64_t)> delivered) {
  std::unique_lock lock(mutex_);
  // Once this returns the function given before is neither running nor
  // called again (a store goes after replacing its own with none).
  changed_.wait(lock, [&] { return !delivering_; });
  delivered_ = std::move(delivered);
}

std::size_t MqttClient::room() {
  const std::lock_guard lock(mutex_);
  return queues_.room();
}

void MqttClient::countDropped(std::uint64_t n) {
  const std::lock_guard lock(mutex_);
  queues_.countDropped(n);
}

void MqttClient::state(const std::string& topic, std::string payload) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    wake = queues_.state(topic, std::move(payload));
  }
  if (wake) connection_.wake();
}

void MqttClient::transient(const std::string& topic, std::string payload) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    wake = queues_.transient(topic, std::move(payload));
  }
  if (wake) connection_.wake();
}

void MqttClient::session(const std::string& topic, std::string payload, int qos) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    wake = queues_.session(topic, std::move(payload), qos);
  }
  if (wake) connection_.wake();
}

void MqttClient::clearRetained(const std::string& topic) {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    wake = queues_.clearRetained(topic);
  }
  if (wake) connection_.wake();
}

MqttClient::Counters MqttClient::counters() {
  const std::lock_guard lock(mutex_);
  return {queues_.queued(),    inFlight_.data(), queues_.dropped(),
          queues_.published(), queues_.isOpen(), inFlight_.acknowledgement()};
}

void MqttClient::up() {
  std::size_t queued = 0;
  std::uint64_t newlyDropped = 0;
  {
    const std::lock_guard lock(mutex_);
    queues_.open();
    // What the library holds unacknowledged it sends again by itself.
    const std::uint64_t dropped = queues_.dropped();
    newlyDropped = queues_.takeNewlyDropped();
    queued = queues_.queued();
    (void)queues_.transient(topics_.gatewayStats(),
                            nlohmann::json{{"queued", queued},
                                           {"unacknowledged", inFlight_.data()},
                                           {"dropped", dropped},
                                           {"dropped_while_away", newlyDropped}}
                                .dump());
  }
  log_.line("connected to the broker, " + std::to_string(queued) + " data messages queued");
  if (newlyDropped > 0) {
    log_.line(std::to_string(newlyDropped) + " data messages dropped while the broker was away");
  }
}

void MqttClient::down() {
  const std::lock_guard lock(mutex_);
  queues_.close();
}

void MqttClient::acknowledged(int mid) {
  std::unique_lock lock(mutex_);
  const std::optional<std::uint64_t> receipt = inFlight_.acknowledged(mid, Clock::now());
  if (!receipt) return;
  const bool tell = *receipt != 0 && delivered_;
  if (tell) {
    // Told without the lock, so that the store may take its own lock and
    // call the client meanwhile. Acknowledgements are read on this thread
    // only: receipts are told one at a time, in the broker's order.
    delivering_ = true;
    lock.unlock();
    delivered_(*receipt);
    lock.lock();
    delivering_ = false;
  }
  // stop() waits for the last acknowledgement, onDelivered() for the call.
  const bool notify = tell || inFlight_.empty();
  lock.unlock();
  if (notify) changed_.notify_all();
}

bool MqttClient::send(const std::string& topic, const std::string& payload, int qos, bool retain,
                      bool data, std::uint64_t receipt) {
  int mid = 0;
  if (!connection_.publish(topic, payload, qos, retain, mid)) return false;
  // QoS 0 is never acknowledged; what the library has not written when a
  // connection drops it forgets, so counting it would never end.
  if (qos == 0) return true;
  // Acknowledgements are read on this thread only, after this returns.
  const std::lock_guard lock(mutex_);
  inFlight_.handed(mid, data, receipt, Clock::now());
  return true;
}

void MqttClient::handOver(Clock::time_point now) {
  OutgoingQueues::Batch batch;
  {
    const std::lock_guard lock(mutex_);
    if (!queues_.isOpen()) return;
    batch = queues_.take(now, inFlight_.otherRoom(), inFlight_.dataRoom());
  }
  for (const OutgoingQueues::Message& m : batch.urgent) {
    send(m.topic, m.payload, m.qos, m.retain, false, 0);
  }
  for (const OutgoingQueues::Message& m : batch.ordered) {
    send(m.topic, m.payload, m.qos, m.retain, false, 0);
  }
  std::vector<OutgoingQueues::Data>& taken = batch.data;
  std::size_t sent = 0;
  while (sent < taken.size() &&
         send(taken[sent].topic, taken[sent].payload, 1, false, true, taken[sent].receipt)) {
    ++sent;
  }
  if (taken.empty()) return;
  // Not taken (the connection went away meanwhile): what is left goes back.
  const std::lock_guard lock(mutex_);
  queues_.giveBack(taken, sent);
}

std::optional<Clock::time_point> MqttClient::due() {
  const std::lock_guard lock(mutex_);
  if (!queues_.isOpen() || queues_.queued() == 0 || inFlight_.dataRoom() == 0) return std::nullopt;
  return queues_.dataDue();
}

}  // namespace qz::gateway
