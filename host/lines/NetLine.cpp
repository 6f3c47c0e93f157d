/*
 * Parses the names of TCP lines into scheme, host and port, and translates between serial bytes
 * and the Telnet stream of a COM port server. The static builders return or append finished byte
 * sequences and touch no state. receive() is the stateful half: it passes serial bytes on, hands
 * option verbs to option(), which may append a reply, and gives complete subnegotiations to
 * subnegotiation(), which stores the settings the server reports. Its state outlives the call, so
 * one object must see the bytes of one connection in order.
 */
#include "host/lines/NetLine.h"

#include <algorithm>
#include <cctype>

#include "host/lines/Lines.h"

namespace qz::lines {

namespace {

constexpr std::string_view kRawScheme = "tcp://";
constexpr std::string_view kComPortScheme = "rfc2217://";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  // The length test must come first, because std::equal reads prefix.size() characters of `text`
  // without a bound of its own.
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

bool HostNameOk(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  // Runs one step past the last character so that the end closes the final label as a dot does.
  // The end test therefore has to precede host[i].
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      // A trailing dot (the root) is allowed; an empty label elsewhere is not.
      if (label == 0 && i != host.size()) return false;
      if (label > 63) return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-') return false;
    // `label` counts the characters of the current label so far, so 0 here means a leading hyphen.
    if (c == '-' && label == 0) return false;
    ++label;
  }
  return true;
}

// Checks the shape only, without parsing groups: hex digits, colons and the dots of an embedded
// IPv4 tail, with at least two colons. "::1" passes; a zone suffix with '%' does not.
bool Ipv6LiteralOk(std::string_view host) {
  if (host.size() < 2 || host.size() > 45) return false;
  std::size_t colons = 0;
  for (const char c : host) {
    if (c == ':') {
      ++colons;
    } else if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != '.') {
      return false;
    }
  }
  return colons >= 2;
}

// Telnet's commands and options.
constexpr std::uint8_t kSe = 240;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kBinary = 0;
constexpr std::uint8_t kSuppressGoAhead = 3;

// The option's commands, client to server; the server answers each with the
// same code plus 100.
constexpr std::uint8_t kSetBaud = 1;
constexpr std::uint8_t kSetDataSize = 2;
constexpr std::uint8_t kSetParity = 3;
constexpr std::uint8_t kSetStopSize = 4;
constexpr std::uint8_t kSetControl = 5;
constexpr std::uint8_t kPurgeData = 12;
constexpr std::uint8_t kServerOffset = 100;

constexpr std::uint8_t kNoFlowControl = 1;
constexpr std::uint8_t kNoInboundFlowControl = 14;
constexpr std::uint8_t kDtrOn = 8;
constexpr std::uint8_t kDtrOff = 9;
constexpr std::uint8_t kPurgeReceive = 1;

// Frames one subnegotiation: IAC SB, option, code, value, IAC SE. Only the value is escaped, since
// a 255 in it would otherwise read as the start of a command; the framing IACs must stay single.
void Command(std::vector<std::uint8_t>& out, std::uint8_t code,
             std::span<const std::uint8_t> value) {
  const std::uint8_t head[] = {ComPortTelnet::kIac, kSb, ComPortTelnet::kComPortOption, code};
  out.insert(out.end(), std::begin(head), std::end(head));
  ComPortTelnet::escape(value, out);
  out.push_back(ComPortTelnet::kIac);
  out.push_back(kSe);
}

}  // namespace

// Looks at the scheme alone, so a name accepted here can still be refused by ParseNetAddress.
bool IsNetLineName(std::string_view name) {
  return StartsWithNoCase(name, kRawScheme) || StartsWithNoCase(name, kComPortScheme);
}

