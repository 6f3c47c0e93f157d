#include "host/gateway/formats/json/JsonFormat.h"

#include <nlohmann/json.hpp>

#include "host/runner/Wire.h"

namespace qz::gateway {

void JsonFormat::record(const RecordView& r) {
  const nlohmann::json record =
      runner::RecordJson({r.device.name, r.channels, r.cycle, r.timeMs, r.seq, r.marks});
  out_.record(topics_.data(r.device.name), runner::DumpJson(record), r.device.name, r.seq);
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
