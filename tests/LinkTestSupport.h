// Helpers shared by the instrument-link tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "frame/Format.h"
#include "link/Devbas.h"

namespace qz::testing {

// "81 81 52 0B" -> "8181520B": frames in the tests are written as bytes.
inline std::string HexBytes(std::string_view spaced) {
  std::string out;
  for (char c : spaced) {
    if (c != ' ') out += c;
  }
  return out;
}

// The request frames the link builds, as hex text: what the drivers' tests
// expect on the line.
inline std::string ReadFrameText(std::int32_t address, std::int32_t code) {
  return devbas::MakeReadFrame(address, code).str();
}
inline std::string WriteFrameText(std::int32_t address, std::int32_t code, std::int32_t value) {
  return devbas::MakeWriteFrame(address, code, value).str();
}

// Bytes as upper-case hex text without separators.
inline std::string ToHex(const std::vector<std::uint8_t>& bytes) {
  return Hex(bytes);
}

}  // namespace qz::testing
