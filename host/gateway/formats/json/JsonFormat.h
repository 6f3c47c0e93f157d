// Our own JSON topics: the format every plant has unless it chooses others.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "host/gateway/Outbox.h"
#include "host/gateway/config/Topics.h"
#include "host/gateway/poll/Publisher.h"

namespace qz::gateway {

// The gateway's own JSON: records on `<prefix>/<device>/data`, the retained
// state and the statistics.
class JsonFormat final : public Publisher {
 public:
  JsonFormat(std::string_view prefix, Outbox& out) : topics_(prefix), out_(out) {}
  void channels(const DeviceSpec& device, const std::vector<runner::Channel>& channels) override;
  void record(const RecordView& record) override;
  void state(const DeviceSpec& device, DeviceState state, const std::string& cause) override;
  void stats(const DeviceSpec& device, const DeviceStatistics& stats) override;

 private:
  Topics topics_;
  Outbox& out_;
  // Per device, what the text of its records needs once (its channels by
  // name, each name as JSON), made when its channel map is known; the line
  // threads read it under a shared lock.
  std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const runner::RecordLayout>, std::less<>> layouts_;
};

}  // namespace qz::gateway
