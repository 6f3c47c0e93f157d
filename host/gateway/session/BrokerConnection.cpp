#include "host/gateway/session/BrokerConnection.h"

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
#include <stdexcept>

#include "host/gateway/State.h"
#include "host/gateway/config/Topics.h"

namespace qz::gateway {

namespace {

// A session the broker ends within this time of granting it was most likely
// taken over by another client under the same client id (the broker lets
// the newer connection in and closes the older).
constexpr auto kShortSession = std::chrono::seconds(3);
// Short sessions in a row after which the log says so.
constexpr int kTakenOverAfter = 2;
// Acknowledgements are read at most this often.
constexpr auto kRest = std::chrono::milliseconds(2);
constexpr auto kFirstBackoff = std::chrono::seconds(1);
constexpr auto kLongestBackoff = std::chrono::seconds(30);
// A broker that does not take a connection within this time counts as not
// reached (the library's own connect would wait for the system's timeout).
constexpr int kReachMs = 5000;
// The library's housekeeping (keep-alive pings, retries) runs at least this
// often.
constexpr int kHousekeepingMs = 1000;

using Clock = BrokerConnection::Clock;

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

BrokerConnection::BrokerConnection(const BrokerSpec& broker, std::optional<std::string> password,
                                   Log& log, Traffic& traffic)
    : broker_(broker), password_(std::move(password)), log_(log), traffic_(traffic) {
  mosquitto_lib_init();
}

BrokerConnection::~BrokerConnection() {
  stop();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  mosquitto_lib_cleanup();
}

void BrokerConnection::subscribe(std::string filter, MessageHandler handler, int qos, bool live) {
  subscriptions_.push_back({std::move(filter), std::move(handler), qos, live});
}

void BrokerConnection::start(std::size_t window) {
  const std::string id = broker_.effectiveClientId();
  // A persistent session: the broker keeps our subscriptions and the QoS 1
  // messages in flight across our reconnections and its own restarts.
  mosq_ = mosquitto_new(id.c_str(), cleanSession_, this);
  if (mosq_ == nullptr) throw std::runtime_error("cannot create the broker client");
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_max_inflight_messages_set(mosq_, static_cast<unsigned>(window));
  const std::string willTopic = Topics(broker_.topicPrefix).gatewayState();
  const std::string will = OfflineMessage("connection lost");
  if (mosquitto_will_set(mosq_, willTopic.c_str(), static_cast<int>(will.size()), will.data(), 1,
                         true) != MOSQ_ERR_SUCCESS) {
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
  mosquitto_connect_callback_set(mosq_, &BrokerConnection::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &BrokerConnection::OnDisconnect);
  mosquitto_publish_callback_set(mosq_, &BrokerConnection::OnPublish);
  mosquitto_message_callback_set(mosq_, &BrokerConnection::OnMessage);
  mosquitto_subscribe_callback_set(mosq_, &BrokerConnection::OnSubscribe);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) throw std::runtime_error("cannot start the broker client's network thread");
  log_.line("connecting to " + broker_.host + ":" + std::to_string(broker_.effectivePort()) +
            " as " + id + (broker_.tls() ? " (TLS)" : ""));
  network_ = std::thread([this] { network(); });
}

void BrokerConnection::stop() {
  stopping_ = true;
  wake();
  if (network_.joinable()) network_.join();
}

void BrokerConnection::wake() {
  const std::uint64_t one = 1;
  // A failed write leaves the counter at its limit: the thread wakes anyway.
  (void)!::write(wakeFd_, &one, sizeof one);
}

bool BrokerConnection::publish(const std::string& topic, const std::string& payload, int qos,
                               bool retain, int& mid) {
  return mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), qos, retain) == MOSQ_ERR_SUCCESS;
}

