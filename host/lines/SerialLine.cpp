#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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
  settings_ = settings;
  if (::isatty(fd_) == 0) Fail(name_, "not a serial line");
  const speed_t speed = Speed(settings.baud);
  if (speed == B0) Fail(name_, "unsupported baud rate " + std::to_string(settings.baud));
  if (settings.parity != 'N' && settings.parity != 'E' && settings.parity != 'O') {
    Fail(name_, std::string("parity must be N, E or O, not '") + settings.parity + "'");
  }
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

void SerialLine::drain() {
  ::tcdrain(fd_);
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

}  // namespace qz::lines
