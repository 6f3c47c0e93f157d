// Telephone numbers a modem may dial.
#pragma once

#include <cstddef>
#include <string_view>

namespace qz::lines {

// A telephone number that may go into a dial command: digits, blanks and
// + * # , - ( ) W P T (the dial modifiers in upper case only; lower case
// letters are refused like every other character), with at least one digit,
// * or #. Anything else, a semicolon or a line break above all, would let the
// number carry further modem commands.
// At most kMaxPhoneLength characters: longer is no telephone number, and a
// modem's command line is short.
inline constexpr std::size_t kMaxPhoneLength = 64;
[[nodiscard]] bool ValidPhoneNumber(std::string_view number);

}  // namespace qz::lines
