// The broker session as the gateway uses it, in three parts: the connection
// (BrokerConnection: the network thread, reconnection with backoff, the last
// will, subscriptions), the messages waiting for it by class
// (OutgoingQueues) and those handed to the library and not yet acknowledged
// (InFlight). Data messages wait in a bounded queue of our own while the
// broker is away and are handed to the library in bursts while it is there,
// so that what the library holds unacknowledged stays bounded and what we
// hold is counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "host/gateway/Histogram.h"
#include "host/gateway/Log.h"
#include "host/gateway/Outbox.h"
#include "host/gateway/config/Config.h"
#include "host/gateway/config/Topics.h"
#include "host/gateway/session/BrokerConnection.h"
#include "host/gateway/session/InFlight.h"
#include "host/gateway/session/Queues.h"

namespace qz::gateway {

class MqttClient final : public ForwardSink, private BrokerConnection::Traffic {
 public:
  using MessageHandler = BrokerConnection::MessageHandler;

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
  using Will = BrokerConnection::Will;
  void setWill(std::function<Will()> will) { connection_.setWill(std::move(will)); }
  // Told on the network thread when a session with the broker begins (true,
  // after the subscriptions are sent) and when it ends (false). Set before
  // start().
  void onSession(std::function<void(bool up)> told) { connection_.onSession(std::move(told)); }
  // A clean session: the broker keeps nothing for us between connections.
  // For a gateway whose formats hold nothing back while the broker is away.
  // Set before start().
  void setCleanSession(bool clean) { connection_.setCleanSession(clean); }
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
  // reported delivered on the network thread, without the client's lock
  // held (the function may call the client, except onDelivered()).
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
  // BrokerConnection::Traffic, on the network thread.
  void up() override;
  void down() override;
  void acknowledged(int mid) override;
  void handOver(std::chrono::steady_clock::time_point now) override;
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> due() override;
  // Hands one message to the connection and counts it in flight (QoS 1).
  bool send(const std::string& topic, const std::string& payload, int qos, bool retain, bool data,
            std::uint64_t receipt);

  Log& log_;
  Topics topics_;
  std::string gatewayTopic_;  // the gateway's own state

  // Guards the queues, what is in flight and the delivery function. Nothing
  // outside the client is called while it is held.
  std::mutex mutex_;
  std::condition_variable changed_;  // in flight emptied, a delivery ended
  OutgoingQueues queues_;
  InFlight inFlight_;
  std::function<void(std::uint64_t)> delivered_;
  // The network thread calls delivered_ without the lock: onDelivered()
  // waits for the call to end before it replaces the function.
  bool delivering_ = false;
  // Last: the network thread ends before the parts it reaches go.
  BrokerConnection connection_;
};

}  // namespace qz::gateway
