// What waits to be handed to the broker, by class, each bounded: data
// (kept while the broker is away, the oldest dropped and counted beyond the
// queue's limit, a store's never), the latest retained state per topic,
// answers and statistics, and the messages of the current session in order.
// Answers, statistics and the session's messages are taken only while a
// session is open and go when it closes; every session sends all states
// anew. Not locked: its owner's lock guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qz::gateway {

class OutgoingQueues {
 public:
  using Clock = std::chrono::steady_clock;
  // Data messages are handed over in bursts: when a burst has gathered or the
  // first message of one has waited kGather.
  static constexpr std::size_t kBurst = 32;
  static constexpr auto kGather = std::chrono::milliseconds(20);
  // Answers and statistics waiting for room in the library's window; beyond
  // this the oldest goes.
  static constexpr std::size_t kUrgentQueued = 1024;

  struct Data {
    std::string topic;
    std::string payload;
    std::uint64_t receipt = 0;  // a store's, or 0
  };
  struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
    int qos = 1;
  };
  // What one hand-over takes, in the order it goes to the library.
  struct Batch {
    std::vector<Message> urgent;   // states, then answers and statistics
    std::vector<Message> ordered;  // the session's messages, in order
    std::vector<Data> data;
  };

  // `dataLimit`: how many data messages wait (and session messages, each);
  // at least one.
  explicit OutgoingQueues(std::size_t dataLimit) : limit_(dataLimit) {}

  // Each of these says whether the network thread is to be woken for it.
  // A data message; beyond the limit the oldest goes, counted. The thread is
  // woken for the first message waiting and when a burst has gathered.
  bool data(const std::string& topic, std::string payload, Clock::time_point now);
  // A store's message, kept whatever the limit (the store asks room() first).
  bool forward(const std::string& topic, std::string payload, std::uint64_t receipt,
               Clock::time_point now);
  // The latest payload of a retained topic; sent now while open.
  bool state(const std::string& topic, std::string payload);
  // Taken while open only; beyond kUrgentQueued the oldest goes.
  bool transient(const std::string& topic, std::string payload);
  // Taken while open only; beyond the limit the oldest goes, counted.
  bool session(const std::string& topic, std::string payload, int qos);
  // An empty retained message, while open; the state is not sent again.
  bool clearRetained(const std::string& topic);
  // Data messages dropped elsewhere, counted with these.
  void countDropped(std::uint64_t n) { dropped_ += n; }

  // A session begins: every state is due again.
  void open();
  // The session ends: its answers and messages go, states wait for the next.
  void close();
  [[nodiscard]] bool isOpen() const { return open_; }

  // What is due: states, then answers, up to `urgentRoom`; all the session's
  // messages; data once a burst is due and `dataRoom` takes a burst (or all
  // that waits), as much as it takes.
  [[nodiscard]] Batch take(Clock::time_point now, std::size_t urgentRoom, std::size_t dataRoom);
  // Of the data `taken`, the first `sent` went to the library (counted
  // published); the rest goes back first in line, in order, as far as the
  // limit allows (a store's whatever the limit), the others dropped, counted.
  void giveBack(std::vector<Data>& taken, std::size_t sent);
  // When the data waiting is due to be handed over (a burst's first message
  // has waited kGather); only meaningful while data waits.
  [[nodiscard]] Clock::time_point dataDue() const { return firstQueued_ + kGather; }

  [[nodiscard]] std::size_t room() const;
  // Nothing of any class waits.
  [[nodiscard]] bool empty() const;
  [[nodiscard]] std::size_t queued() const { return data_.size(); }
  [[nodiscard]] std::uint64_t dropped() const { return dropped_; }
  [[nodiscard]] std::uint64_t published() const { return published_; }
  // The session's messages dropped beyond the limit: each a gap in its
  // sequence.
  [[nodiscard]] std::uint64_t droppedOfSession() const { return droppedOrdered_; }
  // Data dropped since the last call.
  [[nodiscard]] std::uint64_t takeNewlyDropped();

 private:
  // The number of data messages handed over without waiting for more.
  [[nodiscard]] std::size_t burst() const;
  bool queued(Data message, Clock::time_point now);
  void urgent(Message message);

  std::size_t limit_;
  std::deque<Data> data_;
  Clock::time_point firstQueued_{};            // when data_ last became non-empty
  std::deque<Message> urgent_;                 // answers and statistics, sent before data
  std::deque<Message> ordered_;                // messages of this session, in order
  std::map<std::string, std::string> states_;  // retained topic -> latest payload
  std::set<std::string> statesDue_;            // retained topics whose latest is not sent yet
  bool open_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t droppedReported_ = 0;
  std::uint64_t droppedOrdered_ = 0;
  std::uint64_t published_ = 0;
};

}  // namespace qz::gateway
