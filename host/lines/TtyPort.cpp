#include "host/lines/TtyPort.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "host/lines/Pty.h"

namespace qz::lines {

namespace {

using posix::Fail;
using posix::FailErrno;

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

int OpenTerminal(const std::string& path) {
  // Non-blocking: an open must not wait for a carrier, and every wait goes
  // through poll with a deadline.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EBUSY) Fail(path, "cannot open: another program holds the port exclusively");
    FailErrno(path, "cannot open");
  }
  return fd;
}

}  // namespace

TtyPort::TtyPort(const std::string& path) : DescriptorPort(OpenTerminal(path), path) {
  claim();
  wire_ = HasWire(fd());
}

TtyPort::TtyPort(int fd, std::string name) : DescriptorPort(fd, std::move(name)) {
  if (fd < 0) Fail(this->name(), "no open descriptor");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    FailErrno(this->name(), "cannot make it non-blocking");
  }
  wire_ = HasWire(fd);
}

TtyPort::~TtyPort() {
  // The exclusive mode belongs to the terminal, not to this descriptor: it
  // would outlast the close while another program keeps the terminal open
  // (a simulator its pseudo-terminal), and refuse the next open.
  if (exclusive_) ::ioctl(fd(), TIOCNXCL);
}

void TtyPort::claim() {
  // The port is ours alone, as serial tools agree among themselves: an
  // advisory lock that another holder's refuses ours, and the terminal's
  // exclusive mode that refuses further opens. A port in use is refused
  // rather than shared: two programs writing requests into one line spoil
  // each other's exchanges, and a node that now leads to a port another
  // program has claimed (a USB adapter enumerated anew under the name, a
  // pseudo-terminal handed on) must not receive our frames.
  if (::flock(fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) Fail(name(), "in use: another program holds a lock on the port");
    FailErrno(name(), "cannot lock the port");
  }
  if (::isatty(fd()) == 0) Fail(name(), "not a serial line");
  if (::ioctl(fd(), TIOCEXCL) != 0) FailErrno(name(), "cannot make the port exclusive");
  exclusive_ = true;
}

std::string TtyPort::apply(const LineSettings& settings) {
  if (::isatty(fd()) == 0) Fail(name(), "not a serial line");
  const speed_t speed = Speed(settings.baud);
  if (speed == B0) Fail(name(), "unsupported baud rate " + std::to_string(settings.baud));
  if (const std::string problem = FramingProblem(settings); !problem.empty()) Fail(name(), problem);
  // Asked for a parity bit again while its settings are as they were, a
  // pseudo-terminal refuses the whole change.
  int dataBits = settings.dataBits;
  char parity = settings.parity;
  std::string unapplied;
  if (!wire_) {  // a pseudo-terminal
    if (parity != 'N') {
      unapplied = std::string("parity ") + parity;
      parity = 'N';
    }
    if (dataBits >= 5 && dataBits < 8) {
      unapplied += (unapplied.empty() ? "" : " and ") + std::to_string(dataBits) + " data bits";
      dataBits = 8;
    }
    if (!unapplied.empty()) {
      unapplied += " not applied: a pseudo-terminal carries 8 data bits and no parity bit";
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
  if (::tcgetattr(fd(), &tio) != 0) FailErrno(name(), "cannot read the line settings");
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
    FailErrno(name(), "cannot set the baud rate");
  }
  if (::tcsetattr(fd(), TCSANOW, &tio) != 0) FailErrno(name(), "cannot apply the line settings");
  ::tcflush(fd(), TCIOFLUSH);
  return unapplied;
}

std::optional<LineSettings> TtyPort::currentSettings() const {
  termios tio{};
  if (::tcgetattr(fd(), &tio) != 0) return std::nullopt;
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

void TtyPort::drain() {
  ::tcdrain(fd());
}

bool TtyPort::setDtr(bool on) noexcept {
  int bits = TIOCM_DTR;
  return ::ioctl(fd(), on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

ssize_t TtyPort::put(std::span<const std::uint8_t> bytes) {
  return ::write(fd(), bytes.data(), bytes.size());
}

void TtyPort::gone(bool /*closed*/) const {
  Fail(name(), "the line hung up");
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
