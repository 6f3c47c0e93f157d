// The broker client: libmosquitto (Debian's C library) driven by a network
// thread of our own, a persistent session under a fixed client id,
// reconnection with backoff, TLS and a last will. Data messages wait in a
// bounded queue of our own while the broker is away and are handed to the
// library in bursts while it is there, so that what the library holds
// unacknowledged stays bounded and what we hold is counted.
//
// Every call into the library is made on the network thread: it waits on the
// broker's socket and on a wake-up descriptor of its own, reads, writes and
// publishes there. (The library's own thread would wake for every message
// published from another thread and read that wake-up back one byte at a
// time: a handful of system calls per message that cost more than the
// message.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/gateway/Histogram.h"
#include "host/gateway/Log.h"
#include "host/gateway/Outbox.h"
#include "host/gateway/config/Config.h"
#include "host/gateway/config/Topics.h"

struct mosquitto;
struct mosquitto_message;

namespace qz::gateway {

class MqttClient final : public ForwardSink {
 public:
  using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;

  // `password`: none, or the secret to send with the broker's user name.
  MqttClient(const BrokerSpec& broker, std::optional<std::string> password, Log& log);
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;
  ~MqttClient() override;

  // Subscribes to `filter` with `qos` on every connection; `handler` runs
  // on the network thread.
  void subscribe(std::string filter, MessageHandler handler, int qos = 1);
  // As subscribe(), but only messages that the broker sends after granting
  // this connection's subscription reach `handler`: what a session the
  // broker kept held for us while we were away (commands sent meanwhile)
  // is never run late; each such message is logged and dropped.
  void subscribeLive(std::string filter, MessageHandler handler, int qos = 1);

  // The last will, asked for before every connection (Sparkplug B's NDEATH
  // carries a number that counts connections). Without one: the gateway's
  // state, offline. Set before start().
  struct Will {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = false;
  };
  void setWill(std::function<Will()> will) { will_ = std::move(will); }
  // Told on the network thread when a session with the broker begins (true,
  // after the subscriptions are sent) and when it ends (false). Set before
  // start().
  void onSession(std::function<void(bool up)> told) { session_ = std::move(told); }
  // A clean session: the broker keeps nothing for us between connections.
  // For a gateway whose formats hold nothing back while the broker is away.
  // Set before start().
  void setCleanSession(bool clean) { cleanSession_ = clean; }
  // Connects in the background (and again whenever the line to the broker
  // drops). Raises std::runtime_error when the client cannot be set up at all
  // (a TLS file the library refuses, for instance).
  void start();
  // Publishes the retained `state` payloads given, then waits up to
  // `timeoutMs` for the queue to empty and the broker to acknowledge, and
  // disconnects.
  void stop(int timeoutMs);

  void data(const std::string& topic, std::string payload) override;
  // What a store forwards (ForwardSink): held in the client's queue and
  // reported delivered on the network thread.
  void forward(const std::string& topic, std::string payload, std::uint64_t receipt) override;
  [[nodiscard]] std::size_t room() override;
  void onDelivered(std::function<void(std::uint64_t)> delivered) override;
  void countDropped(std::uint64_t n) override;
  void state(const std::string& topic, std::string payload) override;
  void transient(const std::string& topic, std::string payload) override;
  void session(const std::string& topic, std::string payload, int qos) override;
  void clearRetained(const std::string& topic) override;

  struct Counters {
    std::size_t queued = 0;
    std::size_t unacknowledged = 0;  // data messages the library holds for the broker
    std::uint64_t dropped = 0;
    std::uint64_t published = 0;
    bool connected = false;
    DurationHistogram acknowledgement;  // from hand-over to the broker's acknowledgement
  };
  [[nodiscard]] Counters counters();

 private:
  struct Pending {
    std::string topic;
    std::string payload;
    std::uint64_t receipt = 0;  // a store's, or 0
  };
  static void OnConnect(mosquitto* mosq, void* self, int rc);
  static void OnDisconnect(mosquitto* mosq, void* self, int rc);
  static void OnPublish(mosquitto* mosq, void* self, int mid);
  static void OnMessage(mosquitto* mosq, void* self, const mosquitto_message* message);
  static void OnSubscribe(mosquitto* mosq, void* self, int mid, int count, const int* granted);
  struct Outgoing {
    std::string topic;
    std::string payload;
    bool retain = false;
    int qos = 1;
  };
  void connected(int rc);
  void disconnected(int rc);
  void acknowledged(int mid);
  // The network thread and its parts.
  void network();
  // Makes a connection; `why` says what failed otherwise.
  bool connect(std::string& why);
  void handOver(std::chrono::steady_clock::time_point now);
  [[nodiscard]] int pollTimeoutMs(std::chrono::steady_clock::time_point now);
  void wake();
  // The number of queued data messages handed over without waiting for more.
  [[nodiscard]] std::size_t burst() const;
  bool send(const std::string& topic, const std::string& payload, bool retain, bool data,
            std::uint64_t receipt = 0, int qos = 1);

  BrokerSpec broker_;
  std::optional<std::string> password_;
  Log& log_;
  mosquitto* mosq_ = nullptr;
  Topics topics_;
  std::string gatewayTopic_;  // the gateway's own state

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;
  std::chrono::steady_clock::time_point firstQueued_{};  // when queue_ last became non-empty
  std::deque<Outgoing> urgent_;   // answers and statistics, sent before data while connected
  std::deque<Outgoing> ordered_;  // messages of this session, in order (session())
  std::uint64_t droppedOrdered_ = 0;
  std::map<std::string, std::string> states_;  // retained topic -> latest payload
  std::set<std::string> statesDue_;            // retained topics whose latest is not sent yet
  // Messages handed to the library and not yet acknowledged, by message id:
  // true for data. The library keeps them across reconnections and sends
  // them again, so they count until acknowledged, whatever the connection.
  struct Held {
    bool data = false;
    std::uint64_t receipt = 0;
  };
  std::unordered_map<int, Held> held_;
  std::function<void(std::uint64_t)> delivered_;
  std::size_t heldData_ = 0;
  std::unordered_map<int, std::chrono::steady_clock::time_point> handedOver_;  // by message id
  DurationHistogram acknowledgement_;
  std::uint64_t dropped_ = 0;
  std::uint64_t droppedReported_ = 0;
  std::uint64_t published_ = 0;
  bool connected_ = false;
  bool stopping_ = false;
  int lastRefusal_ = 0;
  struct Subscription {
    std::string filter;
    MessageHandler handler;
    int qos = 1;
    bool live = false;  // only messages after this connection's grant
    // The network thread's alone: the SUBSCRIBE of this connection, and
    // whether the broker has granted it.
    int mid = -1;
    bool granted = false;
  };
  std::vector<Subscription> subscriptions_;
  std::function<Will()> will_;
  std::function<void(bool)> session_;
  bool cleanSession_ = false;
  int wakeFd_ = -1;             // an eventfd: other threads wake the network thread
  bool socketUp_ = false;       // network thread only: a connection to the broker exists
  bool everConnected_ = false;  // network thread only: the library has been given the broker
  std::thread network_;
};

}  // namespace qz::gateway
