// A connection to a serial device server as a line's port (NetLine.h): the
// connection stands for the port, its loss for an unplugged adapter.
#pragma once

#include <string>

#include "host/lines/DescriptorPort.h"
#include "host/lines/NetLine.h"

namespace qz::lines {

// The bytes as they are ("tcp://"): the server's port runs at the server's
// settings.
class TcpPort : public DescriptorPort {
 public:
  // Connects to `address`; raises naming host and port.
  TcpPort(const NetAddress& address, const std::string& name);

  // Sets nothing: the answer says that the server's settings stand.
  std::string apply(const LineSettings& settings) override;
  // The far port's output is the server's to drain.
  void drain() override {}
  bool setDtr(bool on) noexcept override;
  // The request's time on the far wire is the server's affair, and a server
  // in front of a fast port answers at once: no reply is judged by it.
  [[nodiscard]] bool wire() const override { return false; }
  [[nodiscard]] std::optional<LineSettings> currentSettings() const override {
    return std::nullopt;
  }

 private:
  ssize_t put(std::span<const std::uint8_t> bytes) override;
  [[noreturn]] void gone(bool closed) const override;
};

// Telnet with the COM Port Control option ("rfc2217://"): the settings go to
// the server's port and are checked against its answer, DTR is the server
// port's, and discardInput() purges the server's receive buffer too.
class Rfc2217Port final : public TcpPort {
 public:
  using TcpPort::TcpPort;

  // Sends the settings and waits for the server's answer to each; raises
  // when it refuses the option or does not answer. The answer says where
  // its port runs at other settings.
  std::string apply(const LineSettings& settings) override;
  // Telnet commands are taken out, and negotiation answered at once.
  std::size_t readSome(std::span<std::uint8_t> into, int timeoutMs) override;
  void write(std::span<const std::uint8_t> bytes) override;
  void discardInput() override;
  bool setDtr(bool on) noexcept override;

 private:
  // Takes `bytes` off the connection through Telnet: the serial data in
  // them moves to their start; returns how many.
  std::size_t receive(std::span<std::uint8_t> bytes);

  ComPortTelnet telnet_;
};

}  // namespace qz::lines
