#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "host/lines/Lines.h"

namespace qz::lines {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWriteStallMs = 2000;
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

[[noreturn]] void Fail(const std::string& name, const std::string& what) {
  throw std::runtime_error(name + ": " + what);
}

[[noreturn]] void FailErrno(const std::string& name, const std::string& what) {
  const int e = errno;
  Fail(name, what + ": " + std::strerror(e));
}

speed_t Speed(int baud) {
  struct Rate {
    int baud;
    speed_t speed;
  };
  static constexpr std::array<Rate, 15> kRates{{{300, B300},
                                                {600, B600},
                                                {1200, B1200},
                                                {2400, B2400},
                                                {4800, B4800},
                                                {9600, B9600},
                                                {19200, B19200},
                                                {38400, B38400},
                                                {57600, B57600},
                                                {115200, B115200},
                                                {230400, B230400},
                                                {460800, B460800},
                                                {500000, B500000},
                                                {921600, B921600},
                                                {1000000, B1000000}}};
  for (const Rate& r : kRates) {
    if (r.baud == baud) return r.speed;
  }
  return B0;
}

// Whether the terminal has a wire behind it: either end of a pseudo-terminal
// (a master has a slave name, a slave a major number of 136 to 143) has none.
bool HasWire(int fd) {
  std::array<char, 64> name{};
  if (::ptsname_r(fd, name.data(), name.size()) == 0) return false;
  struct stat st {};
  return !(::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
           major(st.st_rdev) <= 143);
}

int MsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

SerialLine::SerialLine(const std::string& path, const LineSettings& settings) : name_(path) {
  if (IsNetLineName(path)) {
    std::string error;
    const std::optional<NetAddress> address = ParseNetAddress(path, error);
    if (!address) Fail(name_, error);
    connect(*address);
    try {
      configureRemote(settings);
    } catch (...) {
      ::close(fd_);
      throw;
    }
    return;
  }
  // Non-blocking: an open must not wait for a carrier, and every wait goes
  // through poll with a deadline.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    if (errno == EBUSY) Fail(name_, "cannot open: another program holds the port exclusively");
    FailErrno(name_, "cannot open");
  }
  try {
    claim();
    configure(settings);
    wire_ = HasWire(fd_);
  } catch (...) {
    if (exclusive_) ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    throw;
  }
}

SerialLine::SerialLine(int fd, std::string name, const LineSettings& settings)
    : fd_(fd), name_(std::move(name)) {
  try {
    if (fd_ < 0) Fail(name_, "no open descriptor");
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
      FailErrno(name_, "cannot make it non-blocking");
    }
    configure(settings);
    wire_ = HasWire(fd_);
  } catch (...) {
    if (fd_ >= 0) ::close(fd_);
    throw;
  }
}

namespace {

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

}  // namespace

std::string ResolveProblem(const NetAddress& address) {
  std::string problem;
  if (addrinfo* found = Lookup(address, problem)) ::freeaddrinfo(found);
  return problem;
}

void SerialLine::connect(const NetAddress& address) {
  const std::string endpoint = EndpointText(address);
  std::string problem;
  addrinfo* found = Lookup(address, problem);
  if (found == nullptr) Fail(name_, problem);
  std::string why = "no address";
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
    fd_ = fd;
    break;
  }
  ::freeaddrinfo(found);
  if (fd_ < 0) Fail(name_, "cannot connect to " + endpoint + ": " + why);
  socket_ = true;
  // The request's time on the far wire is the server's affair, and a server
  // in front of a fast port answers at once: no reply is judged by it.
  wire_ = false;
  if (address.scheme == NetScheme::ComPort) telnet_.emplace();
}

