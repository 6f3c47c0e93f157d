#include "host/gateway/poll/Publisher.h"

#include <chrono>

#include "host/runner/Render.h"

namespace qz::gateway {

void JsonFormat::record(const RecordView& r) {
  if (r.json != nullptr) {
    out_.record(topics_.data(r.device.name), *r.json, r.device.name, r.seq);
    return;
  }
  nlohmann::json record = runner::CycleJson(r.device.name, r.channels, r.cycle);
  record["seq"] = r.seq;
  if (r.quality != nullptr) r.quality->annotate(record, r.channels, r.offline);
  out_.record(topics_.data(r.device.name), record.dump(), r.device.name, r.seq);
}

void JsonFormat::state(const DeviceSpec& device, DeviceState state, const std::string& cause) {
  out_.state(topics_.state(device.name),
             state == DeviceState::Online ? OnlineMessage() : OfflineMessage(cause));
}

void JsonFormat::stats(const DeviceSpec& device, const nlohmann::json& stats) {
  out_.transient(topics_.stats(device.name), stats.dump());
}

std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qz::gateway
