#include "host/gateway/Log.h"

#include <array>
#include <cstdint>

#include "frame/Format.h"
#include "frame/Trace.h"
#include "host/gateway/Utf8.h"

namespace qz::gateway {

std::string LogSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto hex = [&](unsigned char b) {
    const std::array<char, 2> pair = HexPair(b, HexCase::Lower);
    out += "\\x";
    out.append(pair.data(), pair.size());
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      switch (b) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        // Doubled so that a backslash followed by n in the text cannot be mistaken for an escaped
        // line break.
        case '\\':
          out += "\\\\";
          break;
        default:
          if (b < 0x20 || b == 0x7F) {
            hex(b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    // A UTF-8 sequence, or a byte that starts none.
    char32_t c = 0;
    const std::size_t length = Utf8SequenceAt(text, i, c);
    // Only this byte is escaped and skipped, so decoding resumes at the next one: 0xFF followed by
    // A gives \xffA.
    if (length == 0) {
      hex(b);
      ++i;
      continue;
    }
    const bool control = (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
                         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
                         c == 0x200E || c == 0x200F || c == 0x061C;
    if (control) {
      // Every such code point fits in two bytes: four digits.
      const std::array<char, 2> high = HexPair(static_cast<std::uint8_t>(c >> 8U), HexCase::Lower);
      const std::array<char, 2> low = HexPair(static_cast<std::uint8_t>(c & 0xFFU), HexCase::Lower);
      out += "\\u";
      out.append(high.data(), high.size());
      out.append(low.data(), low.size());
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

void Log::write(const std::string& text) {
  out_ << IsoTime(SystemClock().wallMs()) << " qzhost serve: " << LogSafe(text) << '\n';
  out_.flush();
}

void Log::line(const std::string& text) {
  const std::lock_guard lock(mutex_);
  write(text);
}

// Needs the mutex held, as write() does. The new window starts at `now`, not where the old one
// ended.
void Log::close(const std::string& kind, Limit& limit, Clock::time_point now) {
  if (limit.held > 0) {
    write(std::to_string(limit.held) + " more " + kind + " lines not written in the last " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(now - limit.since).count()) +
          " s");
  }
  limit = Limit{now, 0, 0};
}

void Log::limited(const std::string& kind, const std::string& text, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  auto [at, fresh] = limits_.try_emplace(kind, Limit{now, 0, 0});
  Limit& limit = at->second;
  // Closed before counting, so this line is the first of the new window. Of 25 lines in one
  // window, 10 are written and 15 held; the next line after it comes below a "15 more" line.
  if (!fresh && now - limit.since >= kLimitInterval) close(kind, limit, now);
  if (limit.lines < kLimitedLines) {
    ++limit.lines;
    write(text);
  } else {
    ++limit.held;
  }
}

void Log::flush(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  for (auto& [kind, limit] : limits_) {
    // Reports kinds that have gone quiet, whose count would otherwise wait for their next line.
    if (limit.held > 0 && now - limit.since >= kLimitInterval) close(kind, limit, now);
  }
}

}  // namespace qz::gateway
