// The gateway's metrics in the Prometheus text exposition format (version
// 0.0.4): every family once, with its HELP and TYPE, counters ending in
// _total, durations in seconds, times as seconds since 1970.
#pragma once

#include <string>

#include "host/gateway/window/Http.h"

namespace qz::gateway {

[[nodiscard]] std::string MetricsText(const PlantView& plant);

// A label value escaped as the format asks: backslash, double quote and
// line feed.
[[nodiscard]] std::string LabelValue(std::string_view value);

}  // namespace qz::gateway
