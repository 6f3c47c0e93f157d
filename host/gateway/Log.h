// The gateway's log: whole lines on standard error, written from every
// thread, each escaped so that text from outside cannot forge a line, and
// lines that traffic from outside can repeat held to a rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace qz::gateway {

// `text` made fit for one log line: control characters (line breaks, NUL,
// ESC, C1 controls), line and paragraph separators, bidirectional overrides,
// backslashes and bytes that are not UTF-8 are written as escapes (\n, \x1b,
// \u202e, \\), so that text from outside (a command, a JSON key, a topic
// level) can neither forge a line nor move the terminal's cursor.
[[nodiscard]] std::string LogSafe(std::string_view text);

// Writes whole lines to a stream from several threads, every line escaped
// with LogSafe.
class Log {
 public:
  using Clock = std::chrono::steady_clock;
  // Lines of one kind written per interval by limited(); the rest counted.
  static constexpr int kLimitedLines = 10;
  static constexpr auto kLimitInterval = std::chrono::seconds(10);

  explicit Log(std::ostream& out) : out_(out) {}
  void line(const std::string& text);
  // A line that traffic from outside can repeat at will (a refused command):
  // at most kLimitedLines of one `kind` per kLimitInterval, then one line
  // saying how many more there were, once the interval has ended.
  void limited(const std::string& kind, const std::string& text,
               Clock::time_point now = Clock::now());
  // Says how many lines were held back in intervals that have ended.
  void flush(Clock::time_point now = Clock::now());

 private:
  struct Limit {
    Clock::time_point since{};
    int lines = 0;
    std::uint64_t held = 0;
  };
  void write(const std::string& text);  // the mutex held
  void close(const std::string& kind, Limit& limit, Clock::time_point now);

  std::mutex mutex_;
  std::ostream& out_;
  std::map<std::string, Limit> limits_;  // by kind: a few words of our own
};

}  // namespace qz::gateway
