// What each value of a device's records is worth. A value is `good` while it
// is the instrument's latest: stored in this cycle, or at its last turn of
// the device's parameter rotation with every exchange that would have
// refreshed it answered since. It is `stale` once a cycle meant to refresh
// it failed (the value held over from the cycle that read it, whose time it
// keeps), and `bad` when it was never read or its device is offline.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "host/runner/DeviceRunner.h"
#include "host/runner/Wire.h"

namespace qz::gateway {

using runner::Quality;
using runner::ValueMark;

class ChannelQuality {
 public:
  explicit ChannelQuality(std::size_t channels = 0);

  // Notes the cycle just collected, ended at `nowMs` (ms since 1970).
  void note(const runner::Cycle& cycle, std::int64_t nowMs);
  // The quality of channel `index`; every value but the status channel's is
  // bad on an offline device. Bad beyond the channels known.
  [[nodiscard]] Quality of(std::size_t index, bool offline) const;
  // Each channel's quality as a record carries it, in `marks` (one per
  // channel; its room kept from one cycle to the next).
  void mark(std::vector<ValueMark>& marks, bool offline) const;

 private:
  std::vector<std::int64_t> readMs_;
  std::vector<bool> held_;
  // Per parameter code, the channels a good cycle of it stores: a failed
  // cycle of that code leaves exactly those held over.
  std::map<std::int32_t, std::vector<bool>> stores_;
};

}  // namespace qz::gateway
