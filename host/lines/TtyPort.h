// A local terminal as a line's port: a serial device or either end of a
// pseudo-terminal, in raw mode (no echo, no translation, no flow control,
// modem control lines ignored).
#pragma once

#include <string>

#include "host/lines/DescriptorPort.h"

namespace qz::lines {

class TtyPort final : public DescriptorPort {
 public:
  // Opens the terminal at `path` and holds it exclusively (an advisory lock
  // and the terminal's exclusive mode); one that another program holds so
  // is refused with that reason.
  explicit TtyPort(const std::string& path);
  // Takes ownership of an open terminal descriptor (e.g. a pseudo-terminal
  // master); `name` is used in error texts.
  TtyPort(int fd, std::string name);
  ~TtyPort() override;

  // A pseudo-terminal keeps 8 data bits and drops a parity bit: it gets what
  // it can take, and the answer says what not.
  std::string apply(const LineSettings& settings) override;
  void drain() override;
  bool setDtr(bool on) noexcept override;
  // A serial port has a wire behind it, a pseudo-terminal none.
  [[nodiscard]] bool wire() const override { return wire_; }
  // On the master end of a pseudo-terminal, what the program at the slave
  // end last set (see SerialLine::currentSettings).
  [[nodiscard]] std::optional<LineSettings> currentSettings() const override;

 private:
  // Locks the port for this program alone; raises when another holds it.
  void claim();
  ssize_t put(std::span<const std::uint8_t> bytes) override;
  [[noreturn]] void gone(bool closed) const override;

  bool exclusive_ = false;  // in the terminal's exclusive mode by us
  bool wire_ = true;
};

}  // namespace qz::lines
