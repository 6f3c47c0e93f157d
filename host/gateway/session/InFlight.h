// Messages handed to the library and not yet acknowledged, by message id.
// The library keeps them across reconnections and sends them again itself,
// so they count until the broker acknowledges them, whatever the connection:
// a lost connection gives none of them back. Two windows bound what the
// library holds: data, so that a broker that takes messages and never
// acknowledges them leaves the data waiting in our own bounded queue, and
// everything else (states, answers, statistics), since each connection sends
// every state again. Not locked: its owner's lock guards it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "host/gateway/Histogram.h"

namespace qz::gateway {

class InFlight {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kData = 256;
  static constexpr std::size_t kOther = 64;
  // Room on the wire for every message we let the library hold: none waits
  // inside it behind data the broker has not acknowledged.
  static constexpr std::size_t kWindow = kData + kOther;

  // Message `mid` handed over at `now` (QoS 1: QoS 0 is never acknowledged);
  // `receipt` a store's, or 0. A message id already held is not counted
  // twice.
  void handed(int mid, bool data, std::uint64_t receipt, Clock::time_point now);
  // The broker acknowledged `mid`: it leaves, the time since its hand-over
  // recorded. None for an id not held; else its receipt (0: not a store's).
  [[nodiscard]] std::optional<std::uint64_t> acknowledged(int mid, Clock::time_point now);

  [[nodiscard]] std::size_t dataRoom() const { return kData - std::min(data_, kData); }
  [[nodiscard]] std::size_t otherRoom() const {
    return kOther - std::min(held_.size() - data_, kOther);
  }
  [[nodiscard]] std::size_t data() const { return data_; }
  [[nodiscard]] bool empty() const { return held_.empty(); }
  // From hand-over to the broker's acknowledgement.
  [[nodiscard]] const DurationHistogram& acknowledgement() const { return acknowledgement_; }

 private:
  struct Held {
    bool data = false;
    std::uint64_t receipt = 0;
    Clock::time_point handedOver{};
  };
  std::unordered_map<int, Held> held_;
  std::size_t data_ = 0;  // of held_
  DurationHistogram acknowledgement_;
};

}  // namespace qz::gateway
