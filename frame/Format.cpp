#include "frame/Format.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <vector>

namespace qz {

std::string Hex(std::span<const std::uint8_t> bytes, std::string_view separator) {
  std::string text;
  if (bytes.empty()) return text;
  text.reserve(bytes.size() * (2 + separator.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += separator;
    const std::array<char, 2> pair = HexPair(bytes[i]);
    text.append(pair.data(), pair.size());
  }
  return text;
}

namespace {

// The calendar day and the time within it of a wall-clock time.
struct Utc {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<std::chrono::milliseconds> time;
};

Utc ToUtc(std::int64_t wallMs) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds{wallMs}};
  // floor: a time before 1970 falls in the day it belongs to, its
  // milliseconds in 0..999.
  const sys_days day = floor<days>(t);
  return {year_month_day{day}, hh_mm_ss<milliseconds>{t - day}};
}

// Writes `value` with at least `width` digits at `at`; returns the end.
char* Digits(char* at, char* end, std::int64_t value, int width) {
  std::array<char, 24> digits{};
  const auto [stop, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc()) return at;
  auto n = static_cast<int>(stop - digits.data());
  for (; n < width && at < end; ++n) *at++ = '0';
  for (const char* c = digits.data(); c < stop && at < end; ++c) *at++ = *c;
  return at;
}

}  // namespace

UtcText::UtcText(std::int64_t wallMs) {
  const Utc utc = ToUtc(wallMs);
  char* at = chars_.data();
  char* const end = chars_.data() + chars_.size();
  const auto put = [&](char c) {
    if (at < end) *at++ = c;
  };
  const int year = static_cast<int>(utc.date.year());
  at = Digits(at, end, year, year < 0 ? 0 : 4);
  put('-');
  at = Digits(at, end, static_cast<unsigned>(utc.date.month()), 2);
  put('-');
  at = Digits(at, end, static_cast<unsigned>(utc.date.day()), 2);
  put('T');
  at = Digits(at, end, utc.time.hours().count(), 2);
  put(':');
  at = Digits(at, end, utc.time.minutes().count(), 2);
  put(':');
  at = Digits(at, end, utc.time.seconds().count(), 2);
  put('.');
  at = Digits(at, end, utc.time.subseconds().count(), 3);
  put('Z');
  size_ = static_cast<std::size_t>(at - chars_.data());
}

std::string IsoTime(std::int64_t wallMs) {
  return UtcText(wallMs).str();
}

std::string UtcTimeOfDay(std::int64_t wallMs) {
  // "2026-12-16T22:17:18.123Z": the part between 'T' and 'Z'.
  const UtcText text(wallMs);
  const std::string_view v = text.view();
  const std::size_t t = v.find('T');
  return std::string(v.substr(t + 1, v.size() - t - 2));
}

std::size_t EditDistance(std::string_view a, std::string_view b) {
  const auto same = [](char x, char y) {
    const auto fold = [](char c) {
      return c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    return fold(x) == fold(y);
  };
  // Three rows of the table: two back for a swap, the last, this one.
  std::vector<std::size_t> before(b.size() + 1);
  std::vector<std::size_t> last(b.size() + 1);
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) last[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = same(a[i - 1], b[j - 1]) ? 0 : 1;
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + change});
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    std::swap(before, last);
    std::swap(last, row);
  }
  return last[b.size()];
}

std::optional<std::string_view> NearestName(std::string_view key,
                                            std::span<const std::string_view> known) {
  std::optional<std::string_view> best;
  std::size_t distance = 0;
  for (std::string_view candidate : known) {
    const std::size_t d = EditDistance(key, candidate);
    if (!best || d < distance) {
      best = candidate;
      distance = d;
    }
  }
  if (!best) return std::nullopt;
  const std::size_t longest = std::max(key.size(), best->size());
  const std::size_t allowed = longest <= 4 ? 1 : longest <= 9 ? 2 : 3;
  if (distance > allowed || distance >= key.size()) return std::nullopt;
  return best;
}

}  // namespace qz
