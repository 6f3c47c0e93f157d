#include "host/gateway/session/Mqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "host/gateway/State.h"

namespace qz::gateway {

namespace {

// Data messages handed to the library and not yet acknowledged: what a
// broker restart leaves to the library's own resending (it keeps them until
// the broker acknowledges them, across reconnections). No more are handed
// over while it holds these, so that a broker that takes messages and never
// acknowledges them leaves the data waiting in our own bounded queue.
constexpr std::size_t kInFlight = 256;
// States, answers and statistics the library may hold besides: each
// connection sends every state again, and a broker that never acknowledges
// would otherwise collect them without end. Beyond this, states wait (the
// latest per topic), and so do answers and statistics, up to kUrgentQueued.
constexpr std::size_t kUrgentInFlight = 64;
// Answers and statistics waiting for that room.
constexpr std::size_t kUrgentQueued = 1024;
// A session the broker ends within this time of granting it was most likely
// taken over by another client under the same client id (the broker lets
// the newer connection in and closes the older).
constexpr auto kShortSession = std::chrono::seconds(3);
// Short sessions in a row after which the log says so.
constexpr int kTakenOverAfter = 2;
// Data messages are handed over in bursts: when a burst has gathered or the
// first message of one has waited kGather. The network thread then wakes
// once for many messages.
constexpr std::size_t kBurst = 32;
constexpr auto kGather = std::chrono::milliseconds(20);
constexpr auto kRest = std::chrono::milliseconds(2);
constexpr auto kFirstBackoff = std::chrono::seconds(1);
constexpr auto kLongestBackoff = std::chrono::seconds(30);
// A broker that does not take a connection within this time counts as not
// reached (the library's own connect would wait for the system's timeout).
constexpr int kReachMs = 5000;
// The library's housekeeping (keep-alive pings, retries) runs at least this
// often.
constexpr int kHousekeepingMs = 1000;

using Clock = std::chrono::steady_clock;

// Whether a TCP connection to host:port can be made within `timeoutMs`.
// `wakeFd` is drained when it wakes the wait; `stopping` ends the wait.
template <typename Stopping>
bool Reachable(const std::string& host, int port, int timeoutMs, int wakeFd, Stopping stopping) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool reached = false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (addrinfo* a = found; a != nullptr && !reached && !stopping(); a = a->ai_next) {
    const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) continue;
    if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) {
      reached = true;
    } else if (errno == EINPROGRESS) {
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p[2] = {{s, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        if (left <= 0 || ::poll(p, 2, static_cast<int>(left)) <= 0) break;
        if ((p[1].revents & POLLIN) != 0) {
          std::uint64_t count = 0;
          (void)!::read(wakeFd, &count, sizeof count);
          if (stopping()) break;
        }
        if ((p[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
          int error = 0;
          socklen_t size = sizeof error;
          reached = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
          break;
        }
      }
    }
    ::close(s);
  }
  ::freeaddrinfo(found);
  return reached;
}

}  // namespace

MqttClient::MqttClient(const BrokerSpec& broker, std::optional<std::string> password, Log& log)
    : broker_(broker),
      password_(std::move(password)),
      log_(log),
      topics_(broker.topicPrefix),
      gatewayTopic_(topics_.gatewayState()) {
  mosquitto_lib_init();
}

MqttClient::~MqttClient() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (network_.joinable()) network_.join();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  mosquitto_lib_cleanup();
}

void MqttClient::subscribe(std::string filter, MessageHandler handler, int qos) {
  subscriptions_.push_back({std::move(filter), std::move(handler), qos, false});
}

void MqttClient::subscribeLive(std::string filter, MessageHandler handler, int qos) {
  subscriptions_.push_back({std::move(filter), std::move(handler), qos, true});
}

void MqttClient::start() {
  const std::string id = broker_.effectiveClientId();
  // A persistent session: the broker keeps our subscriptions and the QoS 1
  // messages in flight across our reconnections and its own restarts.
  mosq_ = mosquitto_new(id.c_str(), cleanSession_, this);
  if (mosq_ == nullptr) throw std::runtime_error("cannot create the broker client");
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Room on the wire for every message we let the library hold: none waits
  // inside it behind data the broker has not acknowledged.
  mosquitto_max_inflight_messages_set(mosq_, static_cast<unsigned>(kInFlight + kUrgentInFlight));
  const std::string will = OfflineMessage("connection lost");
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
  mosquitto_subscribe_callback_set(mosq_, &MqttClient::OnSubscribe);
  {
    const std::lock_guard lock(mutex_);
    states_[gatewayTopic_] = OnlineMessage();
  }
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) throw std::runtime_error("cannot start the broker client's network thread");
  log_.line("connecting to " + broker_.host + ":" + std::to_string(broker_.effectivePort()) +
            " as " + id + (broker_.tls() ? " (TLS)" : ""));
  network_ = std::thread([this] { network(); });
}

