// The port under a serial line: what carries its bytes to the far wire and
// takes its settings. One kind per transport: a local terminal (TtyPort.h),
// a connection to a serial device server, raw or over RFC 2217 (NetPort.h),
// and on Windows a COM port (host/win/WinSerialLine.cpp). The line above it
// (SerialLine.h) keeps what is received, reads against deadlines and judges
// replies by the wire's timing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "host/lines/Settings.h"

namespace qz::lines {

// Every failure raises std::runtime_error naming the line. Not thread-safe:
// one user at a time.
class LinePort {
 public:
  LinePort() = default;
  LinePort(const LinePort&) = delete;
  LinePort& operator=(const LinePort&) = delete;
  virtual ~LinePort() = default;

  // Sets the port to `settings`, or raises when it cannot run at them. What
  // of them it could not take, and why; empty when it took them all.
  virtual std::string apply(const LineSettings& settings) = 0;
  // Waits up to `timeoutMs` for serial data, then stores what is there (at
  // most into.size(), at least one byte); 0 on timeout.
  virtual std::size_t readSome(std::span<std::uint8_t> into, int timeoutMs) = 0;
  // Writes all bytes or raises (a port that takes nothing for two seconds
  // counts as broken).
  virtual void write(std::span<const std::uint8_t> bytes) = 0;
  // Waits until everything written has left the port.
  virtual void drain() = 0;
  // Drops what the port has received and not yet handed out.
  virtual void discardInput() = 0;
  // Raises or lowers DTR; false where the port has no such signal.
  virtual bool setDtr(bool on) noexcept = 0;
  // Whether bytes take their time on a wire behind the port at its
  // settings, and a reply can be judged by that time.
  [[nodiscard]] virtual bool wire() const = 0;
#ifndef _WIN32
  // The descriptor to wait on for input.
  [[nodiscard]] virtual int fd() const = 0;
  // The settings the port runs at now, read back from it; nullopt where it
  // cannot be read.
  [[nodiscard]] virtual std::optional<LineSettings> currentSettings() const = 0;
#endif
};

// The port that `path` names, open and not yet set: on Linux a terminal or
// "tcp://HOST:PORT" or "rfc2217://HOST:PORT" (NetLine.h), on Windows a COM
// port ("COM3", "\\.\COM10").
[[nodiscard]] std::unique_ptr<LinePort> OpenLinePort(const std::string& path);

}  // namespace qz::lines
