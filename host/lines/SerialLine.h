// A serial line: a port, a pseudo-terminal or a serial device server, read
// and written raw, with the time its bytes take on the wire.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/lines/Settings.h"

namespace qz::lines {

class LinePort;

// A line over the port its path names (LinePort.h), which it owns: the line
// keeps what the port has received and not yet handed out, reads against
// deadlines and knows whether its bytes take their time on a wire. The port
// is a serial device or pseudo-terminal in raw mode (no echo, no
// translation, no flow control, modem control lines ignored). A port opened by path is
// held exclusively (an advisory lock and the terminal's exclusive mode); one
// that another program holds so is refused with that reason. Every failure to open or
// configure it, and every read or write error, raises std::runtime_error
// naming the line. Not thread-safe: one user at a time.
// On Linux a path of the form "tcp://HOST:PORT" or "rfc2217://HOST:PORT"
// (NetLine.h) reaches a serial device server over TCP instead: the
// connection stands for the port, its loss for an unplugged adapter; over
// RFC 2217 the settings go to the server's port and discardInput() purges
// the server's receive buffer too.
// On Windows the line is a COM port ("COM3", "\\.\COM10"; host/win).
class SerialLine {
 public:
  SerialLine(const std::string& path, const LineSettings& settings);
#ifndef _WIN32
  // Takes ownership of an open terminal descriptor (e.g. a pseudo-terminal
  // master) and configures it; `name` is used in error texts.
  SerialLine(int fd, std::string name, const LineSettings& settings);
#endif
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;
  ~SerialLine();

  // Drops everything received so far and not yet read.
  void discardInput();
  // Everything received so far and not yet read, without waiting.
  std::vector<std::uint8_t> readAvailable();
  // Writes all bytes or raises (a line that takes nothing for two seconds
  // counts as broken).
  void write(std::span<const std::uint8_t> bytes);
  void writeText(std::string_view text);
  // Waits until everything written has left the port.
  void drain();
  // Reads until `into` is full or `timeoutMs` has passed since the call;
  // returns the number of bytes stored.
  std::size_t read(std::span<std::uint8_t> into, int timeoutMs);
  // Waits up to `timeoutMs` for at least one byte, then returns what is
  // there (at most into.size()); 0 on timeout.
  std::size_t readSome(std::span<std::uint8_t> into, int timeoutMs);
  // One line of a modem's answer: the text up to CR, LF or CR LF (the LF
  // after a CR is waited for briefly), blank lines skipped; "" when no whole
  // line arrives within `timeoutMs` (a partial line stays for the next call).
  std::string readLine(int timeoutMs);
  // Raises or lowers DTR; false where the line has no such signal (a
  // pseudo-terminal).
  bool setDtr(bool on) noexcept;

#ifndef _WIN32
  // The descriptor to wait on for input.
  [[nodiscard]] int fd() const;
#endif
  [[nodiscard]] const std::string& name() const {
    return name_;
  }
  // What of the settings asked for the line could not take, and why; empty
  // when it took them all. A pseudo-terminal carries whole bytes without
  // framing: it runs at 8 data bits and no parity whatever is asked.
  [[nodiscard]] const std::string& unapplied() const {
    return unapplied_;
  }
  // The settings the line was configured with.
  [[nodiscard]] const LineSettings& settings() const {
    return settings_;
  }
  // Whether bytes take their time on a wire at the line's settings: a
  // serial port does, a pseudo-terminal hands them over at once (unless told
  // to stand in for a wire, as a test of line timing does).
  [[nodiscard]] bool wire() const {
    return wire_;
  }
  void standInForWire() {
    wire_ = true;
  }
#ifndef _WIN32
  // The settings the terminal runs at now, read back from it: on the master
  // end of a pseudo-terminal, what the program at the slave end (a device
  // server, say) last set. A pseudo-terminal keeps the baud rate, the stop
  // bits and the odd-parity flag of such a setting but clears the
  // parity-enable flag and the character size: there parity reads 'O' when
  // odd parity was set and 'N' for none and even alike, and data bits 8.
  // nullopt when the terminal cannot be read (a connection).
  [[nodiscard]] std::optional<LineSettings> currentSettings() const;
#endif

 private:
  // Moves what arrives within `timeoutMs` into pending_; false on timeout.
  bool fill(int timeoutMs);
  void configure(const LineSettings& settings);

  std::unique_ptr<LinePort> port_;
  std::string name_;
  std::string unapplied_;
  LineSettings settings_;
  bool wire_ = true;
  std::deque<std::uint8_t> pending_;  // received, not yet handed out
};

// How long `bytes` characters take on the wire at `settings`: a start bit,
// the data bits, the parity bit if any and the stop bits each.
[[nodiscard]] std::chrono::microseconds WireTime(std::size_t bytes, const LineSettings& settings);

}  // namespace qz::lines
