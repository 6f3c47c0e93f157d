/*
 * Formats an identifier as braced upper-case hexadecimal text, each field zero-padded to its full
 * width.
 */
#include "frame/Guid.h"

#include <cstdio>

namespace qz {

std::string Guid::toString() const {
  // The text takes 38 characters plus the terminator, so 40 suffice.
  std::array<char, 40> buf{};
  (void)std::snprintf(buf.data(), buf.size(), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                      static_cast<unsigned>(data1), static_cast<unsigned>(data2),
                      static_cast<unsigned>(data3), data4[0], data4[1], data4[2], data4[3],
                      data4[4], data4[5], data4[6], data4[7]);
  return std::string(buf.data());
}

}  // namespace qz
