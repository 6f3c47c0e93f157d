#include "host/gateway/Mqtt.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "host/bench/Render.h"

namespace qz::gateway {

namespace {

// Data messages handed to the library and not yet acknowledged: what a
// broker restart leaves to the library's own resending (it keeps them until
// the broker acknowledges them, across reconnections).
constexpr std::size_t kInFlight = 256;
// The pump hands data messages over in bursts: it wakes when a burst has
// gathered or the first message of one has waited kGather, and again when
// the window has room for a burst. Every wake-up of a thread costs more than
// publishing a message, so a burst shares one.
constexpr std::size_t kBurst = 32;
constexpr auto kGather = std::chrono::milliseconds(20);

std::string OfflineState(const std::string& cause) {
  return nlohmann::json{{"state", "offline"}, {"cause", cause}}.dump();
}

}  // namespace

void Log::line(const std::string& text) {
  const std::lock_guard lock(mutex_);
  out_ << bench::NowText() << " qzhost serve: " << text << '\n';
  out_.flush();
}

MqttClient::MqttClient(const BrokerSpec& broker, std::optional<std::string> password, Log& log)
    : broker_(broker),
      password_(std::move(password)),
      log_(log),
      gatewayTopic_(broker.topicPrefix + "/gateway/state") {
  mosquitto_lib_init();
}

MqttClient::~MqttClient() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (pump_.joinable()) pump_.join();
  if (mosq_ != nullptr) {
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
  mosquitto_lib_cleanup();
}

void MqttClient::subscribe(std::string filter, MessageHandler handler) {
  subscriptions_.emplace_back(std::move(filter), std::move(handler));
}

void MqttClient::start() {
  const std::string id = broker_.effectiveClientId();
  // A persistent session: the broker keeps our subscriptions and the QoS 1
  // messages in flight across our reconnections and its own restarts.
  mosq_ = mosquitto_new(id.c_str(), false, this);
  if (mosq_ == nullptr) throw std::runtime_error("cannot create the broker client");
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_max_inflight_messages_set(mosq_, static_cast<unsigned>(kInFlight));
  mosquitto_reconnect_delay_set(mosq_, 1, 30, true);
  const std::string will = OfflineState("connection lost");
  if (mosquitto_will_set(mosq_, gatewayTopic_.c_str(), static_cast<int>(will.size()), will.data(),
                         1, true) != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error("cannot set the last will");
  }
  if (!broker_.username.empty()) {
    if (mosquitto_username_pw_set(mosq_, broker_.username.c_str(),
                                  password_ ? password_->c_str() : nullptr) != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("cannot set the user name");
    }
  }
  if (broker_.tls()) {
    const int rc =
        mosquitto_tls_set(mosq_, broker_.caFile.c_str(), nullptr,
                          broker_.certFile.empty() ? nullptr : broker_.certFile.c_str(),
                          broker_.keyFile.empty() ? nullptr : broker_.keyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error(std::string("TLS set-up refused: ") + mosquitto_strerror(rc));
    }
  }
  mosquitto_connect_callback_set(mosq_, &MqttClient::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &MqttClient::OnDisconnect);
  mosquitto_publish_callback_set(mosq_, &MqttClient::OnPublish);
  mosquitto_message_callback_set(mosq_, &MqttClient::OnMessage);
  {
    const std::lock_guard lock(mutex_);
    states_[gatewayTopic_] = nlohmann::json{{"state", "online"}}.dump();
  }
  log_.line("connecting to " + broker_.host + ":" + std::to_string(broker_.effectivePort()) +
            " as " + id + (broker_.tls() ? " (TLS)" : ""));
  const int rc = mosquitto_connect_async(mosq_, broker_.host.c_str(), broker_.effectivePort(),
                                         broker_.keepaliveS);
  if (rc != MOSQ_ERR_SUCCESS) {
    // The network loop keeps trying.
    log_.line(std::string("broker not reached yet: ") + mosquitto_strerror(rc));
  }
  if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error("cannot start the broker client's network thread");
  }
  pump_ = std::thread([this] { pump(); });
}

void MqttClient::stop(int timeoutMs) {
  if (mosq_ == nullptr) return;
  state(gatewayTopic_, OfflineState("stopped"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, deadline, [&] { return queue_.empty() && inFlight_ == 0; });
    if (!queue_.empty() || inFlight_ != 0) {
      log_.line("stopping with " + std::to_string(queue_.size() + inFlight_) +
                " data messages not acknowledged by the broker");
    }
    stopping_ = true;
  }
  wake_.notify_all();
  if (pump_.joinable()) pump_.join();
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
}

void MqttClient::data(const std::string& topic, std::string payload) {
  {
    const std::lock_guard lock(mutex_);
    if (queue_.size() >= broker_.queueLimit) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back({topic, std::move(payload)});
    // The pump waits for a first message, or for a burst to gather.
    if (queue_.size() != 1 && queue_.size() != burst()) return;
  }
  wake_.notify_all();
}

void MqttClient::state(const std::string& topic, std::string payload) {
  bool now = false;
  {
    const std::lock_guard lock(mutex_);
    states_[topic] = payload;
    now = connected_;
  }
  if (now) send(topic, payload, true);
}

void MqttClient::transient(const std::string& topic, std::string payload) {
  bool now = false;
  {
    const std::lock_guard lock(mutex_);
    now = connected_;
  }
  if (now) send(topic, payload, false);
}

MqttClient::Counters MqttClient::counters() {
  const std::lock_guard lock(mutex_);
  return {queue_.size(), dropped_, published_, connected_};
}