void BrokerConnection::OnConnect(mosquitto* /*mosq*/, void* self, int rc) {
  static_cast<BrokerConnection*>(self)->connected(rc);
}
void BrokerConnection::OnDisconnect(mosquitto* /*mosq*/, void* self, int rc) {
  static_cast<BrokerConnection*>(self)->disconnected(rc);
}
void BrokerConnection::OnPublish(mosquitto* /*mosq*/, void* self, int mid) {
  static_cast<BrokerConnection*>(self)->traffic_.acknowledged(mid);
}
void BrokerConnection::OnMessage(mosquitto* /*mosq*/, void* self,
                                 const mosquitto_message* message) {
  auto* connection = static_cast<BrokerConnection*>(self);
  if (message == nullptr || message->topic == nullptr) return;
  const std::string topic(message->topic);
  const std::string payload(
      message->payload == nullptr ? "" : static_cast<const char*>(message->payload),
      static_cast<std::size_t>(std::max(0, message->payloadlen)));
  for (const Subscription& s : connection->subscriptions_) {
    bool match = false;
    if (mosquitto_topic_matches_sub(s.filter.c_str(), topic.c_str(), &match) != MOSQ_ERR_SUCCESS ||
        !match) {
      continue;
    }
    if (s.live && !s.granted) {
      connection->log_.limited("stale", "a message on " + topic +
                                            " held by the broker from before this connection "
                                            "(sent while the gateway was away): not acted on");
      continue;
    }
    s.handler(topic, payload);
  }
}

void BrokerConnection::OnSubscribe(mosquitto* /*mosq*/, void* self, int mid, int /*count*/,
                                   const int* /*granted*/) {
  for (Subscription& s : static_cast<BrokerConnection*>(self)->subscriptions_) {
    if (s.mid == mid) s.granted = true;
  }
}

void BrokerConnection::connected(int rc) {
  if (rc != 0) {
    const bool first = rc != lastRefusal_;
    lastRefusal_ = rc;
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
  sessionUp_ = true;
  lastRefusal_ = 0;
  traffic_.up();
  for (Subscription& s : subscriptions_) {
    s.granted = false;
    s.mid = -1;
    mosquitto_subscribe(mosq_, &s.mid, s.filter.c_str(), s.qos);
  }
  if (session_) session_(true);
}

void BrokerConnection::disconnected(int rc) {
  // Told first, so that nothing of the ending session is handed in after
  // its messages are cleared below.
  if (session_) session_(false);
  const bool was = sessionUp_;
  sessionUp_ = false;
  traffic_.down();
  // Told by the library and by the network thread: said once.
  if (rc != 0 && was && !stopping_) log_.line("connection to the broker lost, reconnecting");
}

bool BrokerConnection::connect(std::string& why) {
  // The library connects blocking; a broker that cannot be reached at all
  // is found out first, within kReachMs and without holding up a stop.
  const auto stopping = [this] { return stopping_.load(); };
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

int BrokerConnection::pollTimeoutMs(Clock::time_point now) {
  const std::optional<Clock::time_point> due = traffic_.due();
  if (!due) return kHousekeepingMs;
  // Rounded up: a wait cut short of the due time would only wake the thread
  // to poll again and again until the time has come.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, kHousekeepingMs));
}

void BrokerConnection::network() {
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
    while (Clock::now() < until && !stopping_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left, 0))) > 0) {
        (void)!::read(wakeFd_, &count, sizeof count);
      }
    }
    backoff =
        std::min(backoff * 2, std::chrono::duration_cast<std::chrono::seconds>(kLongestBackoff));
  };
  while (!stopping_) {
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
      if (sessionUp_) {
        established = true;
        establishedAt = now;
      }
    } else if (!steady && now - establishedAt >= kShortSession) {
      steady = true;
      shortInRow = 0;
      backoff = kFirstBackoff;
    }
    traffic_.handOver(now);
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
        pause(lastRefusal_ != 0
                  ? std::string("broker refused the session: ") +
                        mosquitto_connack_string(lastRefusal_)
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
