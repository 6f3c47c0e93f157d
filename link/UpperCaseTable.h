// Unicode's simple uppercase mapping (one character to one character), as
// the build generates it from the Unicode Character Database.
#pragma once

#include <cstdint>
#include <span>

namespace qz::devbas {

// `count` code points from `first` on, `stride` (1 or 2) apart, whose
// uppercase is the code point plus `delta`. Runs are sorted by `first` and
// do not overlap; a code point in no run has no simple uppercase.
struct UpperCaseRun {
  std::uint32_t first;
  std::uint16_t count;
  std::uint8_t stride;
  std::int32_t delta;
};

std::span<const UpperCaseRun> UpperCaseRuns();

}  // namespace qz::devbas
