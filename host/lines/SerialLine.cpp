#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "host/lines/Lines.h"

namespace qz::lines {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWriteStallMs = 2000;
// How long a line end waits for the LF after its CR: a few characters at slow
// rates, and the latency of USB serial adapters.
constexpr int kLineFeedWaitMs = 50;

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

int MsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

SerialLine::SerialLine(const std::string& path, const LineSettings& settings) : name_(path) {
  // Non-blocking: an open must not wait for a carrier, and every wait goes
  // through poll with a deadline.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) FailErrno(name_, "cannot open");
  try {
    configure(settings);
  } catch (...) {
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
  } catch (...) {
    if (fd_ >= 0) ::close(fd_);
    throw;
  }
}

SerialLine::~SerialLine() {
  if (fd_ >= 0) ::close(fd_);
}

void SerialLine::configure(const LineSettings& settings) {
  if (::isatty(fd_) == 0) Fail(name_, "not a serial line");
  const speed_t speed = Speed(settings.baud);
  if (speed == B0) Fail(name_, "unsupported baud rate " + std::to_string(settings.baud));
  if (settings.parity != 'N' && settings.parity != 'E' && settings.parity != 'O') {
    Fail(name_, std::string("parity must be N, E or O, not '") + settings.parity + "'");
  }
  tcflag_t size = 0;
  switch (settings.dataBits) {
    case 5:
      size = CS5;
      break;
    case 6:
      size = CS6;
      break;
    case 7:
      size = CS7;
      break;
    case 8:
      size = CS8;
      break;
    default:
      Fail(name_, "data bits must be 5 to 8, not " + std::to_string(settings.dataBits));
  }
  if (settings.stopBits != 1 && settings.stopBits != 2) {
    Fail(name_, "stop bits must be 1 or 2, not " + std::to_string(settings.stopBits));
  }

  termios tio{};
  if (::tcgetattr(fd_, &tio) != 0) FailErrno(name_, "cannot read the line settings");
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= size | CLOCAL | CREAD;
  if (settings.parity != 'N') tio.c_cflag |= PARENB;
  if (settings.parity == 'O') tio.c_cflag |= PARODD;
  if (settings.stopBits == 2) tio.c_cflag |= CSTOPB;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  if (settings.parity != 'N') tio.c_iflag |= INPCK;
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
      if ((p.revents & POLLHUP) != 0) Fail(name_, "the line hung up");
      Fail(name_, "the line reports an error");
    }
    std::array<std::uint8_t, 256> chunk{};
    const ssize_t got = ::read(fd_, chunk.data(), chunk.size());
    if (got > 0) {
      pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + got);
      return true;
    }
    if (got == 0) Fail(name_, "the line hung up");
    if (errno == EAGAIN || errno == EINTR) continue;
    FailErrno(name_, "read failed");
  }
}

void SerialLine::discardInput() {
  pending_.clear();
  // Asking how much the driver holds costs one call; only stale bytes need
  // reading out.
  int waiting = 0;
  if (::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting == 0) return;
  (void)readAvailable();
  pending_.clear();
}

std::vector<std::uint8_t> SerialLine::readAvailable() {
  while (fill(0)) {
  }
  std::vector<std::uint8_t> bytes(pending_.begin(), pending_.end());
  pending_.clear();
  return bytes;
}

void SerialLine::write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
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

void SerialLine::writeText(std::string_view text) {
  write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void SerialLine::drain() {
  ::tcdrain(fd_);
}

std::size_t SerialLine::read(std::span<std::uint8_t> into, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t got = 0;
  for (;;) {
    while (got < into.size() && !pending_.empty()) {
      into[got++] = pending_.front();
      pending_.pop_front();
    }
    if (got == into.size()) return got;
    if (!fill(MsLeft(deadline))) return got;
  }
}

std::size_t SerialLine::readSome(std::span<std::uint8_t> into, int timeoutMs) {
  // One read takes all the driver holds (up to a chunk); whatever comes
  // later is the next call's, which saves a second poll per request.
  if (pending_.empty() && !fill(timeoutMs)) return 0;
  std::size_t got = 0;
  while (got < into.size() && !pending_.empty()) {
    into[got++] = pending_.front();
    pending_.pop_front();
  }
  return got;
}

std::string SerialLine::readLine(int timeoutMs) {
  constexpr std::size_t kLongest = 256;  // no modem answer is longer: cut runaway text
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::size_t scanned = 0;  // bytes of pending_ known to hold no line end
  for (;;) {
    while (scanned < pending_.size()) {
      const std::uint8_t b = pending_[scanned];
      if (b != '\r' && b != '\n' && scanned < kLongest) {
        ++scanned;
        continue;
      }
      const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(scanned);
      std::string line(pending_.begin(), end);
      pending_.erase(pending_.begin(), end);
      scanned = 0;
      if (b != '\r' && b != '\n') return line;  // cut at the longest line
      pending_.pop_front();
      // CR LF ends one line: the LF of a modem's answer may still be on its
      // way, and must not be taken for the first byte of the data after it.
      if (b == '\r' && (!pending_.empty() || fill(kLineFeedWaitMs)) && pending_.front() == '\n') {
        pending_.pop_front();
      }
      if (!line.empty()) return line;
    }
    if (!fill(MsLeft(deadline))) return {};
  }
}

bool SerialLine::setDtr(bool on) noexcept {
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

bool ValidPhoneNumber(std::string_view number) {
  constexpr std::string_view kDialable = "0123456789*#";
  constexpr std::string_view kOthers = " +,-()WPT";
  bool dialable = false;
  for (const char c : number) {
    if (kDialable.find(c) != std::string_view::npos) {
      dialable = true;
    } else if (kOthers.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return dialable;
}

}  // namespace qz::lines
