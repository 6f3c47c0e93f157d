// What the line threads tell the formats the gateway publishes in: a
// device's channel map once its line is open, every record, every change of
// state and the statistics. Each format (our JSON topics, Sparkplug B, Home
// Assistant discovery) is a Publisher of its own; the gateway hands every
// call to those chosen (PublisherSet).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/Stats.h"
#include "host/gateway/Outbox.h"
#include "host/gateway/State.h"
#include "host/gateway/config/Config.h"
#include "host/gateway/config/Topics.h"
#include "host/gateway/poll/Quality.h"
#include "host/runner/DeviceRunner.h"

namespace qz::gateway {

struct CommandAnswer;

// One cycle of a device as a format sees it: typed, each format renders it
// at its own edge.
struct RecordView {
  const DeviceSpec& device;
  const std::vector<runner::Channel>& channels;
  const runner::Cycle& cycle;
  std::int64_t timeMs = 0;  // when it was taken, ms since the Unix epoch
  // A record taken earlier and sent only now (the broker was away): the
  // formats that can say so mark it historical and leave the device's
  // current values alone.
  bool historical = false;
  // Its place in the device's sequence, and what is known of each value's
  // freshness (one mark per channel; none: every value read in this cycle).
  std::uint64_t seq = 0;
  std::span<const ValueMark> marks = {};
};

// A device's statistics after a cycle, as the line thread keeps them.
struct DeviceStatistics {
  const LinkStats* link = nullptr;  // its exchanges; none before its line first opened
  DeviceState state = DeviceState::Unknown;
  std::uint64_t cycles = 0;
  std::uint64_t failedCycles = 0;
  std::uint64_t probes = 0;         // cycles that probed it while offline
  std::int64_t lastSuccessMs = -1;  // wall clock of its last good exchange; -1: none
};

class Publisher {
 public:
  Publisher() = default;
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  virtual ~Publisher() = default;

  // The device's channel map, known once its line is open; before its
  // first record. Called again whenever the line is opened again.
  virtual void channels(const DeviceSpec& /*device*/,
                        const std::vector<runner::Channel>& /*channels*/) {}
  virtual void record(const RecordView& record) = 0;
  // The device's new state; `cause` says why it is offline.
  virtual void state(const DeviceSpec& device, DeviceState state, const std::string& cause) = 0;
  // The device's statistics, now and then.
  virtual void stats(const DeviceSpec& /*device*/, const DeviceStatistics& /*stats*/) {}
  // The answer of a command that came by our JSON command topic and
  // reached the device's line, for the formats that show the last command
  // of a device whichever road it came by.
  virtual void answered(const DeviceSpec& /*device*/, const CommandAnswer& /*answer*/) {}
};

// Every call handed to each of the formats chosen, in order.
class PublisherSet final : public Publisher {
 public:
  void add(Publisher& p) { to_.push_back(&p); }
  void channels(const DeviceSpec& device, const std::vector<runner::Channel>& channels) override {
    for (Publisher* p : to_) p->channels(device, channels);
  }
  void record(const RecordView& record) override {
    for (Publisher* p : to_) p->record(record);
  }
  void state(const DeviceSpec& device, DeviceState state, const std::string& cause) override {
    for (Publisher* p : to_) p->state(device, state, cause);
  }
  void stats(const DeviceSpec& device, const DeviceStatistics& stats) override {
    for (Publisher* p : to_) p->stats(device, stats);
  }
  void answered(const DeviceSpec& device, const CommandAnswer& answer) override {
    for (Publisher* p : to_) p->answered(device, answer);
  }

 private:
  std::vector<Publisher*> to_;
};

// Milliseconds since the Unix epoch, now.
[[nodiscard]] std::int64_t WallMs();

}  // namespace qz::gateway
