#include "host/lines/DescriptorPort.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qz::lines {

namespace {

constexpr int kWriteStallMs = 2000;

}  // namespace

namespace posix {

void Fail(const std::string& name, const std::string& what) {
  throw std::runtime_error(name + ": " + what);
}

void FailErrno(const std::string& name, const std::string& what) {
  const int e = errno;
  Fail(name, what + ": " + std::strerror(e));
}

int MsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace posix

DescriptorPort::DescriptorPort(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

DescriptorPort::~DescriptorPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t DescriptorPort::readSome(std::span<std::uint8_t> into, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, posix::MsLeft(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      posix::FailErrno(name_, "poll failed");
    }
    if (ready == 0) return 0;
    if ((p.revents & POLLIN) == 0) {
      if ((p.revents & POLLHUP) != 0) gone(false);
      posix::Fail(name_, "the line reports an error");
    }
    const ssize_t got = ::read(fd_, into.data(), into.size());
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) gone(true);
    if (errno == EAGAIN || errno == EINTR) continue;
    posix::FailErrno(name_, "read failed");
  }
}

void DescriptorPort::write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = put(bytes.subspan(done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) posix::FailErrno(name_, "write failed");
    pollfd p{fd_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, kWriteStallMs);
    if (ready == 0) posix::Fail(name_, "write timed out");
    if (ready < 0 && errno != EINTR) posix::FailErrno(name_, "poll failed");
    if (ready > 0 && (p.revents & POLLOUT) == 0) posix::Fail(name_, "the line hung up");
  }
}

void DescriptorPort::discardInput() {
  int waiting = 0;
  if (::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting == 0) return;
  std::array<std::uint8_t, 256> chunk{};
  while (readSome(chunk, 0) > 0) {
  }
}

}  // namespace qz::lines
