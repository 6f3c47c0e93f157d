// The channels a device publishes, the same set in every output (our JSON
// records, Sparkplug B, Home Assistant, /metrics, the window): those of its
// driver's map that carry something for its configuration (a QZ34M polling
// one loop has no channels of loops 2 to 6), narrowed to the plant's choice
// when it made one, named by the plant's tags where it gave them (the
// driver's own text then stays as the description), each with its unit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/runner/DeviceRunner.h"

namespace qz::gateway {

struct DeviceSpec;

// The driver's channel map for a configuration, as the driver itself
// writes it (from its device object on a simulated line).
[[nodiscard]] std::vector<runner::Channel> ChannelMapOf(const runner::DeviceConfig& config);

// Of `map`, the driver's channel map of `device`, the channels it
// publishes, in the map's order, each with its index in the map.
[[nodiscard]] std::vector<runner::Channel> PublishedChannels(
    const DeviceSpec& device, const std::vector<runner::Channel>& map);

// Why the device's channel choice and tags cannot be taken (empty when
// they can): a chosen name or a tagged one that is not among its channels
// in use, a tag that is not a plain name or names two channels.
[[nodiscard]] std::vector<std::string> ChannelChoiceProblems(const DeviceSpec& device);

// A tag as the plant's tools take it: 1 to 64 of A-Z a-z 0-9 _ . -,
// starting with a letter or _.
[[nodiscard]] bool PlainTag(std::string_view tag);

}  // namespace qz::gateway
