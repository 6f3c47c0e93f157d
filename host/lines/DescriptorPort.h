// The ports of the Linux build over a file descriptor, non-blocking and
// waited on with poll: a terminal (TtyPort.h) and a connection to a serial
// device server (NetPort.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "host/lines/LinePort.h"

namespace qz::lines {

namespace posix {

// Raises std::runtime_error "NAME: WHAT", with the system's text of errno
// after WHAT for FailErrno.
[[noreturn]] void Fail(const std::string& name, const std::string& what);
[[noreturn]] void FailErrno(const std::string& name, const std::string& what);

// Milliseconds until `deadline`, 0 once it has passed.
[[nodiscard]] int MsLeft(std::chrono::steady_clock::time_point deadline);

}  // namespace posix

// Owns the descriptor and closes it on going.
class DescriptorPort : public LinePort {
 public:
  ~DescriptorPort() override;

  std::size_t readSome(std::span<std::uint8_t> into, int timeoutMs) override;
  void write(std::span<const std::uint8_t> bytes) override;
  // Only stale bytes need reading out: asking how many there are costs one
  // call.
  void discardInput() override;
  [[nodiscard]] int fd() const override { return fd_; }

 protected:
  DescriptorPort(int fd, std::string name);

  [[nodiscard]] const std::string& name() const { return name_; }
  // Puts as many of `bytes` on the descriptor as it takes now, as write(2)
  // does.
  virtual ssize_t put(std::span<const std::uint8_t> bytes) = 0;
  // Raises for the far end gone: `closed` when it ended the stream (a read
  // of nothing), else when poll reports the hang-up.
  [[noreturn]] virtual void gone(bool closed) const = 0;

 private:
  int fd_;
  std::string name_;
};

}  // namespace qz::lines
