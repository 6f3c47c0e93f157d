#include "link/CommandText.h"

#include <cstdint>

#include "frame/DevObj.h"
#include "frame/HostObjects.h"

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

char32_t UpperOf(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 0x20;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;  // Latin-1
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x137 && (c & 1U) != 0) return c - 1;  // Latin Extended-A, pairs
  if (c >= 0x139 && c <= 0x148 && (c & 1U) == 0) return c - 1;
  if (c >= 0x14A && c <= 0x177 && (c & 1U) != 0) return c - 1;
  if (c == 0x17A || c == 0x17C || c == 0x17E) return c - 1;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;  // Greek
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;                // Cyrillic
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  if (c >= 0xFF41 && c <= 0xFF5A) return c - 0x20;  // full-width Latin
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  if (u < 0x80U) {
    out += static_cast<char>(u);
  } else if (u < 0x800U) {
    out += static_cast<char>(0xC0U | (u >> 6U));
    out += static_cast<char>(0x80U | (u & 0x3FU));
  } else {
    out += static_cast<char>(0xE0U | (u >> 12U));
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
    bool valid = len == 2 || len == 3;  // the letters with a case all lie below U+10000
    for (std::size_t k = 1; valid && k < len; ++k) {
      valid = i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0U) == 0x80U;
    }
    if (!valid) {
      // Not a two- or three-byte sequence: copy the lead byte and go on.
      out += text[i];
      ++i;
      continue;
    }
    char32_t c = lead & (len == 2 ? 0x1FU : 0x0FU);
    for (std::size_t k = 1; k < len; ++k) {
      c = (c << 6U) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
    }
    const char32_t upper = UpperOf(c);
    if (upper == c) {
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
  return true;
}

void StoreReadTargets(const TraceTarget& trace, const Value& datObj, const CommandParts& parts,
                      std::array<Value, 4>& values) {
  for (std::size_t t = 0; t < values.size(); ++t) {
    Trap(trace, "store READ target", static_cast<std::int64_t>(t + 1), [&] {
      std::string name = parts.operands[t + 1];
      host::SetValueFromName(datObj, name, values[t]);
    });
  }
}

bool FitsValueField(double whole) {
  return whole >= -32768 && whole <= 65535;
}

}  // namespace qz::devbas
