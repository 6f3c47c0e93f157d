#include "host/gateway/Histogram.h"

#include <algorithm>

namespace qz::gateway {

void DurationHistogram::record(double seconds) {
  const auto* bound = std::lower_bound(kDurationBoundsS.begin(), kDurationBoundsS.end(), seconds);
  ++buckets_[static_cast<std::size_t>(bound - kDurationBoundsS.begin())];
  ++count_;
  sum_ += seconds;
}

}  // namespace qz::gateway
