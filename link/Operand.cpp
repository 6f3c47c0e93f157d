// Operand parser of the command interpreters: literal numbers in the forms a
// script writes them, anything else as the name of a host data object.
#include "link/Operand.h"

#include <array>
#include <charconv>
#include <limits>
#include <string>

#include "frame/HostObjects.h"

namespace qz::devbas {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

double ParseHexOperand(std::string_view digits) {
  // Hex digits from the left up to the first other character. Up to four
  // digits form a signed 16-bit pattern (&FFFF is -1), five to eight a signed
  // 32-bit pattern (&10000 is 65536). Leading zeros count as digits, so
  // &0FFFF is 65535; longer numbers keep their low 32 bits.
  std::uint32_t value = 0;
  std::size_t count = 0;
  for (char c : digits) {
    const int d = HexDigit(c);
    if (d < 0) break;
    value = (value << 4U) | static_cast<std::uint32_t>(d);
    ++count;
  }
  if (count <= 4) return static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
  return static_cast<std::int32_t>(value);
}

double ParseDecimalOperand(std::string_view text) {
  // Blanks, tabs and line feeds count nowhere; the number is the longest
  // leading part that reads as one, and anything after it is ignored.
  std::array<char, 64> buf{};
  std::size_t len = 0;
  std::size_t i = 0;
  auto skipBlanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  };
  auto put = [&](char c) {
    if (len < buf.size() - 1) buf[len++] = c;
  };
  // Digits beyond what a double can use only scale the number: keep count of
  // dropped integer digits so 1e400-sized texts still come out as infinity.
  long droppedIntegerDigits = 0;
  auto putDigit = [&](char c, bool integerPart) {
    if (len < 40) {
      put(c);
    } else if (integerPart) {
      ++droppedIntegerDigits;
    }
  };

  skipBlanks();
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool anyDigit = false;
  bool point = false;
  for (;;) {
    skipBlanks();
    if (i >= text.size()) break;
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      anyDigit = true;
      // Leading zeros of the integer part carry nothing.
      if (c != '0' || point || len > 0) putDigit(c, !point);
    } else if (c == '.' && !point) {
      point = true;
      put('.');
    } else {
      break;
    }
    ++i;
  }
  if (!anyDigit) return 0.0;
  if (len == 0 || buf[0] == '.') {
    // "0.5" and ".5" alike: give the mantissa an integer digit.
    for (std::size_t k = len; k > 0; --k) buf[k] = buf[k - 1];
    buf[0] = '0';
    ++len;
  }

  long exponent = droppedIntegerDigits;
  skipBlanks();
  if (i < text.size() && (text[i] == 'E' || text[i] == 'e' || text[i] == 'D' || text[i] == 'd')) {
    std::size_t j = i + 1;
    auto skipFrom = [&](std::size_t k) {
      while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n')) ++k;
      return k;
    };
    j = skipFrom(j);
    bool expNegative = false;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
      expNegative = text[j] == '-';
      j = skipFrom(j + 1);
    }
    long e = 0;
    bool expDigits = false;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
      if (e < 100000) e = e * 10 + (text[j] - '0');
      expDigits = true;
      j = skipFrom(j + 1);
    }
    if (expDigits) exponent += expNegative ? -e : e;
  }
  put('e');
  const std::string expText = std::to_string(exponent);
  for (char c : expText) put(c);

  double out = 0;
  auto [ptr, ec] = std::from_chars(buf.data(), buf.data() + len, out);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    out = exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    out = 0.0;
  }
  return negative ? -out : out;
}

std::int32_t GetOperandValue(const Value& datObj, const std::string& operand, Value& slot,
                             OperandDialect dialect) {
  const char first = operand.empty() ? '\0' : operand.front();
  if (first == '&') {
    slot = ParseHexOperand(std::string_view(operand).substr(1));
    return 0;
  }
  if (first == '+' || first == '-' || first == '.') {
    slot = ParseDecimalOperand(operand);
    return 0;
  }
  if (first >= '0' && first <= '9') {
    if (dialect == OperandDialect::Qz46 && operand.back() == 'H') {
      slot = ParseHexOperand(std::string_view(operand).substr(0, operand.size() - 1));
    } else {
      slot = ParseDecimalOperand(operand);
    }
    return 0;
  }
  std::string name = operand;
  return host::GetValueFromName(datObj, name, slot) == -1 ? -1 : 0;
}

}  // namespace qz::devbas
