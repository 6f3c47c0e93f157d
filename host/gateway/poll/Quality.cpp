#include "host/gateway/poll/Quality.h"

namespace qz::gateway {

namespace {

// Channel 0 of every driver: the outcome of the cycle itself, always fresh.
constexpr std::size_t kStatusChannel = 0;

}  // namespace

ChannelQuality::ChannelQuality(std::size_t channels) : readMs_(channels, 0), held_(channels) {}

void ChannelQuality::note(const runner::Cycle& cycle, std::int64_t nowMs) {
  const std::size_t n = std::min(readMs_.size(), cycle.refreshed.size());
  const bool good = cycle.status == 0;
  if (good) {
    std::vector<bool>& stores = stores_[cycle.code];
    stores.assign(readMs_.size(), false);
    for (std::size_t i = 0; i < n; ++i) stores[i] = cycle.refreshed[i] == cycle.number;
  }
  const auto learned = stores_.find(cycle.code);
  for (std::size_t i = 0; i < n; ++i) {
    if (cycle.refreshed[i] == cycle.number) {
      readMs_[i] = nowMs;
      held_[i] = false;
    } else if (!good && readMs_[i] != 0) {
      // A failed cycle holds over what it would have refreshed: what a good
      // cycle of its parameter stores, or, not yet known, every value.
      const bool meant = learned == stores_.end() || learned->second[i];
      if (meant) held_[i] = true;
    }
  }
}

Quality ChannelQuality::of(std::size_t index, bool offline) const {
  if (index >= readMs_.size() || readMs_[index] == 0) return Quality::Bad;
  if (index == kStatusChannel) return Quality::Good;
  if (offline) return Quality::Bad;
  return held_[index] ? Quality::Stale : Quality::Good;
}

void ChannelQuality::mark(std::vector<ValueMark>& marks, bool offline) const {
  marks.resize(readMs_.size());
  for (std::size_t i = 0; i < readMs_.size(); ++i) marks[i] = {of(i, offline), readMs_[i]};
}

}  // namespace qz::gateway
