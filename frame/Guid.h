// A globally unique identifier of the component model, kept as plain data so
// that the portable core can carry the identities the COM shell registers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qz {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  friend constexpr bool operator==(const Guid&, const Guid&) = default;

  // Parses the registry form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (braces
  // optional). A malformed text is a compile-time error when used in a
  // constant expression.
  static constexpr Guid Parse(std::string_view text) {
    if (!text.empty() && text.front() == '{') text = text.substr(1, text.size() - 2);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-') {
      throw "malformed GUID text";  // NOLINT: constant-evaluation diagnostic only
    }
    std::size_t pos = 0;
    auto hex = [&](int digits) {
      std::uint32_t v = 0;
      for (int i = 0; i < digits; ++i) {
        if (text[pos] == '-') ++pos;
        const char c = text[pos++];
        std::uint32_t d = 0;
        if (c >= '0' && c <= '9') {
          d = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
          d = static_cast<std::uint32_t>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
          d = static_cast<std::uint32_t>(c - 'a' + 10);
        } else {
          throw "malformed GUID text";  // NOLINT
        }
        v = v * 16 + d;
      }
      return v;
    };
    Guid g;
    g.data1 = hex(8);
    g.data2 = static_cast<std::uint16_t>(hex(4));
    g.data3 = static_cast<std::uint16_t>(hex(4));
    for (auto& b : g.data4) b = static_cast<std::uint8_t>(hex(2));
    return g;
  }

  // The registry form with braces, upper-case digits.
  [[nodiscard]] std::string toString() const;
};

}  // namespace qz
