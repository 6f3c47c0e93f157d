// The QZ34M channel layout and the rotation, written once: the channel map,
// the acquisition cycle, the command interpreter and the tests' oracles all
// read these tables.
//
//   channel 0            the status channel
//   channel B + L        block B of loop L (1..6); B = 0 is the measured value
//   channels 61..65      the instrument-wide parameters
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "link/Scaling.h"

namespace qz::qz34m {

inline constexpr std::int32_t kChannelCount = 66;
inline constexpr int kMaxLoops = 6;
inline constexpr int kSteps = 14;
inline constexpr int kStatusChannel = 0;

// How a parameter value read from a loop becomes a channel value: by the
// loop's divisor and the loop's input spec.
using devbas::Scaling;

// One step of the rotation: the parameter code it reads from every polled
// loop, where the value goes and how it is scaled.
struct StepRule {
  std::int32_t code;
  Scaling scaling;
  // The step first re-derives the loop's divisor from the loop's decimal
  // places (the "Sn-1(" channel) when its input spec is above 22, and sets
  // it back to 10 otherwise.
  bool derivesDivisor;
  int block;               // per-loop channel block + L; 0 for an instrument-wide parameter
  int wideChannel;         // the one channel of an instrument-wide parameter; 0 otherwise
  std::string_view label;  // channel text, or its stem before the loop number
};

inline constexpr std::array<StepRule, kSteps> kStepRules{{
    {1, Scaling::ByInputSpec, false, 6, 0, "H.AL("},
    {2, Scaling::ByInputSpec, false, 12, 0, "L.oA("},
    {5, Scaling::Always, false, 18, 0, "dF("},
    {11, Scaling::Raw, false, 24, 0, "Sn-34("},  // the loop's input spec
    {12, Scaling::Raw, false, 30, 0, "Sn-1("},   // the loop's decimal places
    {13, Scaling::ByInputSpec, true, 36, 0, "diL("},
    {14, Scaling::ByInputSpec, false, 42, 0, "diH("},
    {15, Scaling::Raw, false, 48, 0, "ALP("},
    {23, Scaling::Raw, false, 54, 0, "Sn-2("},
    {20, Scaling::Raw, false, 0, 61, "Cn"},
    {21, Scaling::Raw, false, 0, 62, "bAud"},
    {22, Scaling::Raw, false, 0, 63, "Addr"},
    {24, Scaling::Raw, false, 0, 64, "nonc"},
    {25, Scaling::Raw, false, 0, 65, "Loc"},
}};

// The measured value of loop L sits in channel L, refreshed by every reply.
inline constexpr int kMeasuredBlock = 0;
inline constexpr int kInputSpecBlock = kStepRules[3].block;
inline constexpr int kDecimalPointBlock = kStepRules[4].block;

// Per-loop blocks in channel order, the measured value first.
inline constexpr std::array<int, 10> kBlockOffsets = [] {
  std::array<int, 10> offsets{};
  std::size_t n = 0;
  offsets[n++] = kMeasuredBlock;
  for (const StepRule& s : kStepRules) {
    if (s.block != 0) offsets[n++] = s.block;
  }
  return offsets;
}();

// Parameter codes polled in rotation and addressed by commands, by index.
inline constexpr std::array<std::int32_t, kSteps> kParamCodes = [] {
  std::array<std::int32_t, kSteps> codes{};
  for (std::size_t k = 0; k < kSteps; ++k) codes[k] = kStepRules[k].code;
  return codes;
}();

// The channel a step fills for loop L.
[[nodiscard]] constexpr int StepChannel(const StepRule& s, int loop) {
  return s.block != 0 ? s.block + loop : s.wideChannel;
}

static_assert(kInputSpecBlock == 24 && kDecimalPointBlock == 30);
static_assert(kStepRules.back().wideChannel == kChannelCount - 1);

}  // namespace qz::qz34m
