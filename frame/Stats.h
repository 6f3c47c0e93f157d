// Communication statistics of one device, kept by its link whether or not a
// trace is attached: counts by outcome, retries, the current run of failures,
// the last success and the latency distribution, in fixed-size storage (no
// allocation per exchange).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "frame/Trace.h"

namespace qz {

// Exchange durations in microseconds in logarithmic buckets: exact below 16,
// then 8 buckets per power of two (a bucket is at most 1/8 of its values
// wide), up to about 2^40 µs. Quantiles are read to the bucket's middle,
// held within the exact minimum and maximum.
class LatencyHistogram {
 public:
  void record(std::int64_t us);
  [[nodiscard]] std::uint64_t count() const { return count_; }
  [[nodiscard]] std::int64_t min() const { return count_ == 0 ? 0 : min_; }
  [[nodiscard]] std::int64_t max() const { return max_; }
  // The value below which a share `q` (0..1) of the recorded durations lie.
  [[nodiscard]] std::int64_t quantile(double q) const;

 private:
  static constexpr int kSubBits = 3;
  static constexpr std::size_t kBuckets = (41 - kSubBits) << kSubBits;
  [[nodiscard]] static std::size_t BucketOf(std::uint64_t us);
  [[nodiscard]] static std::int64_t LowOf(std::size_t bucket);

  std::array<std::uint32_t, kBuckets> buckets_{};
  std::uint64_t count_ = 0;
  std::int64_t min_ = 0;
  std::int64_t max_ = 0;
};

// The points of the latency distribution that every statistics output
// shows, in order, by the name of their key or column: the trace file's
// statistics line, the JSON record (`qzhost run --format jsonl`, the
// gateway's stats) and the run summary all of them, the live statistics
// line the quantiles between the extremes (p50, p95). `q` is the share for
// LatencyHistogram::quantile: 0 gives the minimum, 1 the maximum.
struct LatencyPoint {
  std::string_view name;
  double q;

  [[nodiscard]] constexpr bool extreme() const { return q <= 0 || q >= 1; }
};
inline constexpr std::array<LatencyPoint, 4> kLatencyPoints{
    {{"min", 0.0}, {"p50", 0.5}, {"p95", 0.95}, {"max", 1.0}}};

struct LinkStats {
  std::uint64_t exchanges = 0;  // every try on the wire
  std::uint64_t successes = 0;
  // Failures by outcome (the entry of ExchangeOutcome::Ok stays 0).
  std::array<std::uint64_t, kOutcomes.size()> failures{};
  std::uint64_t retries = 0;  // tries after the first of one request
  std::uint64_t consecutiveFailures = 0;
  std::int64_t lastSuccessUs = -1;  // monotonic time of the last success; -1 for none
  LatencyHistogram latency;

  [[nodiscard]] std::uint64_t failed() const { return exchanges - successes; }
  [[nodiscard]] std::uint64_t failuresOf(ExchangeOutcome o) const {
    return failures[OutcomeIndex(o)];
  }
  // Wall-clock time (ms) of the last success as seen from `clock` now; -1 for none.
  [[nodiscard]] std::int64_t lastSuccessWallMs(const Clock& clock) const;

  void record(ExchangeOutcome outcome, bool retry, std::int64_t startUs, std::int64_t durationUs);
};

}  // namespace qz
