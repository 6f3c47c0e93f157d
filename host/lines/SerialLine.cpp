// The serial line over its port, the same on every platform (the reads with
// deadlines: LineReading.cpp; the ports: LinePort.h).
#include "host/lines/SerialLine.h"

#include <array>

#include "host/lines/LinePort.h"
#ifndef _WIN32
#include "host/lines/TtyPort.h"
#endif

namespace qz::lines {

SerialLine::SerialLine(const std::string& path, const LineSettings& settings)
    : port_(OpenLinePort(path)), name_(path) {
  configure(settings);
}

#ifndef _WIN32
SerialLine::SerialLine(int fd, std::string name, const LineSettings& settings)
    : port_(std::make_unique<TtyPort>(fd, name)), name_(std::move(name)) {
  configure(settings);
}

int SerialLine::fd() const {
  return port_->fd();
}

std::optional<LineSettings> SerialLine::currentSettings() const {
  return port_->currentSettings();
}
#endif

SerialLine::~SerialLine() = default;

void SerialLine::configure(const LineSettings& settings) {
  settings_ = settings;
  unapplied_ = port_->apply(settings);
  wire_ = port_->wire();
}

bool SerialLine::fill(int timeoutMs) {
  std::array<std::uint8_t, 256> chunk{};
  const std::size_t got = port_->readSome(chunk, timeoutMs);
  pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
  return got > 0;
}

void SerialLine::discardInput() {
  pending_.clear();
  port_->discardInput();
}

void SerialLine::write(std::span<const std::uint8_t> bytes) {
  port_->write(bytes);
}

void SerialLine::drain() {
  port_->drain();
}

bool SerialLine::setDtr(bool on) noexcept {
  return port_->setDtr(on);
}

}  // namespace qz::lines
