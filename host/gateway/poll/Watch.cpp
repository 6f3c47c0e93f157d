#include "host/gateway/poll/Watch.h"

#include <algorithm>

#include "host/kinds/Kinds.h"

namespace qz::gateway {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The exchanges per second of a line are averaged over about this long.
constexpr auto kRateWindow = std::chrono::seconds(10);

}  // namespace

// A device's exchanges, handed to its watch.
class LineWatch::Sink final : public TraceSink {
 public:
  Sink(LineWatch& watch, std::size_t device) : watch_(watch), device_(device) {}
  void exchange(const ExchangeEvent& event) override { watch_.exchanged(device_, event); }
  void stepFailed(const StepEvent& /*event*/) override {}

 private:
  LineWatch& watch_;
  std::size_t device_;
};

LineWatch::LineWatch(const LineSpec& spec) {
  line_.name = spec.name;
  line_.kind = spec.kind;
  line_.path = spec.path;
  line_.fault = "not opened yet";
  for (std::size_t i = 0; i < spec.devices.size(); ++i) {
    const DeviceSpec& d = spec.devices[i];
    DeviceView v;
    v.name = d.name;
    v.kind = d.config.kind;
    v.address = d.config.address;
    v.loops = static_cast<std::int32_t>(kinds::AddressSpan(d.config.kind, d.config.loops));
    v.intervalMs = d.intervalMs;
    line_.devices.push_back(std::move(v));
    sinks_.push_back(std::make_unique<Sink>(*this, i));
    rings_.emplace_back();
    rings_.back().reserve(kExchangesKept);
    ringNext_.push_back(0);
  }
}

LineWatch::~LineWatch() = default;

void LineWatch::opened() {
  const std::lock_guard lock(mutex_);
  line_.open = true;
  line_.fault.clear();
  if (line_.opens++ > 0) ++line_.reconnects;
}

void LineWatch::closed(const std::string& cause) {
  const std::lock_guard lock(mutex_);
  line_.open = false;
  line_.fault = cause;
}

void LineWatch::channels(std::size_t device, const std::vector<runner::Channel>& channels) {
  const std::lock_guard lock(mutex_);
  line_.devices.at(device).channels = channels;
}

void LineWatch::state(std::size_t device, DeviceState state, const std::string& cause) {
  const std::lock_guard lock(mutex_);
  DeviceView& d = line_.devices.at(device);
  d.state = state;
  d.cause = cause;
}

void LineWatch::cycled(std::size_t device, const LinkStats* link, const RecordView* record,
                       bool good, SteadyClock::duration took) {
  const std::int64_t now = SystemClock().wallMs();
  const std::lock_guard lock(mutex_);
  DeviceView& d = line_.devices.at(device);
  if (link != nullptr) {
    d.link = *link;
    d.hasLink = true;
  }
  if (record != nullptr) {
    // Assigned in place: the vectors keep their room from one cycle to the
    // next.
    RecordKept& kept = d.record ? *d.record : d.record.emplace();
    kept.seq = record->seq;
    kept.timeMs = record->timeMs;
    kept.cycle = record->cycle;
    kept.marks.assign(record->marks.begin(), record->marks.end());
  }
  ++d.cycles;
  if (good) {
    d.lastGoodMs = now;
  } else {
    ++d.failedCycles;
  }
  d.lastCycleS = std::chrono::duration<double>(took).count();
}

TraceSink& LineWatch::trace(std::size_t device) {
  return *sinks_.at(device);
}

void LineWatch::exchanged(std::size_t device, const ExchangeEvent& event) {
  const auto now = SteadyClock::now();
  const std::lock_guard lock(mutex_);
  DeviceView& d = line_.devices.at(device);
  d.latency.record(static_cast<double>(event.durationUs) / 1e6);
  std::vector<ExchangeView>& ring = rings_[device];
  std::size_t& next = ringNext_[device];
  if (ring.size() < kExchangesKept) ring.emplace_back();
  // Overwritten in place: once the ring is full, keeping an exchange
  // allocates nothing (an error text only when it outgrows the last one).
  ExchangeView& e = ring[next];
  next = (next + 1) % kExchangesKept;
  e.timeMs = event.timeMs;
  e.tryNumber = event.tryNumber;
  e.tx.assign(event.request);
  e.rx.assign(event.reply);
  e.outcome = event.outcome;
  e.hostResult = event.hostResult;
  e.error.assign(event.error);
  e.claimedAddress = event.claimedAddress;
  e.durationUs = event.durationUs;
  ++exchanges_;
  if (samples_.empty() || now - samples_.back().first >= std::chrono::seconds(1)) {
    samples_.emplace_back(now, exchanges_);
    while (samples_.size() > 1 && now - samples_.front().first > kRateWindow) samples_.pop_front();
  }
}

LineView LineWatch::view(ViewDepth depth) const {
  const auto now = SteadyClock::now();
  const std::lock_guard lock(mutex_);
  LineView copy;
  copy.name = line_.name;
  copy.kind = line_.kind;
  copy.path = line_.path;
  copy.open = line_.open;
  copy.fault = line_.fault;
  copy.opens = line_.opens;
  copy.reconnects = line_.reconnects;
  if (!samples_.empty()) {
    const double span = std::chrono::duration<double>(now - samples_.front().first).count();
    if (span >= 0.5) {
      copy.exchangesPerSecond = static_cast<double>(exchanges_ - samples_.front().second) / span;
    }
  }
  copy.devices.reserve(line_.devices.size());
  for (std::size_t i = 0; i < line_.devices.size(); ++i) {
    const DeviceView& d = line_.devices[i];
    DeviceView& c = copy.devices.emplace_back();
    if (depth == ViewDepth::Exchanges) {
      // Oldest first: from the slot the next one overwrites, round.
      const std::vector<ExchangeView>& ring = rings_[i];
      const std::size_t start = ring.size() < kExchangesKept ? 0 : ringNext_[i];
      c.exchanges.reserve(ring.size());
      for (std::size_t k = 0; k < ring.size(); ++k) {
        c.exchanges.push_back(ring[(start + k) % ring.size()]);
      }
    }
    c.name = d.name;
    c.kind = d.kind;
    c.address = d.address;
    c.loops = d.loops;
    c.intervalMs = d.intervalMs;
    if (depth != ViewDepth::Counters) {
      c.channels = d.channels;
      c.record = d.record;
      c.cause = d.cause;
    }
    c.state = d.state;
    c.hasLink = d.hasLink;
    if (depth == ViewDepth::Counters) {
      // The counts without the link's own latency distribution (a kilobyte
      // and more per device, read by the JSON's quantiles only).
      c.link.exchanges = d.link.exchanges;
      c.link.successes = d.link.successes;
      c.link.failures = d.link.failures;
      c.link.retries = d.link.retries;
      c.link.consecutiveFailures = d.link.consecutiveFailures;
      c.link.lastSuccessUs = d.link.lastSuccessUs;
    } else {
      c.link = d.link;
    }
    c.latency = d.latency;
    c.cycles = d.cycles;
    c.failedCycles = d.failedCycles;
    c.lastCycleS = d.lastCycleS;
    c.lastGoodMs = d.lastGoodMs;
  }
  return copy;
}

}  // namespace qz::gateway