std::optional<NetAddress> ParseNetAddress(std::string_view text, std::string& error) {
  error.clear();
  NetAddress a;
  std::string_view rest;
  if (StartsWithNoCase(text, kRawScheme)) {
    a.scheme = NetScheme::Raw;
    rest = text.substr(kRawScheme.size());
  } else if (StartsWithNoCase(text, kComPortScheme)) {
    a.scheme = NetScheme::ComPort;
    rest = text.substr(kComPortScheme.size());
  } else {
    error = "a network line is tcp://HOST:PORT or rfc2217://HOST:PORT";
    return std::nullopt;
  }
  std::string_view host;
  std::string_view port;
  // For "[::1]:4001" the bracket closes at index 4, which leaves "::1" as the host and ":4001" as
  // the rest. The colons inside the brackets are thus never taken for the port separator.
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) {
      error = "the IPv6 address lacks its closing ']'";
      return std::nullopt;
    }
    host = rest.substr(1, close - 1);
    if (!Ipv6LiteralOk(host)) {
      error = "'" + std::string(host) + "' is no IPv6 address";
      return std::nullopt;
    }
    rest = rest.substr(close + 1);
    if (!rest.starts_with(':')) {
      error = "the port is missing: [ADDRESS]:PORT";
      return std::nullopt;
    }
    port = rest.substr(1);
  } else {
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) {
      error = "the port is missing: HOST:PORT";
      return std::nullopt;
    }
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    // Tested before the host: "::1:502" splits at its first colon into an empty host and ":1:502",
    // and would otherwise be reported as a missing host.
    if (port.find(':') != std::string_view::npos) {
      error = "an IPv6 address goes in brackets: [ADDRESS]:PORT";
      return std::nullopt;
    }
    if (!HostNameOk(host)) {
      error = host.empty() ? std::string("the host is missing: HOST:PORT")
                           : "'" + std::string(host) + "' is no host name or address";
      return std::nullopt;
    }
  }
  // The whole remainder has to be a number, so an empty port or a trailing path such as "502/x"
  // fails here.
  const std::optional<std::int64_t> number = UnsignedNumber(port);
  if (!number || *number < 1 || *number > 65535) {
    error = "the port must be a number from 1 to 65535, not '" + std::string(port) + "'";
    return std::nullopt;
  }
  a.host = std::string(host);
  a.port = static_cast<int>(*number);
  return a;
}

