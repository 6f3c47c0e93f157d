/*
 * Sorts exchange durations into fixed buckets and keeps one link's running totals.
 * LinkStats::record counts a try and hands its duration to the histogram, whose quantile later
 * walks the buckets from the shortest up. Nothing here locks, so recording and reading need one
 * thread or a lock outside.
 */
#include "frame/Stats.h"

#include <bit>

namespace qz {

// The three bits below the top bit pick one of eight buckets within a power of two: 100 has top 6
// and sub 4, giving bucket (4 << 3) + 4 = 36, which LowOf turns back into 96.
std::size_t LatencyHistogram::BucketOf(std::uint64_t us) {
  constexpr std::uint64_t kExact = 2U << kSubBits;  // 16: one bucket per value below
  if (us < kExact) return static_cast<std::size_t>(us);
  const int top = static_cast<int>(std::bit_width(us)) - 1;  // 4 and up
  const auto sub = static_cast<std::size_t>((us >> static_cast<unsigned>(top - kSubBits)) &
                                            ((1U << kSubBits) - 1U));
  const auto bucket = (static_cast<std::size_t>(top - kSubBits + 1) << kSubBits) + sub;
  return bucket < kBuckets ? bucket : kBuckets - 1;
}

std::int64_t LatencyHistogram::LowOf(std::size_t bucket) {
  constexpr std::size_t kExact = 2U << kSubBits;
  if (bucket < kExact) return static_cast<std::int64_t>(bucket);
  const std::size_t top = (bucket >> kSubBits) + kSubBits - 1;
  const std::size_t sub = bucket & ((1U << kSubBits) - 1U);
  return static_cast<std::int64_t>(((std::uint64_t{1} << kSubBits) + sub) << (top - kSubBits));
}

void LatencyHistogram::record(std::int64_t us) {
  if (us < 0) us = 0;
  std::uint32_t& b = buckets_[BucketOf(static_cast<std::uint64_t>(us))];
  if (b != UINT32_MAX) ++b;
  if (count_ == 0 || us < min_) min_ = us;
  if (us > max_) max_ = us;
  ++count_;
}

std::int64_t LatencyHistogram::quantile(double q) const {
  if (count_ == 0) return 0;
  if (!(q > 0)) return min();
  if (q >= 1) return max_;
  std::uint64_t total = 0;
  // Summed from the buckets, not taken from count_, because a full bucket stops counting while
  // count_ goes on.
  for (std::uint32_t b : buckets_) total += b;
  const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total));
  std::uint64_t seen = 0;
  for (std::size_t k = 0; k < kBuckets; ++k) {
    seen += buckets_[k];
    if (seen > rank) {
      const std::int64_t low = LowOf(k);
      const std::int64_t high = k + 1 < kBuckets ? LowOf(k + 1) - 1 : max_;
      const std::int64_t mid = low + (high - low) / 2;
      return mid < min_ ? min_ : (mid > max_ ? max_ : mid);
    }
  }
  return max_;
}

std::int64_t LinkStats::lastSuccessWallMs(const Clock& clock) const {
  if (lastSuccessUs < 0) return -1;
  // The success's monotonic age is taken off the present wall time, so both readings must come
  // from the clock that timed the exchange.
  return clock.wallMs() - (clock.monotonicUs() - lastSuccessUs) / 1000;
}

void LinkStats::record(ExchangeOutcome outcome, bool retry, std::int64_t startUs,
                       std::int64_t durationUs) {
  ++exchanges;
  if (retry) ++retries;
  latency.record(durationUs);
  if (outcome == ExchangeOutcome::Ok) {
    ++successes;
    consecutiveFailures = 0;
    lastSuccessUs = startUs + durationUs;
  } else {
    ++failures[OutcomeIndex(outcome)];
    ++consecutiveFailures;
  }
}

}  // namespace qz
