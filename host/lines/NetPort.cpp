#include "host/lines/NetPort.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qz::lines {

namespace {

using Clock = std::chrono::steady_clock;
using posix::Fail;

// How long a device server may take to accept a connection, and to answer
// the line settings over RFC 2217.
constexpr int kConnectMs = 5000;
constexpr int kSettingsAnswerMs = 3000;
// A connection that carries nothing is probed after this many seconds of
// silence, then every few seconds; a server gone without a word (powered
// off, cable pulled) counts as lost after three probes unanswered.
constexpr int kKeepIdleS = 10;
constexpr int kKeepIntervalS = 3;
constexpr int kKeepProbes = 3;

// The socket addresses `address` names (free them with freeaddrinfo), or
// nullptr with `problem` saying why there are none.
addrinfo* Lookup(const NetAddress& address, std::string& problem) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  const int resolved = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
  if (resolved != 0) {
    problem = "cannot resolve the host '" + address.host + "' (port " + port +
              "): " + ::gai_strerror(resolved);
    return nullptr;
  }
  return found;
}

// A non-blocking connection to the server at `address`; raises naming the
// line, host and port.
int Connect(const NetAddress& address, const std::string& name) {
  const std::string endpoint = EndpointText(address);
  std::string problem;
  addrinfo* found = Lookup(address, problem);
  if (found == nullptr) Fail(name, problem);
  std::string why = "no address";
  int connected = -1;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int error = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready = 0;
        do {
          ready = ::poll(&p, 1, kConnectMs);
        } while (ready < 0 && errno == EINTR);
        socklen_t size = sizeof error;
        if (ready == 0) {
          error = ETIMEDOUT;
        } else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
          error = errno;
        }
      }
    }
    if (error != 0) {
      why = std::strerror(error);
      ::close(fd);
      continue;
    }
    // Requests are a few bytes each and wait for their reply: no batching.
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS, sizeof kKeepIntervalS);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);
    connected = fd;
    break;
  }
  ::freeaddrinfo(found);
  if (connected < 0) Fail(name, "cannot connect to " + endpoint + ": " + why);
  return connected;
}

}  // namespace

std::string ResolveProblem(const NetAddress& address) {
  std::string problem;
  if (addrinfo* found = Lookup(address, problem)) ::freeaddrinfo(found);
  return problem;
}

TcpPort::TcpPort(const NetAddress& address, const std::string& name)
    : DescriptorPort(Connect(address, name), name) {}

std::string TcpPort::apply(const LineSettings& /*settings*/) {
  return "line settings not applied: a raw tcp:// line runs at the device server's settings "
         "(rfc2217:// sets them)";
}

bool TcpPort::setDtr(bool /*on*/) noexcept {
  return false;
}

ssize_t TcpPort::put(std::span<const std::uint8_t> bytes) {
  // A connection the server has closed must fail the write, not raise
  // SIGPIPE.
  return ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void TcpPort::gone(bool closed) const {
  Fail(name(), closed ? "the device server closed the connection" : "the connection was lost");
}

std::string Rfc2217Port::apply(const LineSettings& settings) {
  if (const std::string problem = FramingProblem(settings); !problem.empty()) Fail(name(), problem);
  if (settings.baud <= 0) Fail(name(), "unsupported baud rate " + std::to_string(settings.baud));
  std::vector<std::uint8_t> opening = ComPortTelnet::opening();
  const std::vector<std::uint8_t> line = ComPortTelnet::settings(settings);
  opening.insert(opening.end(), line.begin(), line.end());
  TcpPort::write(opening);
  // The server answers each setting with the value now in force; whatever
  // serial data comes meanwhile is stale.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kSettingsAnswerMs);
  std::array<std::uint8_t, 256> chunk{};
  while (!telnet_.settingsAnswered() && telnet_.offer() != ComPortTelnet::Offer::Refused) {
    const int left = posix::MsLeft(deadline);
    if (left == 0) break;
    const std::size_t got = TcpPort::readSome(chunk, left);
    if (got == 0) break;
    (void)receive(std::span(chunk).first(got));
  }
  if (telnet_.offer() == ComPortTelnet::Offer::Refused) {
    Fail(name(),
         "the device server refuses the COM Port Control option (RFC 2217): use tcp:// "
         "for a raw port");
  }
  if (!telnet_.settingsAnswered()) {
    Fail(name(), "the device server did not answer the line settings (RFC 2217) within " +
                     std::to_string(kSettingsAnswerMs) + " ms: is it a raw port (tcp://)?");
  }
  // What the server reports back is what its port runs at.
  std::string differs;
  const auto note = [&differs](const std::string& what) {
    differs += (differs.empty() ? "" : ", ") + what;
  };
  if (*telnet_.baud() != static_cast<std::uint32_t>(settings.baud)) {
    note("baud " + std::to_string(*telnet_.baud()));
  }
  if (*telnet_.dataSize() != settings.dataBits) {
    note(std::to_string(*telnet_.dataSize()) + " data bits");
  }
  const char parity = *telnet_.parity() == 2 ? 'O' : *telnet_.parity() == 3 ? 'E' : 'N';
  if (*telnet_.parity() > 3 || parity != settings.parity) {
    note(std::string("parity ") + (*telnet_.parity() > 3 ? '?' : parity));
  }
  if (*telnet_.stopSize() != settings.stopBits) {
    note(std::to_string(*telnet_.stopSize()) + " stop bits (code)");
  }
  return differs.empty() ? std::string() : "the device server runs its port at " + differs;
}

std::size_t Rfc2217Port::receive(std::span<std::uint8_t> bytes) {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> reply;
  telnet_.receive(bytes, data, reply);
  if (!reply.empty()) TcpPort::write(reply);
  // Never more than came: every data byte takes at least one byte.
  std::copy(data.begin(), data.end(), bytes.begin());
  return data.size();
}

std::size_t Rfc2217Port::readSome(std::span<std::uint8_t> into, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const std::size_t got = TcpPort::readSome(into, posix::MsLeft(deadline));
    if (got == 0) return 0;
    // Only serial data counts.
    if (const std::size_t data = receive(into.first(got)); data > 0) return data;
  }
}

void Rfc2217Port::write(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> escaped;
  escaped.reserve(bytes.size() + 4);
  ComPortTelnet::escape(bytes, escaped);
  TcpPort::write(escaped);
}

void Rfc2217Port::discardInput() {
  // The server's buffer goes too: bytes it has not yet passed on are as
  // stale as ours.
  TcpPort::write(ComPortTelnet::purgeInput());
  TcpPort::discardInput();
}

bool Rfc2217Port::setDtr(bool on) noexcept {
  try {
    TcpPort::write(ComPortTelnet::dtr(on));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qz::lines
