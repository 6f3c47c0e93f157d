// How an instrument's parameter value relates to its engineering value: the
// rule both drivers' acquisition cycles and command interpreters follow.
#pragma once

#include <cstdint>

namespace qz::devbas {

// Input specs above this one name ranges with decimal places.
inline constexpr std::int32_t kLastUnscaledInputSpec = 22;

enum class Scaling : std::uint8_t {
  Raw,          // as it is
  ByInputSpec,  // divided (read) or multiplied (write) by the divisor when the
                // input spec is above 22
  Always,       // divided or multiplied by the divisor
};

// Whether the input spec names a range with decimal places.
[[nodiscard]] constexpr bool InputSpecAbove22(std::int32_t inputSpec) {
  return inputSpec > kLastUnscaledInputSpec;
}

// Whether the rule looks at the input spec at all: a caller reads the spec
// only for such a rule.
[[nodiscard]] constexpr bool DependsOnInputSpec(Scaling rule) {
  return rule == Scaling::ByInputSpec;
}

// Whether a value under `rule` is scaled by the divisor.
[[nodiscard]] constexpr bool IsScaled(Scaling rule, bool inputSpecAbove22) {
  return rule == Scaling::Always || (DependsOnInputSpec(rule) && inputSpecAbove22);
}

}  // namespace qz::devbas
