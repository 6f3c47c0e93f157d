// How the qz46_phone driver scales each parameter code, written once for the
// acquisition cycle and the command interpreter.
//
// Channels: 0 status, 1..3 PV, SV, MV, 4..8 the five alarm flags, 9..33 the
// parameters of codes 1..25 (channel code + 8).
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "link/Scaling.h"

namespace qz::qz46 {

inline constexpr std::int32_t kChannelCount = 34;
inline constexpr int kStatusChannel = 0;
inline constexpr int kFirstParameterChannel = 8;  // channel = code + 8
inline constexpr std::int32_t kLastCode = 25;     // the rotation reads codes 0..25
inline constexpr std::int32_t kFirstCode = 10;    // ... starting here after run start
inline constexpr std::int32_t kInputSpecCode = 11;
inline constexpr std::int32_t kDecimalPointCode = 12;
inline constexpr int kInputSpecChannel = kInputSpecCode + kFirstParameterChannel;        // 19
inline constexpr int kDecimalPointChannel = kDecimalPointCode + kFirstParameterChannel;  // 20

using devbas::Scaling;

// The rule of one parameter code on each road. A written value is first held
// at 9999 where `writeLimited` says so.
struct CodeRule {
  Scaling cycle;  // the acquisition cycle's channel value
  Scaling read;   // the parameter value a READ stores
  Scaling write;  // the value a WRITE sends
  bool writeLimited;
};

inline constexpr double kWriteLimit = 9999;

namespace rules {
inline constexpr CodeRule kRaw{Scaling::Raw, Scaling::Raw, Scaling::Raw, false};
inline constexpr CodeRule kSpec{Scaling::ByInputSpec, Scaling::ByInputSpec, Scaling::ByInputSpec,
                                true};
inline constexpr CodeRule kAlways{Scaling::Always, Scaling::Always, Scaling::Always, true};
}  // namespace rules

// Codes 0..25, the ones the cycle polls. Code 0 lands raw in channel 8 in the
// cycle (where alarm bit 4 then overwrites it) but is scaled by commands;
// code 22 is scaled only when written.
inline constexpr std::array<CodeRule, kLastCode + 1> kCodeRules{{
    {Scaling::Raw, Scaling::Always, Scaling::Always, true},  // 0
    rules::kSpec,                                            // 1 HIAL
    rules::kSpec,                                            // 2 LoAL
    rules::kAlways,                                          // 3 dHAL
    rules::kAlways,                                          // 4 dLAL
    rules::kAlways,                                          // 5 dF
    rules::kRaw,                                             // 6
    rules::kAlways,                                          // 7
    rules::kRaw,                                             // 8
    rules::kRaw,                                             // 9
    rules::kRaw,                                             // 10
    rules::kRaw,                                             // 11 input spec
    rules::kRaw,                                             // 12 decimal places
    rules::kSpec,                                            // 13 diL
    rules::kSpec,                                            // 14 diH
    rules::kRaw,                                             // 15
    rules::kAlways,                                          // 16
    rules::kRaw,                                             // 17
    rules::kRaw,                                             // 18
    rules::kRaw,                                             // 19
    rules::kRaw,                                             // 20
    rules::kRaw,                                             // 21
    {Scaling::Raw, Scaling::Raw, Scaling::Always, true},     // 22
    rules::kRaw,                                             // 23
    rules::kRaw,                                             // 24
    rules::kRaw,                                             // 25
}};

// The rule of any code a command may name (a command's code is a number that
// need not be whole). Whole codes beyond the table carry decimal places when
// even from 26 on (26, 28, 30, ...), except that a READ of 86 stores the raw
// value. A fraction between 3 and 5 is scaled like the deviation alarms and
// the hysteresis; any other fraction is never scaled. A written value is held
// at 9999 for a fraction.
[[nodiscard]] inline CodeRule RuleOf(double code) {
  if (!std::isfinite(code) || std::floor(code) != code) {
    return code >= 3 && code <= 5 ? rules::kAlways
                                  : CodeRule{Scaling::Raw, Scaling::Raw, Scaling::Raw, true};
  }
  if (code >= 0 && code <= kLastCode) return kCodeRules[static_cast<std::size_t>(code)];
  if (code >= 26 && std::fmod(code - 26, 2) == 0) {
    return {Scaling::Raw, code == 86 ? Scaling::Raw : Scaling::Always, Scaling::Always, false};
  }
  return rules::kRaw;
}

}  // namespace qz::qz46
