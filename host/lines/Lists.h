// Command-line lists of the bench host: comma-separated items with blanks
// around them allowed, and the two spellings of a list of bus addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::lines {

// Removes leading and trailing spaces and tabs.
[[nodiscard]] std::string_view TrimSpace(std::string_view s);

// The comma-separated items of `text`, trimmed; an empty item is kept (and
// refused by the caller), so that "1,,3" and a trailing comma are errors.
[[nodiscard]] std::vector<std::string_view> ListItems(std::string_view text);

// A whole decimal number of at most twelve digits, without sign; nullopt for
// anything else.
[[nodiscard]] std::optional<std::int64_t> UnsignedNumber(std::string_view text);

// Each list returns the addresses, or an empty list with `error` saying what
// is wrong. Every address is a bus address (devbas::kLowestBusAddress to
// devbas::kHighestBusAddress).
//  - ParseAddressList: one address per instrument, in the order given
//    ("1,7,9"), as the simulator's instruments are placed;
//  - ParseAddressRanges: numbers and ranges "A-B" (A <= B), "1-32" or
//    "3,5,10-12", as a scan asks them: ascending, each address once.
[[nodiscard]] std::vector<std::int32_t> ParseAddressList(std::string_view text, std::string& error);
[[nodiscard]] std::vector<std::int32_t> ParseAddressRanges(std::string_view text,
                                                           std::string& error);

}  // namespace qz::lines
