// Operand parser shared by both command interpreters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/Value.h"

namespace qz::devbas {

// Which operand forms a driver accepts: only qz46_phone reads "0FFH" as hex.
enum class OperandDialect : std::uint8_t { Qz34m, Qz46 };

// Resolves one command operand into `slot`: "&" hex, decimal (with sign,
// leading point or digit), in the Qz46 dialect the trailing-"H" hex form, and
// anything else as the name of a host data object. Returns 0, or -1 when the
// host has no data object of that name. A failing host call raises HostError
// to the calling interpreter.
std::int32_t GetOperandValue(const Value& datObj, const std::string& operand, Value& slot,
                             OperandDialect dialect);

// The numeric forms on their own (exposed for the parser's tests and fuzzing).
double ParseHexOperand(std::string_view digits);
double ParseDecimalOperand(std::string_view text);

}  // namespace qz::devbas