void SerialLine::configureRemote(const LineSettings& settings) {
  settings_ = settings;
  unapplied_.clear();
  if (!telnet_) {
    unapplied_ =
        "line settings not applied: a raw tcp:// line runs at the device server's settings "
        "(rfc2217:// sets them)";
    return;
  }
  if (const std::string problem = FramingProblem(settings); !problem.empty()) Fail(name_, problem);
  if (settings.baud <= 0) Fail(name_, "unsupported baud rate " + std::to_string(settings.baud));
  std::vector<std::uint8_t> opening = ComPortTelnet::opening();
  const std::vector<std::uint8_t> line = ComPortTelnet::settings(settings);
  opening.insert(opening.end(), line.begin(), line.end());
  send(opening);
  // The server answers each setting with the value now in force; whatever
  // serial data comes meanwhile is stale.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kSettingsAnswerMs);
  negotiating_ = true;
  try {
    while (!telnet_->settingsAnswered() && telnet_->offer() != ComPortTelnet::Offer::Refused) {
      const int left = MsLeft(deadline);
      if (left == 0 || !fill(left)) break;
    }
  } catch (...) {
    negotiating_ = false;
    throw;
  }
  negotiating_ = false;
  pending_.clear();
  if (telnet_->offer() == ComPortTelnet::Offer::Refused) {
    Fail(name_,
         "the device server refuses the COM Port Control option (RFC 2217): use tcp:// "
         "for a raw port");
  }
  if (!telnet_->settingsAnswered()) {
    Fail(name_, "the device server did not answer the line settings (RFC 2217) within " +
                    std::to_string(kSettingsAnswerMs) + " ms: is it a raw port (tcp://)?");
  }
  // What the server reports back is what its port runs at.
  std::string differs;
  const auto note = [&differs](const std::string& what) {
    differs += (differs.empty() ? "" : ", ") + what;
  };
  if (*telnet_->baud() != static_cast<std::uint32_t>(settings.baud)) {
    note("baud " + std::to_string(*telnet_->baud()));
  }
  if (*telnet_->dataSize() != settings.dataBits) {
    note(std::to_string(*telnet_->dataSize()) + " data bits");
  }
  const char parity = *telnet_->parity() == 2 ? 'O' : *telnet_->parity() == 3 ? 'E' : 'N';
  if (*telnet_->parity() > 3 || parity != settings.parity) {
    note(std::string("parity ") + (*telnet_->parity() > 3 ? '?' : parity));
  }
  if (*telnet_->stopSize() != settings.stopBits) {
    note(std::to_string(*telnet_->stopSize()) + " stop bits (code)");
  }
  if (!differs.empty()) unapplied_ = "the device server runs its port at " + differs;
}

std::optional<LineSettings> SerialLine::currentSettings() const {
  termios tio{};
  if (socket_ || ::tcgetattr(fd_, &tio) != 0) return std::nullopt;
  LineSettings s;
  s.baud = 0;
  const speed_t speed = ::cfgetospeed(&tio);
  for (const int baud : {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400,
                         460800, 500000, 921600, 1000000}) {
    if (Speed(baud) == speed) s.baud = baud;
  }
  const bool odd = (tio.c_cflag & PARODD) != 0;
  s.parity = (tio.c_cflag & PARENB) != 0 ? (odd ? 'O' : 'E') : odd ? 'O' : 'N';
  switch (tio.c_cflag & CSIZE) {
    case CS5:
      s.dataBits = 5;
      break;
    case CS6:
      s.dataBits = 6;
      break;
    case CS7:
      s.dataBits = 7;
      break;
    default:
      s.dataBits = 8;
  }
  s.stopBits = (tio.c_cflag & CSTOPB) != 0 ? 2 : 1;
  return s;
}

void SerialLine::claim() {
  // The port is ours alone, as serial tools agree among themselves: an
  // advisory lock that another holder's refuses ours, and the terminal's
  // exclusive mode that refuses further opens. A port in use is refused
  // rather than shared: two programs writing requests into one line spoil
  // each other's exchanges, and a node that now leads to a port another
  // program has claimed (a USB adapter enumerated anew under the name, a
  // pseudo-terminal handed on) must not receive our frames.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) Fail(name_, "in use: another program holds a lock on the port");
    FailErrno(name_, "cannot lock the port");
  }
  if (::isatty(fd_) == 0) Fail(name_, "not a serial line");
  if (::ioctl(fd_, TIOCEXCL) != 0) FailErrno(name_, "cannot make the port exclusive");
  exclusive_ = true;
}

SerialLine::~SerialLine() {
  if (fd_ < 0) return;
  // The exclusive mode belongs to the terminal, not to this descriptor: it
  // would outlast the close while another program keeps the terminal open
  // (a simulator its pseudo-terminal), and refuse the next open.
  if (exclusive_) ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);
}

void SerialLine::configure(const LineSettings& settings) {
  if (socket_) {
    configureRemote(settings);
    return;
  }
  settings_ = settings;
  if (::isatty(fd_) == 0) Fail(name_, "not a serial line");
  const speed_t speed = Speed(settings.baud);
  if (speed == B0) Fail(name_, "unsupported baud rate " + std::to_string(settings.baud));
  if (const std::string problem = FramingProblem(settings); !problem.empty()) Fail(name_, problem);
  // A pseudo-terminal keeps 8 data bits and drops a parity bit; asked for
  // one again while its settings are as they were, it refuses the whole
  // change. It gets what it can take, and unapplied() says what it did not.
  int dataBits = settings.dataBits;
  char parity = settings.parity;
  unapplied_.clear();
  if (!HasWire(fd_)) {  // a pseudo-terminal
    if (parity != 'N') {
      unapplied_ = std::string("parity ") + parity;
      parity = 'N';
    }
    if (dataBits >= 5 && dataBits < 8) {
      unapplied_ += (unapplied_.empty() ? "" : " and ") + std::to_string(dataBits) + " data bits";
      dataBits = 8;
    }
    if (!unapplied_.empty()) {
      unapplied_ += " not applied: a pseudo-terminal carries 8 data bits and no parity bit";
    }
  }
  tcflag_t size = 0;
  switch (dataBits) {
    case 5:
      size = CS5;
      break;
    case 6:
      size = CS6;
      break;
    case 7:
      size = CS7;
      break;
    default:  // 8: anything else was refused above
      size = CS8;
      break;
  }

  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0) FailErrno(name_, "cannot read the line settings");
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= size | CLOCAL | CREAD;
  if (parity != 'N') tio.c_cflag |= PARENB;
  if (parity == 'O') tio.c_cflag |= PARODD;
  if (settings.stopBits == 2) tio.c_cflag |= CSTOPB;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  if (parity != 'N') tio.c_iflag |= INPCK;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) {
    FailErrno(name_, "cannot set the baud rate");
  }
  if (::tcsetattr(fd_, TCSANOW, &tio) != 0) FailErrno(name_, "cannot apply the line settings");
  ::tcflush(fd_, TCIOFLUSH);
}

