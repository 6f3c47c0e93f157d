// The part of the serial line that works on what the port has delivered:
// reads with deadlines, modem answer lines and text writes, the same on
// every platform (the line over its port: SerialLine.cpp).
#include <algorithm>
#include <chrono>

#include "host/lines/Lines.h"
#include "host/lines/Lists.h"

namespace qz::lines {

namespace {

using Clock = std::chrono::steady_clock;

// How long a line end waits for the LF after its CR: a few characters at slow
// rates, and the latency of USB serial adapters.
constexpr int kLineFeedWaitMs = 50;

int MsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::string FramingProblem(const LineSettings& settings) {
  if (settings.parity != 'N' && settings.parity != 'E' && settings.parity != 'O') {
    return std::string("parity must be N, E or O, not '") + settings.parity + "'";
  }
  if (settings.dataBits < 5 || settings.dataBits > 8) {
    return "data bits must be 5 to 8, not " + std::to_string(settings.dataBits);
  }
  if (settings.stopBits != 1 && settings.stopBits != 2) {
    return "stop bits must be 1 or 2, not " + std::to_string(settings.stopBits);
  }
  return {};
}

std::string LineSpeedProblem(std::string_view baud) {
  const auto value = UnsignedNumber(baud);
  if (value && std::find(kLineSpeeds.begin(), kLineSpeeds.end(), *value) != kLineSpeeds.end()) {
    return {};
  }
  std::string known;
  for (const int b : kLineSpeeds) known += (known.empty() ? "" : ",") + std::to_string(b);
  return "not a line speed: \"" + std::string(baud) + "\" (one of " + known + ")";
}

std::vector<std::uint8_t> SerialLine::readAvailable() {
  while (fill(0)) {
  }
  std::vector<std::uint8_t> bytes(pending_.begin(), pending_.end());
  pending_.clear();
  return bytes;
}

void SerialLine::writeText(std::string_view text) {
  write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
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

}  // namespace qz::lines
