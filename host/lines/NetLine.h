// Lines reached over TCP: a serial device server on the plant network that
// carries the bytes of one of its RS-485 ports over a connection, either as
// they are ("tcp://HOST:PORT") or inside Telnet with the COM Port Control
// option of RFC 2217 ("rfc2217://HOST:PORT"), which also carries the line
// settings and lets the client purge the server's buffers.
//
// This file holds what is portable: the names of such lines and the Telnet
// side of the option, as a codec over byte buffers. The socket itself is at
// the platform's edge (NetPort.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qz::lines {

struct LineSettings;

enum class NetScheme : std::uint8_t { Raw, ComPort };

struct NetAddress {
  NetScheme scheme = NetScheme::Raw;
  std::string host;  // a name, an IPv4 literal or an IPv6 literal (without brackets)
  int port = 0;      // 1 to 65535
};

// Whether `name` names a line over TCP (it starts with "tcp://" or
// "rfc2217://", in any case) rather than a serial port.
[[nodiscard]] bool IsNetLineName(std::string_view name);

// "tcp://HOST:PORT" or "rfc2217://HOST:PORT": HOST a host name (letters,
// digits, '-' and '.', labels of 1 to 63 characters, 253 at most), an IPv4
// literal or an IPv6 literal in brackets ("[::1]"); PORT 1 to 65535 in
// decimal; nothing after it. nullopt with `error` saying what is wrong.
[[nodiscard]] std::optional<NetAddress> ParseNetAddress(std::string_view text, std::string& error);

// "HOST:PORT", an IPv6 literal in brackets.
[[nodiscard]] std::string EndpointText(const NetAddress& address);

// Whether the host of `address` resolves: empty when it does, else what the
// resolver says (at the platform's edge, NetPort.cpp; Linux).
[[nodiscard]] std::string ResolveProblem(const NetAddress& address);

// The client side of Telnet with the COM Port Control option. Bytes to send
// go through the builders (data through escape()); bytes received go through
// receive(), which separates the serial data from the Telnet commands,
// answers option negotiation and keeps what the server reported of its port.
// Bounded: a subnegotiation longer than kLongestSubnegotiation is dropped.
class ComPortTelnet {
 public:
  static constexpr std::uint8_t kIac = 255;
  static constexpr std::uint8_t kComPortOption = 44;
  static constexpr std::size_t kLongestSubnegotiation = 64;

  // The server's answer to our offer of the option.
  enum class Offer : std::uint8_t { Pending, Accepted, Refused };

  // What to send on connecting: the option offered, binary transmission
  // both ways (no CR/NUL translation of instrument bytes) and no go-ahead.
  [[nodiscard]] static std::vector<std::uint8_t> opening();
  // SET-BAUDRATE, SET-DATASIZE, SET-PARITY, SET-STOPSIZE and SET-CONTROL (no
  // flow control).
  [[nodiscard]] static std::vector<std::uint8_t> settings(const LineSettings& s);
  // PURGE-DATA of the server's receive buffer (what the serial port has
  // received and not yet sent to us).
  [[nodiscard]] static std::vector<std::uint8_t> purgeInput();
  // SET-CONTROL DTR on or off.
  [[nodiscard]] static std::vector<std::uint8_t> dtr(bool on);
  // Appends `data` to `out` with every IAC byte doubled.
  static void escape(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);

  // Takes bytes off the connection: serial data goes to `data`, answers to
  // the server's negotiation to `reply` (to be sent back as they are).
  void receive(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& data,
               std::vector<std::uint8_t>& reply);

  [[nodiscard]] Offer offer() const { return offer_; }
  // The settings the server reported back, once it has answered them.
  [[nodiscard]] std::optional<std::uint32_t> baud() const { return baud_; }
  [[nodiscard]] std::optional<std::uint8_t> dataSize() const { return dataSize_; }
  [[nodiscard]] std::optional<std::uint8_t> parity() const { return parity_; }  // 1 N, 2 O, 3 E
  [[nodiscard]] std::optional<std::uint8_t> stopSize() const { return stopSize_; }
  // Whether the server has answered every setting sent with settings().
  [[nodiscard]] bool settingsAnswered() const { return baud_ && dataSize_ && parity_ && stopSize_; }

 private:
  enum class State : std::uint8_t { Data, Iac, Option, Sub, SubIac };
  void option(std::uint8_t verb, std::uint8_t code, std::vector<std::uint8_t>& reply);
  void subnegotiation();

  State state_ = State::Data;
  std::uint8_t verb_ = 0;
  std::vector<std::uint8_t> sub_;
  bool subTooLong_ = false;
  Offer offer_ = Offer::Pending;
  std::optional<std::uint32_t> baud_;
  std::optional<std::uint8_t> dataSize_;
  std::optional<std::uint8_t> parity_;
  std::optional<std::uint8_t> stopSize_;
};

}  // namespace qz::lines
