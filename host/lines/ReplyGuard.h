// The rules that keep a late reply from being taken for the next one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "host/lines/SerialLine.h"

namespace qz::lines {

// What keeps a parent device from taking a reply meant for an earlier
// request (a reply carries no parameter code, so a late one reads as a good
// reply to whatever was asked next):
//  - stale input is discarded immediately before each request;
//  - a reply that starts arriving before the request could have reached the
//    instrument is discarded: input already there once the request has left
//    the port, or, on a wire, within the request's time on the wire;
//  - after an exchange that did not end with one clean reply (a timeout, a
//    short or discarded reply), the line is drained before the next request
//    until it has been quiet for a guard time: the reply timeout of the
//    failed exchange, at most kLongestGuardMs. An instrument that answers
//    later than that after its timeout can still be mistaken; nothing on the
//    wire tells such a reply apart;
//  - from such a failure on, until an exchange has ended cleanly, a full
//    reply must be followed by silence for three and a half character
//    times (at least 2 ms): more bytes right behind it mean that replies to
//    several requests were queued (an instrument, or the program behind a
//    pseudo-terminal, that stalled and caught up), and the reply is
//    discarded. A line without failures never waits for this.
inline constexpr int kLongestGuardMs = 1000;

class ReplyGuard {
 public:
  // The exchange that used `timeoutMs` did not end with one clean reply.
  void unsettle(int timeoutMs);
  // Before a request: drains the line until it has been quiet for the guard
  // time when an exchange failed, then discards what is left. With `keep`,
  // returns the bytes thrown away (the modem looks in them for a lost
  // carrier).
  std::vector<std::uint8_t> settle(SerialLine& line, bool keep);
  // Sends the request in `buffer` and reads a reply of `replyLength` bytes
  // into its start within `timeoutMs`; the number of reply bytes taken (0
  // for a reply discarded by the rules above). Bytes found before the reply
  // or right behind it go to `behind` (a reply with bytes behind it is
  // refused unless `accept` says they are harmless).
  std::int32_t exchange(SerialLine& line, std::span<std::uint8_t> buffer, std::size_t count,
                        std::size_t replyLength, int timeoutMs,
                        bool (*accept)(std::span<const std::uint8_t> behind) = nullptr,
                        std::vector<std::uint8_t>* behind = nullptr);
  // How many replies were discarded as early or queued.
  [[nodiscard]] std::uint64_t discarded() const { return discarded_; }
  // The last exchange's time from its request leaving the port to its full
  // reply (the draining before it not counted); none when no full reply came.
  [[nodiscard]] std::optional<std::chrono::microseconds> lastReply() const { return lastReply_; }

 private:
  std::optional<std::chrono::microseconds> lastReply_;
  bool unsettled_ = false;  // drain before the next request
  bool suspect_ = false;    // no clean exchange since a failure
  std::chrono::steady_clock::time_point since_{};
  int guardMs_ = 0;
  std::uint64_t discarded_ = 0;
};

}  // namespace qz::lines
