// The line to the broker: libmosquitto (Debian's C library) driven by a
// network thread of our own, a persistent session under a fixed client id,
// reconnection with backoff, TLS, the last will and the subscriptions. What
// goes over the line is its owner's (Traffic), told on the network thread.
//
// Every call into the library is made on the network thread: it waits on the
// broker's socket and on a wake-up descriptor of its own, reads, writes and
// publishes there. (The library's own thread would wake for every message
// published from another thread and read that wake-up back one byte at a
// time: a handful of system calls per message that cost more than the
// message.)
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/gateway/Log.h"
#include "host/gateway/config/Config.h"

struct mosquitto;
struct mosquitto_message;

namespace qz::gateway {

class BrokerConnection {
 public:
  using Clock = std::chrono::steady_clock;
  using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;
  struct Will {
    std::string topic;
    std::string payload;
    int qos = 1;
    bool retain = false;
  };
  // What the connection carries, as its owner keeps it. Every call comes on
  // the network thread.
  class Traffic {
   public:
    Traffic() = default;
    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;
    virtual ~Traffic() = default;
    // A session with the broker began (before the subscriptions are sent).
    virtual void up() = 0;
    // The session ended (told once or more for each; also for a connection
    // that never got one).
    virtual void down() = 0;
    // The broker acknowledged message `mid` (a publish()'s).
    virtual void acknowledged(int mid) = 0;
    // At every turn of the network thread while a connection exists: what is
    // due goes to publish().
    virtual void handOver(Clock::time_point now) = 0;
    // When what waits is due to be handed over without a wake-up; none when
    // nothing waits for time.
    [[nodiscard]] virtual std::optional<Clock::time_point> due() = 0;
  };

  // `password`: none, or the secret to send with the broker's user name.
  BrokerConnection(const BrokerSpec& broker, std::optional<std::string> password, Log& log,
                   Traffic& traffic);
  BrokerConnection(const BrokerConnection&) = delete;
  BrokerConnection& operator=(const BrokerConnection&) = delete;
  // Stops (see stop()) and lets the library go.
  ~BrokerConnection();

  // Subscribes to `filter` with `qos` on every connection; `handler` runs on
  // the network thread. `live`: only messages that the broker sends after
  // granting this connection's subscription reach it; what a session the
  // broker kept held for us while we were away is logged and dropped. Set
  // before start().
  void subscribe(std::string filter, MessageHandler handler, int qos, bool live);
  // The last will, asked for before every connection; without one, the
  // gateway's state, offline. Set before start().
  void setWill(std::function<Will()> will) { will_ = std::move(will); }
  // Told on the network thread when a session begins (true, after the
  // subscriptions are sent) and when it ends (false). Set before start().
  void onSession(std::function<void(bool up)> told) { session_ = std::move(told); }
  // A clean session: the broker keeps nothing for us between connections.
  // Set before start().
  void setCleanSession(bool clean) { cleanSession_ = clean; }
  // Connects in the background with room in the library for `window`
  // messages unacknowledged. Raises std::runtime_error when the client
  // cannot be set up at all (a TLS file the library refuses, for instance).
  void start(std::size_t window);
  [[nodiscard]] bool started() const { return mosq_ != nullptr; }
  // Ends the connection attempts and the network thread, with a clean
  // DISCONNECT when connected (the broker then sends no will).
  void stop();
  // Wakes the network thread for something to hand over. Any thread.
  void wake();
  // Network thread only (Traffic::handOver): hands a message to the library,
  // its id in `mid`. False when the library does not take it (no
  // connection).
  bool publish(const std::string& topic, const std::string& payload, int qos, bool retain,
               int& mid);

 private:
  static void OnConnect(mosquitto* mosq, void* self, int rc);
  static void OnDisconnect(mosquitto* mosq, void* self, int rc);
  static void OnPublish(mosquitto* mosq, void* self, int mid);
  static void OnMessage(mosquitto* mosq, void* self, const mosquitto_message* message);
  static void OnSubscribe(mosquitto* mosq, void* self, int mid, int count, const int* granted);
  void connected(int rc);
  void disconnected(int rc);
  void network();
  // Makes a connection; `why` says what failed otherwise.
  bool connect(std::string& why);
  [[nodiscard]] int pollTimeoutMs(Clock::time_point now);

  BrokerSpec broker_;
  std::optional<std::string> password_;
  Log& log_;
  Traffic& traffic_;
  mosquitto* mosq_ = nullptr;
  std::atomic<bool> stopping_{false};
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
  int wakeFd_ = -1;  // an eventfd: other threads wake the network thread
  // The network thread's alone.
  bool socketUp_ = false;       // a connection to the broker exists
  bool sessionUp_ = false;      // ... and the broker granted it a session
  bool everConnected_ = false;  // the library has been given the broker
  int lastRefusal_ = 0;         // the broker's last refusal of a session, or 0
  std::thread network_;
};

}  // namespace qz::gateway
