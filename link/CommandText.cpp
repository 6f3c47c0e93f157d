#include "link/CommandText.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "frame/DevObj.h"
#include "frame/HostObjects.h"
#include "link/UpperCaseTable.h"

namespace qz::devbas {

namespace {

// Length of the UTF-8 sequence that starts with `lead`, 0 when `lead` cannot start one.
std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80U) return 1;
  if ((lead & 0xE0U) == 0xC0U) return 2;
  if ((lead & 0xF0U) == 0xE0U) return 3;
  if ((lead & 0xF8U) == 0xF0U) return 4;
  return 0;
}

// The character of the well-formed `len`-byte sequence at the start of
// `bytes`, or nothing for a sequence that is cut short, has a stray byte,
// spells a character longer than it needs to, or a surrogate or a value
// beyond U+10FFFF.
std::optional<char32_t> DecodeSequence(std::string_view bytes, std::size_t len) {
  static constexpr std::array<std::uint32_t, 5> kLeadBits{0, 0x7FU, 0x1FU, 0x0FU, 0x07U};
  static constexpr std::array<std::uint32_t, 5> kSmallest{0, 0, 0x80U, 0x800U, 0x10000U};
  if (len < 2 || len > 4 || bytes.size() < len) return std::nullopt;
  std::uint32_t c = static_cast<unsigned char>(bytes[0]) & kLeadBits[len];
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(bytes[k]);
    if ((b & 0xC0U) != 0x80U) return std::nullopt;
    c = (c << 6U) | (b & 0x3FU);
  }
  if (c < kSmallest[len] || (c >= 0xD800U && c <= 0xDFFFU) || c > 0x10FFFFU) return std::nullopt;
  return static_cast<char32_t>(c);
}

// Unicode's simple uppercase of `c`, or `c` itself when it has none.
char32_t SimpleUpperCase(char32_t c) {
  const auto runs = UpperCaseRuns();
  const auto code = static_cast<std::uint32_t>(c);
  // The last run that starts at or before `c`.
  auto run = std::upper_bound(runs.begin(), runs.end(), code,
                              [](std::uint32_t v, const UpperCaseRun& r) { return v < r.first; });
  if (run == runs.begin()) return c;
  --run;
  const std::uint32_t offset = code - run->first;
  if (offset % run->stride != 0 || offset / run->stride >= run->count) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(code) + run->delta);
}

void AppendUtf8(std::string& out, char32_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  if (u < 0x80U) {
    out += static_cast<char>(u);
  } else if (u < 0x800U) {
    out += static_cast<char>(0xC0U | (u >> 6U));
    out += static_cast<char>(0x80U | (u & 0x3FU));
  } else if (u < 0x10000U) {
    out += static_cast<char>(0xE0U | (u >> 12U));
    out += static_cast<char>(0x80U | ((u >> 6U) & 0x3FU));
    out += static_cast<char>(0x80U | (u & 0x3FU));
  } else {
    out += static_cast<char>(0xF0U | (u >> 18U));
    out += static_cast<char>(0x80U | ((u >> 12U) & 0x3FU));
    out += static_cast<char>(0x80U | ((u >> 6U) & 0x3FU));
    out += static_cast<char>(0x80U | (u & 0x3FU));
  }
}

std::string Operand(std::string_view text, std::size_t from, std::size_t to) {
  return std::string(TrimBlanks(text.substr(from, to - from)));
}

}  // namespace

std::string UpperCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = SequenceLength(lead);
    if (len == 1) {
      out += (lead >= 'a' && lead <= 'z') ? static_cast<char>(lead - 0x20) : text[i];
      ++i;
      continue;
    }
    const auto c = DecodeSequence(text.substr(i), len);
    if (!c) {
      // Not a well-formed character: copy the lead byte and go on.
      out += text[i];
      ++i;
      continue;
    }
    const char32_t upper = SimpleUpperCase(*c);
    if (upper == *c) {
      out.append(text.substr(i, len));
    } else {
      AppendUtf8(out, upper);
    }
    i += len;
  }
  return out;
}

std::string_view TrimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

std::string_view LastChars(std::string_view text, std::size_t count) {
  std::size_t start = text.size();
  for (std::size_t n = 0; n < count && start > 0; ++n) {
    --start;
    // Step back over continuation bytes to the start of the character.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0U) == 0x80U) --start;
  }
  return text.substr(start);
}

bool SplitCommand(std::string_view cmd, CommandParts& parts) {
  const std::string upper = UpperCase(cmd);
  const std::string_view text = TrimBlanks(upper);
  const auto open = text.find('(');
  if (open == std::string_view::npos) return false;
  const std::string_view head = text.substr(0, open);
  std::size_t count = 0;
  if (head == "READ") {
    parts.head = CommandHead::Read;
    count = 5;
  } else if (head == "WRITE") {
    parts.head = CommandHead::Write;
    count = 2;
  } else {
    return false;
  }
  parts.operands = {};
  parts.after.clear();
  std::size_t from = open + 1;
  for (std::size_t k = 0; k + 1 < count; ++k) {
    const auto comma = text.find(',', from);
    if (comma == std::string_view::npos) return false;
    parts.operands[k] = Operand(text, from, comma);
    from = comma + 1;
  }
  const auto close = text.find(')', from);
  if (close == std::string_view::npos) return false;
  parts.operands[count - 1] = Operand(text, from, close);
  parts.after = Operand(text, close + 1, text.size());
  return true;
}

void StoreReadTargets(const TraceTarget& trace, const Value& datObj, const CommandParts& parts,
                      std::array<Value, 4>& values) {
  for (std::size_t t = 0; t < values.size(); ++t) {
    Trap(trace, {"store READ target", static_cast<std::int64_t>(t + 1)}, [&] {
      std::string name = parts.operands[t + 1];
      host::SetValueFromName(datObj, name, values[t]);
    });
  }
}

bool FitsValueField(double whole) {
  return whole >= -32768 && whole <= 65535;
}

}  // namespace qz::devbas