bool SerialLine::fill(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, MsLeft(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      FailErrno(name_, "poll failed");
    }
    if (ready == 0) return false;
    if ((p.revents & POLLIN) == 0) {
      if ((p.revents & POLLHUP) != 0 && socket_) Fail(name_, "the connection was lost");
      if ((p.revents & POLLHUP) != 0) Fail(name_, "the line hung up");
      Fail(name_, "the line reports an error");
    }
    std::array<std::uint8_t, 256> chunk{};
    const ssize_t got = ::read(fd_, chunk.data(), chunk.size());
    if (got > 0 && telnet_) {
      // Telnet commands are taken out; negotiation is answered at once.
      std::vector<std::uint8_t> data;
      std::vector<std::uint8_t> reply;
      telnet_->receive({chunk.data(), static_cast<std::size_t>(got)}, data, reply);
      if (!reply.empty()) send(reply);
      pending_.insert(pending_.end(), data.begin(), data.end());
      // While the settings are negotiated every answer counts; otherwise
      // only serial data does.
      if (data.empty() && !negotiating_) continue;
      return true;
    }
    if (got > 0) {
      pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + got);
      return true;
    }
    if (got == 0 && socket_) Fail(name_, "the device server closed the connection");
    if (got == 0) Fail(name_, "the line hung up");
    if (errno == EAGAIN || errno == EINTR) continue;
    FailErrno(name_, "read failed");
  }
}

void SerialLine::discardInput() {
  pending_.clear();
  // The server's buffer goes too: bytes it has not yet passed on are as
  // stale as ours.
  if (telnet_) send(ComPortTelnet::purgeInput());
  // Asking how much the driver holds costs one call; only stale bytes need
  // reading out.
  int waiting = 0;
  if (::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting == 0) return;
  (void)readAvailable();
  pending_.clear();
}

void SerialLine::write(std::span<const std::uint8_t> bytes) {
  if (!telnet_) {
    send(bytes);
    return;
  }
  std::vector<std::uint8_t> escaped;
  escaped.reserve(bytes.size() + 4);
  ComPortTelnet::escape(bytes, escaped);
  send(escaped);
}

void SerialLine::send(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A connection the server has closed must fail the write, not raise
    // SIGPIPE.
    const ssize_t n = socket_ ? ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                              : ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) FailErrno(name_, "write failed");
    pollfd p{fd_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, kWriteStallMs);
    if (ready == 0) Fail(name_, "write timed out");
    if (ready < 0 && errno != EINTR) FailErrno(name_, "poll failed");
    if (ready > 0 && (p.revents & POLLOUT) == 0) Fail(name_, "the line hung up");
  }
}

void SerialLine::drain() {
  if (socket_) return;  // the far port's output is the server's to drain
  ::tcdrain(fd_);
}

bool SerialLine::setDtr(bool on) noexcept {
  if (socket_) {
    if (!telnet_) return false;
    try {
      send(ComPortTelnet::dtr(on));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  int bits = TIOCM_DTR;
  return ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

Pty OpenPty(const LineSettings& settings) {
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) FailErrno("pseudo-terminal", "cannot open a master");
  std::array<char, 128> path{};
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0 ||
      ::ptsname_r(fd, path.data(), path.size()) != 0) {
    const int e = errno;
    ::close(fd);
    Fail("pseudo-terminal", std::string("cannot prepare the slave: ") + std::strerror(e));
  }
  Pty pty;
  pty.slavePath = path.data();
  // Settings made on the master apply to the terminal, i.e. to the slave end.
  pty.master = std::make_unique<SerialLine>(fd, "pseudo-terminal " + pty.slavePath, settings);
  return pty;
}

}  // namespace qz::lines
