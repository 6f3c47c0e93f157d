// Where the gateway's line threads hand their messages: data that must not
// be lost (queued while the broker is away), retained states that the broker
// keeps for late subscribers, and answers that matter only while connected.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace qz::gateway {

class Outbox {
 public:
  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  virtual ~Outbox() = default;

  // QoS 1, queued while the broker is away (the oldest dropped beyond the
  // queue's limit). Called from any thread.
  virtual void data(const std::string& topic, std::string payload) = 0;
  // A device's record, numbered `seq` in its sequence: as data() unless the
  // outbox keeps the sequence across runs.
  virtual void record(const std::string& topic, std::string payload, const std::string& device,
                      std::uint64_t seq) {
    (void)device;
    (void)seq;
    data(topic, std::move(payload));
  }
  // The sequence number of `device`'s first record in this run: one past its
  // last record kept from an earlier run, else one taken from the clock (ms
  // since 1970, times 1000: more than any device numbers in a millisecond),
  // so that the sequence grows across restarts either way.
  virtual std::uint64_t firstSeq(const std::string& device) {
    (void)device;
    return ClockSeq();
  }
  static std::uint64_t ClockSeq() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return static_cast<std::uint64_t>(ms > 0 ? ms : 0) * 1000U;
  }
  // QoS 1, retained; the latest per topic is published again on every
  // connection, so the broker always ends up with the current state.
  virtual void state(const std::string& topic, std::string payload) = 0;
  // QoS 1 when connected, dropped otherwise: statistics, command answers.
  virtual void transient(const std::string& topic, std::string payload) = 0;
  // Messages of the current broker session, in the order given (Sparkplug
  // B's births, data and deaths, whose sequence numbers count per
  // session): taken only while connected, published with `qos`, not
  // retained, and dropped when the connection goes.
  virtual void session(const std::string& topic, std::string payload, int /*qos*/) {
    transient(topic, std::move(payload));
  }
  // An empty retained message, once, while connected: the broker forgets
  // what it retained on `topic`.
  virtual void clearRetained(const std::string& /*topic*/) {}
};

// The broker session as the store sees it: an outbox that also takes
// messages the store keeps until the broker has acknowledged them.
class ForwardSink : public Outbox {
 public:
  // A data message the store keeps until `delivered(receipt)` (see
  // onDelivered) says the broker acknowledged it. Never dropped: the caller
  // hands over no more than room() allows.
  virtual void forward(const std::string& topic, std::string payload, std::uint64_t receipt) = 0;
  // How many data messages the session takes before it is full.
  [[nodiscard]] virtual std::size_t room() = 0;
  // Runs on the session's own thread with the receipt of each forwarded
  // message the broker acknowledged, one at a time in the broker's order,
  // outside the session's lock: it may call the session, but not
  // onDelivered. An empty function ends the calls; once onDelivered returns,
  // the function it replaced runs no more.
  virtual void onDelivered(std::function<void(std::uint64_t)> delivered) = 0;
  // Data messages dropped elsewhere (a full store), counted and reported
  // with the session's own.
  virtual void countDropped(std::uint64_t n) = 0;
};

}  // namespace qz::gateway
