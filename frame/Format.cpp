#include "frame/Format.h"

#include <charconv>
#include <chrono>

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

}  // namespace qz
