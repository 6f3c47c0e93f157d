#include "link/Channels.h"

namespace qz::devbas {

void StoreChannel(const TraceTarget& trace, const Value& dat, int index, Value value) {
  Trap(trace, {"store channel", index},
       [&] { ArrayOf(dat).store(static_cast<std::size_t>(index), std::move(value)); });
}

Value LoadChannel(const TraceTarget& trace, const Value& dat, int index) {
  Value v;
  Trap(trace, {"read channel", index},
       [&] { v = ArrayOf(dat).load(static_cast<std::size_t>(index)); });
  return v;
}

double Scaled(double raw, std::int32_t divisor) {
  return divisor == 0 ? raw : raw / divisor;
}

bool InputSpecAbove22(const TraceTarget& trace, const Value& dat, int channel) {
  return ComparesGreater(LoadChannel(trace, dat, channel), kLastUnscaledInputSpec);
}

std::int16_t DivisorForDecimalPlaces(const Value& places) {
  double d = -1;
  Trap(Untraced(), "read the decimal places", [&] { d = ToDouble(places); });
  if (d == 1) return 10;
  if (d == 2) return 100;
  if (d == 3) return 1000;
  return 1;
}

}  // namespace qz::devbas
