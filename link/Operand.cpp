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
  //
  // The digits are gathered as a whole number of significant digits times a
  // power of ten. Leading zeros, before or after the point, only move the
  // power, so no run of zeros can crowd out the digits behind it. Digits
  // beyond what can change a double's rounding are dropped; a nonzero one
  // among them leaves a final 1 behind, so the rounding still comes out as
  // for the full text.
  constexpr std::size_t kMaxDigits = 800;  // any double's rounding is settled by 767
  std::array<char, kMaxDigits + 32> buf{};
  std::size_t len = 0;
  long long power = 0;
  bool droppedNonzero = false;
  std::size_t i = 0;
  auto skipBlanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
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
      if (len == 0 && c == '0') {
        // A leading zero: before the point it carries nothing, after it it
        // shifts the digits to come one place down.
        if (point) --power;
      } else if (len < kMaxDigits) {
        buf[len++] = c;
        if (point) --power;
      } else {
        if (!point) ++power;
        droppedNonzero = droppedNonzero || c != '0';
      }
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
    ++i;
  }
  if (!anyDigit) return 0.0;

  long long exponent = 0;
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
    // Digits past the fifteenth are not added: such an exponent is beyond
    // any double either way, while below that it still makes up for a run
    // of zeros of any length a text can hold.
    long long e = 0;
    bool expDigits = false;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
      if (e < 100000000000000LL) e = e * 10 + (text[j] - '0');
      expDigits = true;
      j = skipFrom(j + 1);
    }
    if (expDigits) exponent = expNegative ? -e : e;
  }
  if (len == 0) return negative ? -0.0 : 0.0;
  if (droppedNonzero) {
    buf[len++] = '1';
    --power;
  }

  // The leading digit's place: the value lies in [10^place, 10^(place+1)).
  // Far outside a double's range the answer is known without converting.
  const long long scale = power + exponent;
  const long long place = static_cast<long long>(len) - 1 + scale;
  const double inf = std::numeric_limits<double>::infinity();
  if (place > 400) return negative ? -inf : inf;
  if (place < -400) return negative ? -0.0 : 0.0;

  buf[len++] = 'e';
  // At most five characters: the scale lies between -1200 and 400 here.
  const char* end = std::to_chars(buf.data() + len, buf.data() + buf.size(), scale).ptr;
  double out = 0;
  const auto [ptr, ec] = std::from_chars(buf.data(), end, out);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    out = place > 0 ? inf : 0.0;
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
