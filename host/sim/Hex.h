// Bytes as upper-case hexadecimal, two digits each: how the bench, the
// simulator's trace and the tests show frames.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qz::sim {

inline std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kDigits = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    hex += kDigits[b >> 4U];
    hex += kDigits[b & 0xFU];
  }
  return hex;
}

}  // namespace qz::sim