std::string EndpointText(const NetAddress& address) {
  // HostNameOk admits no colon, so in a parsed address a colon can only come from an IPv6 literal.
  const bool v6 = address.host.find(':') != std::string::npos;
  return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

std::vector<std::uint8_t> ComPortTelnet::opening() {
  return {kIac, kWill, kComPortOption, kIac, kWill, kBinary,
          kIac, kDo,   kBinary,        kIac, kDo,   kSuppressGoAhead};
}

std::vector<std::uint8_t> ComPortTelnet::settings(const LineSettings& s) {
  std::vector<std::uint8_t> out;
  // A negative rate becomes 0 instead of wrapping to a huge unsigned one. The bytes go highest
  // first: 9600 is sent as 0, 0, 37, 128.
  const auto baud = static_cast<std::uint32_t>(std::max(s.baud, 0));
  const std::uint8_t rate[] = {
      static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
      static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
  Command(out, kSetBaud, rate);
  const std::uint8_t size[] = {static_cast<std::uint8_t>(s.dataBits)};
  Command(out, kSetDataSize, size);
  // Any letter other than 'O' and 'E' is sent as no parity; likewise any stop bit count other than
  // 2 is sent as 1 below.
  const std::uint8_t parity[] = {static_cast<std::uint8_t>(s.parity == 'O'   ? 2
                                                           : s.parity == 'E' ? 3
                                                                             : 1)};
  Command(out, kSetParity, parity);
  const std::uint8_t stop[] = {static_cast<std::uint8_t>(s.stopBits == 2 ? 2 : 1)};
  Command(out, kSetStopSize, stop);
  // Inbound flow control has a command of its own, so both directions are switched off. The
  // answers to these two are not recorded, and settingsAnswered() does not wait for them.
  const std::uint8_t flow[] = {kNoFlowControl};
  Command(out, kSetControl, flow);
  const std::uint8_t inbound[] = {kNoInboundFlowControl};
  Command(out, kSetControl, inbound);
  return out;
}

std::vector<std::uint8_t> ComPortTelnet::purgeInput() {
  std::vector<std::uint8_t> out;
  const std::uint8_t which[] = {kPurgeReceive};
  Command(out, kPurgeData, which);
  return out;
}

std::vector<std::uint8_t> ComPortTelnet::dtr(bool on) {
  std::vector<std::uint8_t> out;
  const std::uint8_t what[] = {on ? kDtrOn : kDtrOff};
  Command(out, kSetControl, what);
  return out;
}

// Serves serial data and command values alike: 1, 255, 2 becomes 1, 255, 255, 2. receive() undoes
// the doubling.
void ComPortTelnet::escape(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  for (const std::uint8_t b : data) {
    out.push_back(b);
    if (b == kIac) out.push_back(kIac);
  }
}

void ComPortTelnet::receive(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& data,
                            std::vector<std::uint8_t>& reply) {
  // One byte at a time, with the position kept in `state_`, so a command cut in two by a read
  // resumes on the next call. `data` and `reply` are appended to, not cleared.
  for (const std::uint8_t b : bytes) {
    switch (state_) {
      case State::Data:
        if (b == kIac) {
          state_ = State::Iac;
        } else {
          data.push_back(b);
        }
        break;
      case State::Iac:
        if (b == kIac) {
          data.push_back(b);
          state_ = State::Data;
        } else if (b >= kWill && b <= kDont) {
          // The option code is the next byte and may arrive in a later call, so the verb is kept
          // until then.
          verb_ = b;
          state_ = State::Option;
        } else if (b == kSb) {
          sub_.clear();
          subTooLong_ = false;
          state_ = State::Sub;
        } else {
          state_ = State::Data;  // NOP, go-ahead and the like: nothing to do
        }
        break;
      case State::Option:
        option(verb_, b, reply);
        state_ = State::Data;
        break;
      case State::Sub:
        if (b == kIac) {
          state_ = State::SubIac;
        } else if (sub_.size() < kLongestSubnegotiation) {
          sub_.push_back(b);
        } else {
          // The state stays Sub, so the rest of the oversized block is swallowed up to its end and
          // not passed on as serial data.
          subTooLong_ = true;
        }
        break;
      case State::SubIac:
        if (b == kSe) {
          if (!subTooLong_) subnegotiation();
          state_ = State::Data;
        } else {
          // A doubled IAC is a value byte; anything else ends a malformed
          // subnegotiation, taken as it stands.
          if (b == kIac && sub_.size() < kLongestSubnegotiation) sub_.push_back(b);
          state_ = b == kIac ? State::Sub : State::Data;
        }
        break;
    }
  }
}

void ComPortTelnet::option(std::uint8_t verb, std::uint8_t code, std::vector<std::uint8_t>& reply) {
  // The options we asked for are acknowledged, or refused, by these; every
  // other option the server proposes is declined, and a refusal needs no
  // answer (so that negotiation cannot loop).
  const bool ours = code == kComPortOption || code == kBinary || code == kSuppressGoAhead;
  // DO and DONT answer our own WILL, so only they move the offer; a DONT after an earlier DO turns
  // it to Refused.
  if (code == kComPortOption && verb == kDo) offer_ = Offer::Accepted;
  if (code == kComPortOption && verb == kDont) offer_ = Offer::Refused;
  if (ours) return;
  // Each refusal mirrors its proposal: DO gets WONT and WILL gets DONT, with the same option code.
  if (verb == kDo) reply.insert(reply.end(), {kIac, kWont, code});
  if (verb == kWill) reply.insert(reply.end(), {kIac, kDont, code});
}

void ComPortTelnet::subnegotiation() {
  // The option and the code must both be present before the value is taken from the third byte on.
  // Blocks for other options are ignored.
  if (sub_.size() < 2 || sub_[0] != kComPortOption) return;
  const std::uint8_t code = sub_[1];
  const std::span<const std::uint8_t> value(sub_.data() + 2, sub_.size() - 2);
  // An answer counts only at its exact length, so a malformed one leaves the setting unreported.
  // Code 101 with 0, 0, 37, 128 gives 9600; the bytes are widened first because a shift by 24
  // could overflow a signed int.
  if (code == kServerOffset + kSetBaud && value.size() == 4) {
    baud_ = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
            (std::uint32_t{value[2]} << 8) | value[3];
  } else if (value.size() == 1) {
    if (code == kServerOffset + kSetDataSize) dataSize_ = value[0];
    if (code == kServerOffset + kSetParity) parity_ = value[0];
    if (code == kServerOffset + kSetStopSize) stopSize_ = value[0];
  }
}

}  // namespace qz::lines
