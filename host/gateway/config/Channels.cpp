#include "host/gateway/config/Channels.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "frame/Format.h"
#include "host/gateway/config/Config.h"
#include "host/kinds/Kinds.h"

namespace qz::gateway {

namespace {

// The driver's name a choice or a tag's key names: the driver's text itself,
// or a tag the plant gave it.
const runner::Channel* Find(const std::vector<runner::Channel>& inUse, const DeviceSpec& device,
                            std::string_view name) {
  for (const runner::Channel& c : inUse) {
    if (c.name == name) return &c;
  }
  for (const auto& [driverName, tag] : device.tags) {
    if (tag != name) continue;
    for (const runner::Channel& c : inUse) {
      if (c.name == driverName) return &c;
    }
  }
  return nullptr;
}

std::vector<runner::Channel> InUse(const DeviceSpec& device,
                                   const std::vector<runner::Channel>& map) {
  std::vector<runner::Channel> out;
  for (const runner::Channel& c : map) {
    if (kinds::ChannelInUse(device.config.kind, device.config.loops, c.index)) out.push_back(c);
  }
  return out;
}

}  // namespace

std::vector<runner::Channel> ChannelMapOf(const runner::DeviceConfig& config) {
  auto line = kinds::SimulatedLine(config.kind, config.address, config.loops, 1);
  line->record = false;
  runner::DeviceRunner runner(config.kind, line);
  runner.configure(config);
  return runner.channels();
}

bool PlainTag(std::string_view tag) {
  if (tag.empty() || tag.size() > 64) return false;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!letter(tag.front()) && tag.front() != '_') return false;
  return std::all_of(tag.begin(), tag.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
  });
}

std::vector<runner::Channel> PublishedChannels(const DeviceSpec& device,
                                               const std::vector<runner::Channel>& map) {
  const std::vector<runner::Channel> inUse = InUse(device, map);
  std::vector<runner::Channel> out;
  for (const runner::Channel& c : inUse) {
    if (!device.channels.empty()) {
      const bool chosen =
          std::any_of(device.channels.begin(), device.channels.end(),
                      [&](const std::string& name) { return Find(inUse, device, name) == &c; });
      if (!chosen) continue;
    }
    runner::Channel published = c;
    for (const auto& [driverName, tag] : device.tags) {
      if (driverName == c.name) {
        published.description = c.name;
        published.name = tag;
      }
    }
    switch (c.quantity) {
      case kinds::Quantity::Temperature:
        published.unit = device.temperatureUnit;
        break;
      case kinds::Quantity::Percent:
        published.unit = "%";
        break;
      default:
        break;
    }
    out.push_back(std::move(published));
  }
  return out;
}

std::vector<std::string> ChannelChoiceProblems(const DeviceSpec& device) {
  std::vector<std::string> problems;
  if (device.channels.empty() && device.tags.empty()) return problems;
  const std::vector<runner::Channel> inUse = InUse(device, ChannelMapOf(device.config));
  std::vector<std::string> names;
  for (const runner::Channel& c : inUse) names.push_back(c.name);
  std::vector<std::string_view> known(names.begin(), names.end());
  const std::string kind(kinds::KindOf(device.config.kind).label);
  const auto unknown = [&](std::string_view what, const std::string& name) {
    std::string text = fmt::format("{} '{}' is not a channel of this {}", what, name, kind);
    if (device.config.kind == kinds::DeviceKind::Qz34m) {
      text += fmt::format(" polling {} loop{}", device.config.loops,
                          device.config.loops == 1 ? "" : "s");
    }
    if (const auto nearest = NearestName(name, known)) {
      text += fmt::format("; did you mean '{}'?", *nearest);
    }
    return text;
  };
  std::set<std::string> tags;
  for (const auto& [driverName, tag] : device.tags) {
    if (std::find(names.begin(), names.end(), driverName) == names.end()) {
      problems.push_back(unknown("'tags': the key", driverName));
    }
    if (!PlainTag(tag)) {
      problems.push_back(fmt::format(
          "'tags': '{}' for '{}' is not a plain tag (1 to 64 of A-Z a-z 0-9 _ . -, starting with "
          "a letter or _)",
          tag, driverName));
    } else if (!tags.insert(tag).second) {
      problems.push_back(fmt::format("'tags': '{}' names two channels", tag));
    } else if (std::find(names.begin(), names.end(), tag) != names.end() && tag != driverName) {
      problems.push_back(fmt::format("'tags': '{}' is another channel's own name", tag));
    }
  }
  std::set<std::string> chosen;
  for (const std::string& name : device.channels) {
    if (Find(inUse, device, name) == nullptr) problems.push_back(unknown("'channels':", name));
    if (!chosen.insert(name).second) {
      problems.push_back(fmt::format("'channels': '{}' is chosen twice", name));
    }
  }
  return problems;
}

}  // namespace qz::gateway