void MqttClient::stop(int timeoutMs) {
  if (mosq_ == nullptr) return;
  state(gatewayTopic_, OfflineMessage("stopped"));
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, deadline, [&] {
      return queue_.empty() && urgent_.empty() && ordered_.empty() && statesDue_.empty() &&
             held_.empty();
    });
    if (!queue_.empty() || heldData_ != 0 || dropped_ != 0) {
      log_.line("stopping with " + std::to_string(queue_.size() + heldData_) +
                " data messages not acknowledged by the broker (" + std::to_string(heldData_) +
                " of them sent), " + std::to_string(dropped_) + " dropped since the start");
    }
    stopping_ = true;
  }
  wake();
  if (network_.joinable()) network_.join();
}

void MqttClient::data(const std::string& topic, std::string payload) {
  {
    const std::lock_guard lock(mutex_);
    if (queue_.size() >= broker_.queueLimit) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back({topic, std::move(payload)});
    // The network thread waits for a first message, then for a burst to
    // gather.
    if (queue_.size() == 1) firstQueued_ = Clock::now();
    if (queue_.size() != 1 && queue_.size() != burst()) return;
  }
  wake();
}

void MqttClient::forward(const std::string& topic, std::string payload, std::uint64_t receipt) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back({topic, std::move(payload), receipt});
    if (queue_.size() == 1) firstQueued_ = Clock::now();
    if (queue_.size() != 1 && queue_.size() != burst()) return;
  }
  wake();
}

void MqttClient::onDelivered(std::function<void(std::uint64_t)> delivered) {
  const std::lock_guard lock(mutex_);
  delivered_ = std::move(delivered);
}

std::size_t MqttClient::room() {
  const std::lock_guard lock(mutex_);
  return broker_.queueLimit - std::min(queue_.size(), broker_.queueLimit);
}

void MqttClient::countDropped(std::uint64_t n) {
  const std::lock_guard lock(mutex_);
  dropped_ += n;
}

void MqttClient::state(const std::string& topic, std::string payload) {
  {
    const std::lock_guard lock(mutex_);
    states_[topic] = std::move(payload);
    // Sent now when connected; every connection sends all states anyway.
    if (!connected_) return;
    statesDue_.insert(topic);
  }
  wake();
}

void MqttClient::transient(const std::string& topic, std::string payload) {
  {
    const std::lock_guard lock(mutex_);
    if (!connected_) return;
    // Beyond its bound (a broker that stopped acknowledging), the oldest
    // answer goes.
    if (urgent_.size() >= kUrgentQueued) urgent_.pop_front();
    urgent_.push_back({topic, std::move(payload), false});
  }
  wake();
}

void MqttClient::session(const std::string& topic, std::string payload, int qos) {
  {
    const std::lock_guard lock(mutex_);
    if (!connected_) return;
    // Bounded like the data queue: a message dropped here leaves a gap in
    // the session's sequence, which a Sparkplug host answers with a rebirth
    // request.
    if (ordered_.size() >= broker_.queueLimit) {
      ordered_.pop_front();
      ++droppedOrdered_;
    }
    ordered_.push_back({topic, std::move(payload), false, qos});
  }
  wake();
}

void MqttClient::clearRetained(const std::string& topic) {
  {
    const std::lock_guard lock(mutex_);
    // A state cleared is not sent again at the next connection.
    states_.erase(topic);
    statesDue_.erase(topic);
    if (!connected_) return;
    if (urgent_.size() >= kUrgentQueued) urgent_.pop_front();
    urgent_.push_back({topic, std::string(), true});
  }
  wake();
}

MqttClient::Counters MqttClient::counters() {
  const std::lock_guard lock(mutex_);
  return {queue_.size(), heldData_, dropped_, published_, connected_, acknowledgement_};
}

bool MqttClient::send(const std::string& topic, const std::string& payload, bool retain, bool data,
                      std::uint64_t receipt, int qos) {
  int mid = 0;
  if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                        payload.data(), qos, retain) != MOSQ_ERR_SUCCESS) {
    return false;
  }
  // QoS 0 is never acknowledged; what the library has not written when a
  // connection drops it forgets, so counting it would never end.
  if (qos == 0) return true;
  // Acknowledgements are read on this thread only, after this returns.
  const std::lock_guard lock(mutex_);
  if (held_.emplace(mid, Held{data, receipt}).second) {
    if (data) ++heldData_;
    handedOver_[mid] = std::chrono::steady_clock::now();
  }
  return true;
}

