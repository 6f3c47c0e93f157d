// Durations counted as a monitoring system scrapes them: exchanges on a
// line, acknowledgements from the broker.
#pragma once

#include <array>
#include <cstdint>

namespace qz::gateway {

// A histogram with fixed upper bounds in seconds, as a monitoring system
// scrapes it: counts per bucket (the last one above every bound), their sum
// and count. The bounds cover a serial exchange at any baud rate (a few ms)
// up to a reply timeout and a modem's dialling.
inline constexpr std::array<double, 14> kDurationBoundsS{
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

class DurationHistogram {
 public:
  void record(double seconds);
  // Per bucket, not cumulated; the last entry counts what lies above every bound.
  [[nodiscard]] const std::array<std::uint64_t, kDurationBoundsS.size() + 1>& buckets() const {
    return buckets_;
  }
  [[nodiscard]] std::uint64_t count() const { return count_; }
  [[nodiscard]] double sum() const { return sum_; }

 private:
  std::array<std::uint64_t, kDurationBoundsS.size() + 1> buckets_{};
  std::uint64_t count_ = 0;
  double sum_ = 0;
};

}  // namespace qz::gateway
