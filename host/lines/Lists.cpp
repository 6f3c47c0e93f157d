/*
 * Splits comma-separated text into trimmed items and turns them into bus addresses. Both address
 * parsers take their items from ListItems, whose views point into the caller's text and last only
 * as long as it does. They clear `error` first and stop at the first bad item, dropping the
 * addresses gathered so far. One keeps order and repeats; the other expands ranges, then sorts and
 * removes repeats.
 */
#include "host/lines/Lists.h"

#include <algorithm>
#include <charconv>

#include "link/Devbas.h"

namespace qz::lines {

namespace {

std::string Quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> ListItems(std::string_view text) {
  std::vector<std::string_view> items;
  for (;;) {
    const std::size_t comma = text.find(',');
    // Without a further comma, substr(0, npos) takes the rest, so the last item needs no special
    // case. An empty text gives one empty item, not none.
    items.push_back(TrimSpace(text.substr(0, comma)));
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

std::optional<std::int64_t> UnsignedNumber(std::string_view text) {
  std::int64_t value = 0;
  // Twelve digits stay far below the 64-bit limit, so the conversion cannot overflow.
  if (text.empty() || text.size() > 12) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::vector<std::int32_t> ParseAddressList(std::string_view text, std::string& error) {
  std::vector<std::int32_t> addresses;
  error.clear();
  std::size_t item = 0;
  for (const std::string_view number : ListItems(text)) {
    ++item;
    const std::string which =
        "address " + std::to_string(item) + " of \"" + std::string(text) + "\"";
    if (number.empty()) {
      error = which + " is empty";
      return {};
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // On overflow from_chars leaves `value` at 0, so this case must be caught before the range
    // test below judges that 0.
    if (ec == std::errc::result_out_of_range) {
      error = which + " is out of range " + std::to_string(devbas::kLowestBusAddress) + " to " +
              std::to_string(devbas::kHighestBusAddress);
      return {};
    }
    if (ec != std::errc{} || end != number.data() + number.size()) {
      error = which + " is not a number: \"" + std::string(number) + "\"";
      return {};
    }
    if (value < devbas::kLowestBusAddress || value > devbas::kHighestBusAddress) {
      error = which + " is out of range " + std::to_string(devbas::kLowestBusAddress) + " to " +
              std::to_string(devbas::kHighestBusAddress) + ": " + std::to_string(value);
      return {};
    }
    addresses.push_back(static_cast<std::int32_t>(value));
  }
  return addresses;
}

std::vector<std::int32_t> ParseAddressRanges(std::string_view text, std::string& error) {
  error.clear();
  const std::string range = " (addresses " + std::to_string(devbas::kLowestBusAddress) + " to " +
                            std::to_string(devbas::kHighestBusAddress) +
                            ", e.g. 1-32 or 3,5,10-12)";
  std::vector<std::int32_t> addresses;
  for (const std::string_view item : ListItems(text)) {
    if (item.empty()) {
      error = "empty item in address list " + Quoted(text) + range;
      return {};
    }
    // "10-12" splits into 10 and 12, while "5" serves as both ends of a range of one. "5-" leaves
    // an empty end and "1-2-3" leaves "2-3"; UnsignedNumber refuses both.
    const std::size_t dash = item.find('-');
    const std::string_view lowText = TrimSpace(item.substr(0, dash));
    const std::string_view highText =
        dash == std::string_view::npos ? lowText : TrimSpace(item.substr(dash + 1));
    const auto low = UnsignedNumber(lowText);
    const auto high = UnsignedNumber(highText);
    if (!low || !high) {
      error = "not an address or range: " + Quoted(item) + range;
      return {};
    }
    // Checked before the expansion below, so that "1-999999999999" cannot fill memory.
    if (*low > devbas::kHighestBusAddress || *high > devbas::kHighestBusAddress) {
      error = "address out of range in " + Quoted(item) + range;
      return {};
    }
    if (*low > *high) {
      error = "empty range " + Quoted(item) + ": the first address is above the last" + range;
      return {};
    }
    for (std::int64_t a = *low; a <= *high; ++a) addresses.push_back(static_cast<std::int32_t>(a));
  }
  // std::unique drops only neighbouring repeats, hence the sort first: "3,1-4" gathers 3,1,2,3,4
  // and ends as 1,2,3,4.
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

}  // namespace qz::lines