void MqttClient::OnConnect(mosquitto* /*mosq*/, void* self, int rc) {
  static_cast<MqttClient*>(self)->connected(rc);
}
void MqttClient::OnDisconnect(mosquitto* /*mosq*/, void* self, int rc) {
  static_cast<MqttClient*>(self)->disconnected(rc);
}
void MqttClient::OnPublish(mosquitto* /*mosq*/, void* self, int mid) {
  static_cast<MqttClient*>(self)->acknowledged(mid);
}
void MqttClient::OnMessage(mosquitto* /*mosq*/, void* self, const mosquitto_message* message) {
  auto* client = static_cast<MqttClient*>(self);
  if (message == nullptr || message->topic == nullptr) return;
  const std::string topic(message->topic);
  const std::string payload(
      message->payload == nullptr ? "" : static_cast<const char*>(message->payload),
      static_cast<std::size_t>(std::max(0, message->payloadlen)));
  for (const Subscription& s : client->subscriptions_) {
    bool match = false;
    if (mosquitto_topic_matches_sub(s.filter.c_str(), topic.c_str(), &match) != MOSQ_ERR_SUCCESS ||
        !match) {
      continue;
    }
    if (s.live && !s.granted) {
      client->log_.limited("stale", "a message on " + topic +
                                        " held by the broker from before this connection "
                                        "(sent while the gateway was away): not acted on");
      continue;
    }
    s.handler(topic, payload);
  }
}

void MqttClient::OnSubscribe(mosquitto* /*mosq*/, void* self, int mid, int /*count*/,
                             const int* /*granted*/) {
  for (Subscription& s : static_cast<MqttClient*>(self)->subscriptions_) {
    if (s.mid == mid) s.granted = true;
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
      if (rc == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || rc == CONNACK_REFUSED_NOT_AUTHORIZED) {
        why += " (check username and password)";
      }
      log_.line(why);
    }
    return;
  }
  std::uint64_t dropped = 0;
  std::uint64_t newlyDropped = 0;
  std::size_t queued = 0;
  {
    const std::lock_guard lock(mutex_);
    connected_ = true;
    lastRefusal_ = 0;
    // What the library holds unacknowledged it sends again by itself; the
    // latest of every state goes out anew (the broker may have lost it).
    for (const auto& [topic, payload] : states_) statesDue_.insert(topic);
    dropped = dropped_;
    newlyDropped = dropped_ - droppedReported_;
    droppedReported_ = dropped_;
    queued = queue_.size();
    urgent_.push_back({topics_.gatewayStats(),
                       nlohmann::json{{"queued", queued},
                                      {"unacknowledged", heldData_},
                                      {"dropped", dropped},
                                      {"dropped_while_away", newlyDropped}}
                           .dump(),
                       false});
  }
  log_.line("connected to the broker, " + std::to_string(queued) + " data messages queued");
  for (Subscription& s : subscriptions_) {
    s.granted = false;
    s.mid = -1;
    mosquitto_subscribe(mosq_, &s.mid, s.filter.c_str(), s.qos);
  }
  if (newlyDropped > 0) {
    log_.line(std::to_string(newlyDropped) + " data messages dropped while the broker was away");
  }
  if (session_) session_(true);
  wake_.notify_all();
}

void MqttClient::disconnected(int rc) {
  bool stopping = false;
  bool was = false;
  // Told first, so that nothing of the ending session is handed in after
  // the queue of its messages is cleared below.
  if (session_) session_(false);
  {
    const std::lock_guard lock(mutex_);
    was = connected_;
    connected_ = false;
    stopping = stopping_;
    // Answers matter only while connected; every connection sends the
    // latest states anew.
    urgent_.clear();
    ordered_.clear();
    statesDue_.clear();
  }
  // Told by the library and by the network thread: said once.
  if (rc != 0 && was && !stopping) log_.line("connection to the broker lost, reconnecting");
}

void MqttClient::acknowledged(int mid) {
  {
    const std::lock_guard lock(mutex_);
    const auto at = held_.find(mid);
    if (at == held_.end()) return;
    if (at->second.data) --heldData_;
    if (at->second.receipt != 0 && delivered_) delivered_(at->second.receipt);
    held_.erase(at);
    if (const auto sent = handedOver_.find(mid); sent != handedOver_.end()) {
      acknowledgement_.record(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - sent->second).count());
      handedOver_.erase(sent);
    }
    // stop() waits for the last acknowledgement.
    if (!held_.empty()) return;
  }
  wake_.notify_all();
}

