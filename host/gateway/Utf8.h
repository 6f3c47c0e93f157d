// Whether bytes from outside are UTF-8 text: what a JSON string and a
// protobuf `string` must be. Text that is not is refused where it enters,
// and nothing of it is echoed.
#pragma once

#include <cstddef>
#include <string_view>

namespace qz::gateway {

// The UTF-8 sequence that starts at byte i of text (a byte at or above 0x80):
// its length, with its code point in `c`, or 0 when it is not well formed
// (a stray continuation byte, an overlong form, a surrogate, a code point
// beyond U+10FFFF, or a sequence cut short).
[[nodiscard]] inline std::size_t Utf8SequenceAt(std::string_view text, std::size_t i, char32_t& c) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned b = p[i];
  std::size_t length = 0;
  char32_t least = 0;
  c = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2, c = b & 0x1FU, least = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3, c = b & 0x0FU, least = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4, c = b & 0x07U, least = 0x10000;
  }
  bool valid = length != 0 && i + length <= n;
  for (std::size_t k = 1; valid && k < length; ++k) {
    valid = (p[i + k] & 0xC0U) == 0x80U;
    c = (c << 6U) | (p[i + k] & 0x3FU);
  }
  valid = valid && c >= least && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
  return valid ? length : 0;
}

// True for well-formed UTF-8. `at`, when given, receives the offset of the
// first byte that is not.
[[nodiscard]] inline bool ValidUtf8(std::string_view text, std::size_t* at = nullptr) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t length = Utf8SequenceAt(text, i, c);
    if (length == 0) {
      if (at != nullptr) *at = i;
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace qz::gateway
