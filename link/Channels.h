// Channel access shared by both acquisition cycles: stores and reads of the
// host's channel array that cost only their own value when the array
// refuses them, the scaling divisor and the instrument's own tests.
#pragma once

#include <cstdint>

#include "frame/DevObj.h"
#include "frame/Trace.h"
#include "link/Scaling.h"

namespace qz::devbas {

// Stores a channel value; a store the host's array refuses (too short, not an
// array) is skipped and reported to the device's trace.
void StoreChannel(const TraceTarget& trace, const Value& dat, int index, Value value);
// A channel's value, or Empty when the array cannot give it (reported).
[[nodiscard]] Value LoadChannel(const TraceTarget& trace, const Value& dat, int index);
// raw / divisor; a divisor of 0 (before run start sets one) divides by 1.
[[nodiscard]] double Scaled(double raw, std::int32_t divisor);
// The input spec held in that channel compares greater than 22 (an empty
// channel does not): values are then scaled by the decimal places.
[[nodiscard]] bool InputSpecAbove22(const TraceTarget& trace, const Value& dat, int channel);
// The divisor named by a decimal-point setting: 1 -> 10, 2 -> 100,
// 3 -> 1000, anything else (or no number) 1.
[[nodiscard]] std::int16_t DivisorForDecimalPlaces(const Value& places);

}  // namespace qz::devbas