std::size_t MqttClient::burst() const {
  // A queue that is full hands over what it holds at once: gathering longer
  // would drop the oldest for nothing.
  return std::min(kBurst, std::max<std::size_t>(broker_.queueLimit, 1));
}

void MqttClient::wake() {
  const std::uint64_t one = 1;
  // A failed write leaves the counter at its limit: the thread wakes anyway.
  (void)!::write(wakeFd_, &one, sizeof one);
}

bool MqttClient::connect(std::string& why) {
  // The library connects blocking; a broker that cannot be reached at all
  // is found out first, within kReachMs and without holding up a stop.
  const auto stopping = [this] {
    const std::lock_guard lock(mutex_);
    return stopping_;
  };
  if (!Reachable(broker_.host, broker_.effectivePort(), kReachMs, wakeFd_, stopping)) {
    why = "no TCP connection to " + broker_.host + ":" + std::to_string(broker_.effectivePort());
    return false;
  }
  if (will_) {
    const Will w = will_();
    if (mosquitto_will_set(mosq_, w.topic.c_str(), static_cast<int>(w.payload.size()),
                           w.payload.data(), w.qos, w.retain) != MOSQ_ERR_SUCCESS) {
      why = "the last will was refused";
      return false;
    }
  }
  // The library learns the broker's address from its first connect; until
  // one has gone through, reconnecting would have nothing to connect to.
  const int rc = everConnected_ ? mosquitto_reconnect(mosq_)
                                : mosquitto_connect(mosq_, broker_.host.c_str(),
                                                    broker_.effectivePort(), broker_.keepaliveS);
  if (rc != MOSQ_ERR_SUCCESS) {
    why = mosquitto_strerror(rc);
    return false;
  }
  everConnected_ = true;
  return true;
}

void MqttClient::handOver(Clock::time_point now) {
  std::vector<Outgoing> urgent;
  std::vector<Outgoing> ordered;
  std::vector<Pending> taken;
  {
    const std::lock_guard lock(mutex_);
    if (!connected_) return;
    // States and answers first, as far as the library's room for them goes;
    // the rest waits for acknowledgements (only the latest state per topic).
    std::size_t urgentRoom = kUrgentInFlight - std::min(held_.size() - heldData_, kUrgentInFlight);
    while (!statesDue_.empty() && urgentRoom > 0) {
      const auto topic = statesDue_.begin();
      urgent.push_back({*topic, states_[*topic], true});
      statesDue_.erase(topic);
      --urgentRoom;
    }
    while (!urgent_.empty() && urgentRoom > 0) {
      urgent.push_back(std::move(urgent_.front()));
      urgent_.pop_front();
      --urgentRoom;
    }
    // The session's messages in their order, QoS 0 mostly: they hold no
    // room in the library's window for long.
    while (!ordered_.empty()) {
      ordered.push_back(std::move(ordered_.front()));
      ordered_.pop_front();
    }
    const bool due = queue_.size() >= burst() || now - firstQueued_ >= kGather;
    // A window with room for less than a burst waits for more
    // acknowledgements, so that one hand-over carries many messages.
    const std::size_t room = kInFlight - std::min(heldData_, kInFlight);
    if (due && !queue_.empty() && room >= std::min(queue_.size(), burst())) {
      const std::size_t n = std::min(queue_.size(), room);
      for (std::size_t i = 0; i < n; ++i) {
        taken.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      if (!queue_.empty()) firstQueued_ = now;
    }
  }
  for (const Outgoing& o : urgent) send(o.topic, o.payload, o.retain, false);
  for (const Outgoing& o : ordered) send(o.topic, o.payload, false, false, 0, o.qos);
  std::size_t sent = 0;
  while (sent < taken.size() &&
         send(taken[sent].topic, taken[sent].payload, false, true, taken[sent].receipt)) {
    ++sent;
  }
  const std::lock_guard lock(mutex_);
  published_ += sent;
  // Not taken (the connection went away meanwhile): what is left goes back
  // first in line, in order, as far as the queue's limit allows.
  for (std::size_t i = taken.size(); i > sent; --i) {
    // A store's message is kept whatever the limit: the store counts it.
    if (queue_.size() < broker_.queueLimit || taken[i - 1].receipt != 0) {
      queue_.push_front(std::move(taken[i - 1]));
    } else {
      ++dropped_;
    }
  }
}

int MqttClient::pollTimeoutMs(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (!connected_ || queue_.empty() || heldData_ >= kInFlight) return kHousekeepingMs;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(firstQueued_ + kGather - now).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, kHousekeepingMs));
}

