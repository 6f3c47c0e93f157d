// Helpers of the line-layer tests: a log that the simulator's thread writes
// and the test reads, the simulator on its own thread, and one exchange
// through a parent device with the driver's arguments.
#pragma once

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "frame/Format.h"
#include "host/lines/Lines.h"
#include "link/Devbas.h"

namespace qz::lines::testing {

// An output stream one thread writes and another reads line by line.
class SharedLog : private std::streambuf {
 public:
  SharedLog() : stream(this) {}

  std::ostream stream;

  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    if (!text_.empty() && text_.back() != '\n') out.pop_back();  // not finished yet
    return out;
  }
  [[nodiscard]] std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // The first whole line starting with `prefix`, waiting for it up to
  // `timeoutMs`; "" when none comes.
  std::string waitFor(const std::string& prefix, int timeoutMs = 3000) {
    std::unique_lock lock(mutex_);
    std::string found;
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      std::size_t at = 0;
      for (std::size_t end; (end = text_.find('\n', at)) != std::string::npos; at = end + 1) {
        if (text_.compare(at, prefix.size(), prefix) == 0) {
          found = text_.substr(at, end - at);
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      const char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard lock(mutex_);
      text_.append(s, static_cast<std::size_t>(n));
    }
    cv_.notify_all();
    return n;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
};

// RunSimulator on a thread of the test, on pseudo-terminals of its own (as
// many as options.lines), tracing into `trace`. Stopped and joined when it
// goes.
class SimThread {
 public:
  explicit SimThread(SimOptions options) : options_(std::move(options)) {
    options_.trace = &trace.stream;
    thread_ =
        std::thread([this] { result_ = RunSimulator(options_, out.stream, err.stream, stop_); });
    const std::string first = out.waitFor("PTY ");
    if (first.empty()) return;
    // The paths come together, flushed once all lines are open.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
      paths_.clear();
      for (const std::string& line : out.lines()) {
        if (line.starts_with("PTY ")) paths_.push_back(line.substr(4));
      }
      if (paths_.size() >= static_cast<std::size_t>(options_.lines) ||
          std::chrono::steady_clock::now() > until) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!paths_.empty()) path_ = paths_.front();
  }
  SimThread(const SimThread&) = delete;
  SimThread& operator=(const SimThread&) = delete;
  ~SimThread() { stop(); }

  int stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // The slave path that callers open; empty when the simulator failed.
  [[nodiscard]] const std::string& path() const { return path_; }
  // Those of every line, in line order.
  [[nodiscard]] const std::vector<std::string>& paths() const { return paths_; }

  // The trace lines that start with `prefix`.
  [[nodiscard]] std::vector<std::string> traced(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : trace.lines()) {
      if (line.starts_with(prefix)) found.push_back(line);
    }
    return found;
  }

  SharedLog out;
  SharedLog err;
  SharedLog trace;

 private:
  SimOptions options_;
  std::atomic<bool> stop_{false};
  int result_ = -1;
  std::string path_;
  std::vector<std::string> paths_;
  std::thread thread_;
};

using qz::Hex;
inline std::string Hex(std::string_view text) {
  return Hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

struct Outcome {
  std::int32_t result = 0;
  ByteArray buffer;
};

// One exchange as a driver makes it: a 128-byte buffer carrying the request,
// the byte count and the constants 1, 10, 0 and the timeout as 16-bit
// integers, and for the modem the telephone number.
inline Outcome Exchange(Dispatch& parent, const sim::Request& request, int timeoutMs,
                        const std::string* phone = nullptr) {
  ByteArray buffer(devbas::kFrameBufferSize, 0);
  std::copy(request.begin(), request.end(), buffer.begin());
  std::vector<Value> args{Value(std::move(buffer)), Value(std::int32_t{8}),
                          Value(std::int16_t{1}),   Value(std::int16_t{10}),
                          Value(std::int16_t{0}),   Value(static_cast<std::int16_t>(timeoutMs))};
  if (phone != nullptr) args.emplace_back(*phone);
  const Value result =
      parent.invoke(phone != nullptr ? "ComOutInDatModem" : "ComOutInDat", CallKind::Method, args);
  return {ToInt32(result), *args[0].get<ByteArray>()};
}

// The driver's own verdict on a reply: a full 10 bytes with the checksum
// right for `address`.
inline bool GoodReply(const Outcome& o, std::int32_t address) {
  return o.result == 10 && devbas::CheckReply(o.buffer, address) == 0;
}

// The reply the exchange left, read as the driver reads it.
inline devbas::Reply ReplyOf(const Outcome& o) {
  return devbas::Reply(o.buffer);
}

inline sim::Request Read(std::int32_t address, std::uint8_t code) {
  return sim::Instrument::MakeRequest(address, 0x52, code, 0);
}

// Waits up to `timeoutMs` until `fd` has input.
inline bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

}  // namespace qz::lines::testing
