#include "host/gateway/formats/json/JsonFormat.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "host/runner/Wire.h"

namespace qz::gateway {

void JsonFormat::channels(const DeviceSpec& device, const std::vector<runner::Channel>& channels) {
  auto layout = std::make_shared<const runner::RecordLayout>(runner::RecordLayoutOf(channels));
  const std::unique_lock lock(mutex_);
  layouts_[device.name] = std::move(layout);
}

void JsonFormat::record(const RecordView& r) {
  std::shared_ptr<const runner::RecordLayout> layout;
  {
    const std::shared_lock lock(mutex_);
    if (const auto found = layouts_.find(r.device.name); found != layouts_.end()) {
      layout = found->second;
    }
  }
  // A record whose channels are not those last announced (none announced,
  // as for a record handed over from elsewhere) gets a layout of its own.
  if (!layout || layout->keys.size() != r.channels.size()) {
    layout = std::make_shared<const runner::RecordLayout>(runner::RecordLayoutOf(r.channels));
  }
  out_.record(
      topics_.data(r.device.name),
      runner::RecordText({r.device.name, r.channels, r.cycle, r.timeMs, r.seq, r.marks}, *layout),
      r.device.name, r.seq);
}

void JsonFormat::state(const DeviceSpec& device, DeviceState state, const std::string& cause) {
  out_.state(topics_.state(device.name),
             state == DeviceState::Online ? OnlineMessage() : OfflineMessage(cause));
}

void JsonFormat::stats(const DeviceSpec& device, const DeviceStatistics& s) {
  // The link's statistics as `qzhost run --format jsonl` carries them, with
  // what the gateway adds: the device's state and cycles, the last success
  // and the number of exchanges timed.
  nlohmann::json j = s.link != nullptr ? runner::StatsJson(*s.link) : nlohmann::json::object();
  j["state"] = std::string(StateName(s.state));
  j["cycles"] = s.cycles;
  j["failed_cycles"] = s.failedCycles;
  j["probes"] = s.probes;
  if (s.link != nullptr) {
    j["last_success_ms"] =
        s.lastSuccessMs < 0 ? nlohmann::json(nullptr) : nlohmann::json(s.lastSuccessMs);
    j["latency_us"]["count"] = s.link->latency.count();
  }
  out_.transient(topics_.stats(device.name), j.dump());
}

}  // namespace qz::gateway