void MqttClient::network() {
  // Named for ps, top and the debugger.
  (void)pthread_setname_np(pthread_self(), "qz-mqtt");
  auto backoff = kFirstBackoff;
  Clock::time_point lastRead{};
  bool established = false;  // the current connection got its session
  bool steady = false;       // ... and has kept it for kShortSession
  Clock::time_point establishedAt{};
  int shortInRow = 0;  // sessions ended by the broker right after they began
  // Says why and for how long, waits out the backoff, woken early for a
  // stop only (messages wait for the connection), and lengthens it for the
  // next time.
  const auto pause = [&](const std::string& why) {
    log_.line(why + "; trying again in " + std::to_string(backoff.count()) + " s");
    pollfd p{wakeFd_, POLLIN, 0};
    std::uint64_t count = 0;
    const auto until = Clock::now() + backoff;
    while (Clock::now() < until) {
      {
        const std::lock_guard lock(mutex_);
        if (stopping_) break;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left, 0))) > 0) {
        (void)!::read(wakeFd_, &count, sizeof count);
      }
    }
    backoff =
        std::min(backoff * 2, std::chrono::duration_cast<std::chrono::seconds>(kLongestBackoff));
  };
  while (true) {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    if (!socketUp_) {
      std::string why;
      socketUp_ = connect(why);
      established = false;
      steady = false;
      if (!socketUp_) {
        pause("broker not reached (" + why + ")");
        continue;
      }
    }
    const auto now = Clock::now();
    if (!established) {
      const std::lock_guard lock(mutex_);
      if (connected_) {
        established = true;
        establishedAt = now;
      }
    } else if (!steady && now - establishedAt >= kShortSession) {
      steady = true;
      shortInRow = 0;
      backoff = kFirstBackoff;
    }
    handOver(now);
    // Acknowledgements are read at most every kRest: a broker that answers
    // message by message would otherwise wake this thread for each.
    const bool resting = now - lastRead < kRest;
    pollfd p[2] = {{mosquitto_socket(mosq_), static_cast<short>(resting ? 0 : POLLIN), 0},
                   {wakeFd_, POLLIN, 0}};
    if (mosquitto_want_write(mosq_)) p[0].events |= POLLOUT;
    int timeoutMs = pollTimeoutMs(now);
    if (established && !steady) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(establishedAt + kShortSession - now)
              .count();
      timeoutMs = std::min(timeoutMs, static_cast<int>(std::max<std::int64_t>(left, 0)) + 1);
    }
    if (resting) timeoutMs = std::min(timeoutMs, 1 + static_cast<int>(kRest.count()));
    const int ready = ::poll(p, 2, timeoutMs);
    if (ready > 0 && (p[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
    int rc = MOSQ_ERR_SUCCESS;
    if (ready > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      rc = mosquitto_loop_read(mosq_, 1);
      lastRead = Clock::now();
    }
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) {
      // The connection is gone (the library has closed the socket and told
      // disconnected() when it noticed first).
      disconnected(rc);
      socketUp_ = false;
      if (!established) {
        // A broker that takes the connection and then refuses the session
        // (a wrong password) is tried again with growing pauses, not at once.
        int refusal = 0;
        {
          const std::lock_guard lock(mutex_);
          refusal = lastRefusal_;
        }
        pause(refusal != 0
                  ? std::string("broker refused the session: ") + mosquitto_connack_string(refusal)
                  : std::string("connection closed before the broker granted the session"));
      } else if (!steady) {
        // Ended right after it began, and again: most likely another client
        // connects under our client id, and each connection throws the other
        // off. Backing off lets one of them keep the session.
        ++shortInRow;
        if (shortInRow >= kTakenOverAfter) {
          pause("the broker ended the session right after granting it, " +
                std::to_string(shortInRow) +
                " times in a row: another client is probably using the same client_id '" +
                broker_.effectiveClientId() + "'");
        } else {
          pause("the broker ended the session right after granting it");
        }
      }
    }
  }
  // Stopping: a clean DISCONNECT, so that the broker does not send the last
  // will, written out before the socket closes.
  if (socketUp_) {
    mosquitto_disconnect(mosq_);
    for (int i = 0; i < 10 && mosquitto_want_write(mosq_); ++i) {
      if (mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) break;
    }
  }
}

}  // namespace qz::gateway
