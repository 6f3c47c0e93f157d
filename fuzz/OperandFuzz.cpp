// GetOperandValue in both dialects. Input: the operand text, then the host's
// answers to the data-object look-up.
//
// Numeric forms never reach the host and always give a double; every other
// text goes to the host once, under its own name, and -1 comes back exactly
// when the host answers -1. A host that raises is the only failure that may
// leave the parser, as a HostError for the interpreter to trap.
#include <cmath>
#include <memory>

#include "FuzzHost.h"
#include "link/Devbas.h"

using namespace qz;

namespace {

bool NumericForm(const std::string& text) {
  if (text.empty()) return false;
  const char c = text.front();
  return c == '&' || c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9');
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Hex digits read from the left up to the first other character.
std::size_t LeadingHexDigits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && IsHexDigit(text[n])) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string operand = in.ConsumeRandomLengthString(80);
  const auto dialect =
      in.ConsumeBool() ? devbas::OperandDialect::Qz46 : devbas::OperandDialect::Qz34m;

  auto dat = std::make_shared<fuzz::FuzzDatObj>(in);
  const Value datObj{ObjectRef(dat)};
  Value slot = fuzz::AnyValue(in);
  std::int32_t result = 7;
  bool raised = false;
  try {
    result = devbas::GetOperandValue(datObj, operand, slot, dialect);
  } catch (const HostError&) {
    raised = true;
  }

  if (NumericForm(operand)) {
    QZ_REQUIRE(!raised && result == 0);
    QZ_REQUIRE(dat->lookups == 0);
    QZ_REQUIRE(slot.kind() == ValueKind::Double);
    const double v = *slot.get<double>();
    QZ_REQUIRE(!std::isnan(v));
    const bool hex = operand.front() == '&' ||
                     (dialect == devbas::OperandDialect::Qz46 && operand.front() != '+' &&
                      operand.front() != '-' && operand.front() != '.' && operand.back() == 'H');
    if (hex) {
      // Whole numbers: up to four digits a 16-bit pattern, more a 32-bit one.
      QZ_REQUIRE(std::floor(v) == v);
      const std::string_view digits = operand.front() == '&'
                                          ? std::string_view(operand).substr(1)
                                          : std::string_view(operand).substr(0, operand.size() - 1);
      if (LeadingHexDigits(digits) <= 4) QZ_REQUIRE(v >= -32768 && v <= 32767);
      QZ_REQUIRE(v >= -2147483648.0 && v <= 2147483647.0);
    }
  } else {
    // A name: one look-up under exactly that name.
    QZ_REQUIRE(dat->lookups == 1);
    QZ_REQUIRE(dat->lastLookup == operand);
    QZ_REQUIRE(raised || result == 0 || result == -1);
  }

  // The numeric readers on their own never produce a NaN.
  QZ_REQUIRE(!std::isnan(devbas::ParseDecimalOperand(operand)));
  QZ_REQUIRE(!std::isnan(devbas::ParseHexOperand(operand)));
  return 0;
}
