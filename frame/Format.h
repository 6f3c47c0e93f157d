// How bytes and times are written as text, once for every part of the
// product: upper-case hexadecimal pairs, and wall-clock times as ISO 8601
// UTC with milliseconds. The trace file builds its lines in fixed storage,
// so each has a form that allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qz {

enum class HexCase : std::uint8_t { Upper, Lower };

// The two hexadecimal digits of a byte: {'0', 'B'} for 0x0B.
[[nodiscard]] constexpr std::array<char, 2> HexPair(std::uint8_t b,
                                                    HexCase letters = HexCase::Upper) {
  constexpr std::string_view kUpper = "0123456789ABCDEF";
  constexpr std::string_view kLower = "0123456789abcdef";
  const std::string_view digits = letters == HexCase::Upper ? kUpper : kLower;
  return {digits[b >> 4U], digits[b & 0x0FU]};
}

// Bytes as upper-case hexadecimal pairs with `separator` between them:
// "8181520B", or with " " "81 81 52 0B" (how traces show frames).
[[nodiscard]] std::string Hex(std::span<const std::uint8_t> bytes, std::string_view separator = {});

// A wall-clock time (ms since 1970-01-01 UTC, also before it) as ISO 8601
// UTC with milliseconds, "2026-12-16T22:17:18.123Z", in fixed storage. A year
// beyond 0..9999 is written as its number.
class UtcText {
 public:
  explicit UtcText(std::int64_t wallMs);
  [[nodiscard]] std::string_view view() const { return {chars_.data(), size_}; }
  [[nodiscard]] std::string str() const { return std::string(view()); }

 private:
  std::array<char, 32> chars_{};
  std::size_t size_ = 0;
};

// The same as a string.
[[nodiscard]] std::string IsoTime(std::int64_t wallMs);
// The time of day of it in UTC, "22:17:18.123".
[[nodiscard]] std::string UtcTimeOfDay(std::int64_t wallMs);

// The edits (a character put in, left out, changed, or two neighbours
// swapped) that turn `a` into `b`, letters compared without case and '-'
// taken for '_': how far a misspelt name is from one that is known.
[[nodiscard]] std::size_t EditDistance(std::string_view a, std::string_view b);
// The known name nearest to `name`, when it is near enough to be what was
// meant: one edit for a short name, two for most, three for a long one.
[[nodiscard]] std::optional<std::string_view> NearestName(std::string_view name,
                                                          std::span<const std::string_view> known);

}  // namespace qz
