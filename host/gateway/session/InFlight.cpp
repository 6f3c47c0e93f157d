#include "host/gateway/session/InFlight.h"

namespace qz::gateway {

void InFlight::handed(int mid, bool data, std::uint64_t receipt, Clock::time_point now) {
  if (held_.emplace(mid, Held{data, receipt, now}).second && data) ++data_;
}

std::optional<std::uint64_t> InFlight::acknowledged(int mid, Clock::time_point now) {
  const auto at = held_.find(mid);
  if (at == held_.end()) return std::nullopt;
  if (at->second.data) --data_;
  acknowledgement_.record(std::chrono::duration<double>(now - at->second.handedOver).count());
  const std::uint64_t receipt = at->second.receipt;
  held_.erase(at);
  return receipt;
}

}  // namespace qz::gateway