bool MqttClient::send(const std::string& topic, const std::string& payload, bool retain) {
  // Counted in flight like the data, so that stopping waits for it too.
  {
    const std::lock_guard lock(mutex_);
    ++inFlight_;
  }
  const bool sent =
      mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), 1, retain) == MOSQ_ERR_SUCCESS;
  if (!sent) acknowledged();
  return sent;
}

void MqttClient::OnConnect(mosquitto* /*mosq*/, void* self, int rc) {
  static_cast<MqttClient*>(self)->connected(rc);
}
void MqttClient::OnDisconnect(mosquitto* /*mosq*/, void* self, int rc) {
  static_cast<MqttClient*>(self)->disconnected(rc);
}
void MqttClient::OnPublish(mosquitto* /*mosq*/, void* self, int /*mid*/) {
  static_cast<MqttClient*>(self)->acknowledged();
}
void MqttClient::OnMessage(mosquitto* /*mosq*/, void* self, const mosquitto_message* message) {
  auto* client = static_cast<MqttClient*>(self);
  if (message == nullptr || message->topic == nullptr) return;
  const std::string topic(message->topic);
  const std::string payload(
      message->payload == nullptr ? "" : static_cast<const char*>(message->payload),
      static_cast<std::size_t>(std::max(0, message->payloadlen)));
  for (const auto& [filter, handler] : client->subscriptions_) {
    bool match = false;
    if (mosquitto_topic_matches_sub(filter.c_str(), topic.c_str(), &match) == MOSQ_ERR_SUCCESS &&
        match) {
      handler(topic, payload);
    }
  }
}

void MqttClient::connected(int rc) {
  if (rc != 0) {
    bool first = false;
    {
      const std::lock_guard lock(mutex_);
      first = rc != lastRefusal_;
      lastRefusal_ = rc;
    }
    if (first) {
      std::string why =
          std::string("broker refused the connection: ") + mosquitto_connack_string(rc);
      if (rc == 4 || rc == 5) why += " (check username and password)";
      log_.line(why);
    }
    return;
  }
  std::map<std::string, std::string> states;
  std::uint64_t dropped = 0;
  std::uint64_t newlyDropped = 0;
  std::size_t queued = 0;
  {
    const std::lock_guard lock(mutex_);
    connected_ = true;
    lastRefusal_ = 0;
    // What the library held unacknowledged it sends again by itself.
    inFlight_ = 0;
    states = states_;
    dropped = dropped_;
    newlyDropped = dropped_ - droppedReported_;
    droppedReported_ = dropped_;
    queued = queue_.size();
  }
  log_.line("connected to the broker, " + std::to_string(queued) + " data messages queued");
  for (const auto& [filter, handler] : subscriptions_) {
    (void)handler;
    mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 1);
  }
  for (const auto& [topic, payload] : states) send(topic, payload, true);
  if (newlyDropped > 0) {
    log_.line(std::to_string(newlyDropped) + " data messages dropped while the broker was away");
  }
  send(
      broker_.topicPrefix + "/gateway/stats",
      nlohmann::json{{"queued", queued}, {"dropped", dropped}, {"dropped_while_away", newlyDropped}}
          .dump(),
      false);
  wake_.notify_all();
}

void MqttClient::disconnected(int rc) {
  bool stopping = false;
  {
    const std::lock_guard lock(mutex_);
    connected_ = false;
    stopping = stopping_;
  }
  if (rc != 0 && !stopping) log_.line("connection to the broker lost, reconnecting");
}

void MqttClient::acknowledged() {
  {
    const std::lock_guard lock(mutex_);
    if (inFlight_ > 0) --inFlight_;
    // The pump waits for room for a burst, stop() for all of it.
    if (inFlight_ != kInFlight - kBurst && inFlight_ != 0) return;
  }
  wake_.notify_all();
}

std::size_t MqttClient::burst() const {
  // A queue that is full hands over what it holds at once: gathering longer
  // would drop the oldest for nothing.
  return std::min(kBurst, std::max<std::size_t>(broker_.queueLimit, 1));
}

void MqttClient::pump() {
  std::vector<Pending> taken;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] {
      return stopping_ || (connected_ && inFlight_ + kBurst <= kInFlight && !queue_.empty());
    });
    if (stopping_) return;
    if (queue_.size() < burst()) {
      wake_.wait_for(lock, kGather,
                     [&] { return stopping_ || !connected_ || queue_.size() >= burst(); });
      if (stopping_) return;
      if (!connected_ || queue_.empty()) continue;
    }
    const std::size_t n = std::min(queue_.size(), kInFlight - std::min(inFlight_, kInFlight));
    for (std::size_t i = 0; i < n; ++i) {
      taken.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    std::size_t sent = 0;
    while (sent < taken.size() && send(taken[sent].topic, taken[sent].payload, false)) ++sent;
    lock.lock();
    published_ += sent;
    if (sent < taken.size()) {
      // Not taken (the connection went away meanwhile): what is left goes
      // back first in line, in order, as far as the queue's limit allows.
      for (std::size_t i = taken.size(); i > sent; --i) {
        if (queue_.size() < broker_.queueLimit) {
          queue_.push_front(std::move(taken[i - 1]));
        } else {
          ++dropped_;
        }
      }
      taken.clear();
      wake_.wait_for(lock, std::chrono::milliseconds(200));
    }
    taken.clear();
    wake_.notify_all();
  }
}

}  // namespace qz::gateway
