#include "host/gateway/session/Queues.h"

#include <algorithm>
#include <utility>

namespace qz::gateway {

bool OutgoingQueues::data(const std::string& topic, std::string payload, Clock::time_point now) {
  if (data_.size() >= limit_) {
    data_.pop_front();
    ++dropped_;
  }
  return queued({topic, std::move(payload), 0}, now);
}

bool OutgoingQueues::forward(const std::string& topic, std::string payload, std::uint64_t receipt,
                             Clock::time_point now) {
  return queued({topic, std::move(payload), receipt}, now);
}

bool OutgoingQueues::queued(Data message, Clock::time_point now) {
  data_.push_back(std::move(message));
  // The network thread waits for a first message, then for a burst to
  // gather.
  if (data_.size() == 1) firstQueued_ = now;
  return data_.size() == 1 || data_.size() == burst();
}

bool OutgoingQueues::state(const std::string& topic, std::string payload) {
  states_[topic] = std::move(payload);
  // Sent now when open; every session sends all states anyway.
  if (!open_) return false;
  statesDue_.insert(topic);
  return true;
}

bool OutgoingQueues::transient(const std::string& topic, std::string payload) {
  if (!open_) return false;
  urgent({topic, std::move(payload), false});
  return true;
}

bool OutgoingQueues::session(const std::string& topic, std::string payload, int qos) {
  if (!open_) return false;
  // Bounded like the data queue: a message dropped here leaves a gap in
  // the session's sequence, which a Sparkplug host answers with a rebirth
  // request.
  if (ordered_.size() >= limit_) {
    ordered_.pop_front();
    ++droppedOrdered_;
  }
  ordered_.push_back({topic, std::move(payload), false, qos});
  return true;
}

bool OutgoingQueues::clearRetained(const std::string& topic) {
  // A state cleared is not sent again at the next session.
  states_.erase(topic);
  statesDue_.erase(topic);
  if (!open_) return false;
  urgent({topic, std::string(), true});
  return true;
}

void OutgoingQueues::urgent(Message message) {
  // Beyond its bound (a broker that stopped acknowledging), the oldest
  // answer goes.
  if (urgent_.size() >= kUrgentQueued) urgent_.pop_front();
  urgent_.push_back(std::move(message));
}

void OutgoingQueues::open() {
  open_ = true;
  // The latest of every state goes out anew (the broker may have lost it).
  for (const auto& [topic, payload] : states_) statesDue_.insert(topic);
}

void OutgoingQueues::close() {
  open_ = false;
  // Answers matter only while connected; every session sends the latest
  // states anew.
  urgent_.clear();
  ordered_.clear();
  statesDue_.clear();
}

OutgoingQueues::Batch OutgoingQueues::take(Clock::time_point now, std::size_t urgentRoom,
                                           std::size_t dataRoom) {
  Batch batch;
  // States and answers first, as far as the room for them goes; the rest
  // waits (only the latest state per topic).
  while (!statesDue_.empty() && urgentRoom > 0) {
    const auto topic = statesDue_.begin();
    batch.urgent.push_back({*topic, states_[*topic], true});
    statesDue_.erase(topic);
    --urgentRoom;
  }
  while (!urgent_.empty() && urgentRoom > 0) {
    batch.urgent.push_back(std::move(urgent_.front()));
    urgent_.pop_front();
    --urgentRoom;
  }
  // The session's messages in their order, QoS 0 mostly: they hold no room
  // in the library's window for long.
  while (!ordered_.empty()) {
    batch.ordered.push_back(std::move(ordered_.front()));
    ordered_.pop_front();
  }
  const bool due = data_.size() >= burst() || now - firstQueued_ >= kGather;
  // A window with room for less than a burst waits for more
  // acknowledgements, so that one hand-over carries many messages.
  if (due && !data_.empty() && dataRoom >= std::min(data_.size(), burst())) {
    const std::size_t n = std::min(data_.size(), dataRoom);
    for (std::size_t i = 0; i < n; ++i) {
      batch.data.push_back(std::move(data_.front()));
      data_.pop_front();
    }
    if (!data_.empty()) firstQueued_ = now;
  }
  return batch;
}

void OutgoingQueues::giveBack(std::vector<Data>& taken, std::size_t sent) {
  published_ += sent;
  for (std::size_t i = taken.size(); i > sent; --i) {
    // A store's message is kept whatever the limit: the store counts it.
    if (data_.size() < limit_ || taken[i - 1].receipt != 0) {
      data_.push_front(std::move(taken[i - 1]));
    } else {
      ++dropped_;
    }
  }
}

std::size_t OutgoingQueues::room() const {
  return limit_ - std::min(data_.size(), limit_);
}

bool OutgoingQueues::empty() const {
  return data_.empty() && urgent_.empty() && ordered_.empty() && statesDue_.empty();
}

std::uint64_t OutgoingQueues::takeNewlyDropped() {
  const std::uint64_t newly = dropped_ - droppedReported_;
  droppedReported_ = dropped_;
  return newly;
}

std::size_t OutgoingQueues::burst() const {
  // A queue that is full hands over what it holds at once: gathering longer
  // would drop the oldest for nothing.
  return std::min(kBurst, std::max<std::size_t>(limit_, 1));
}

}  // namespace qz::gateway
