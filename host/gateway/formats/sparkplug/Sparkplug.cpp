#include "host/gateway/formats/sparkplug/Sparkplug.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "host/gateway/poll/Command.h"
#include "host/gateway/poll/LineWorker.h"
#include "host/kinds/Kinds.h"
#include "host/runner/Wire.h"

#ifndef QZ_GATEWAY_VERSION
#define QZ_GATEWAY_VERSION "0"
#endif

namespace qz::gateway {

namespace {

using sparkplug::DataType;
using sparkplug::MetricValue;

// The node's own metrics. bdSeq has no alias: NDEATH names it, and a host
// reads it there before any alias is known.
constexpr std::string_view kBdSeq = "bdSeq";
constexpr std::string_view kRebirth = "Node Control/Rebirth";
constexpr std::string_view kSoftware = "Node Info/Software";
constexpr std::string_view kLastRefusal = "Node Info/Last Refusal";
constexpr std::uint64_t kRebirthAlias = 1;
constexpr std::uint64_t kSoftwareAlias = 2;
constexpr std::uint64_t kLastRefusalAlias = 3;
// A device's aliases: a block of its own after the node's, in the order of
// the configuration, so that they stay the same from birth to birth.
constexpr std::uint64_t kAliasBlock = 1024;

constexpr std::size_t kMaxCommandText = 256;

// The metrics every device has after its channels.
enum Extra : std::size_t {
  kCycle,
  kStatus,
  kQuality,
  kStatCycles,
  kStatFailedCycles,
  kStatExchanges,
  kStatSuccesses,
  kStatRetries,
  kStatConsecutiveFailures,
  kCommand,
  kCommandResult,
  kCommandError,
  kCommandValues,
  kCommandCount,
  kKind,
  kAddress,
  kLoops,
  kPolicy,
  kInterval,
  kExtras,
};

// A counter of the device's own, and one of its link (none before its line
// first opened).
template <auto Member>
std::optional<std::uint64_t> Own(const DeviceStatistics& s) {
  return s.*Member;
}

template <auto Member>
std::optional<std::uint64_t> Link(const DeviceStatistics& s) {
  if (s.link == nullptr) return std::nullopt;
  return static_cast<std::uint64_t>(s.link->*Member);
}

struct ExtraDef {
  std::string_view name;
  DataType type;
  // Its value in the device's statistics, for those (none: no value yet).
  std::optional<std::uint64_t> (*stat)(const DeviceStatistics&) = nullptr;
};

constexpr std::array<ExtraDef, kExtras> kExtraDefs{{
    {"Record/Cycle", DataType::Int64, {}},
    {"Record/Status", DataType::Int32, {}},
    {"Record/Quality", DataType::String, {}},
    {"Statistics/Cycles", DataType::UInt64, Own<&DeviceStatistics::cycles>},
    {"Statistics/Failed Cycles", DataType::UInt64, Own<&DeviceStatistics::failedCycles>},
    {"Statistics/Exchanges", DataType::UInt64, Link<&LinkStats::exchanges>},
    {"Statistics/Successes", DataType::UInt64, Link<&LinkStats::successes>},
    {"Statistics/Retries", DataType::UInt64, Link<&LinkStats::retries>},
    {"Statistics/Consecutive Failures", DataType::UInt64, Link<&LinkStats::consecutiveFailures>},
    {"Command", DataType::String, {}},
    {"Command/Result", DataType::Int32, {}},
    {"Command/Error", DataType::String, {}},
    {"Command/Values", DataType::String, {}},
    {"Command/Count", DataType::UInt64, {}},
    {"Properties/Kind", DataType::String, {}},
    {"Properties/Address", DataType::Int32, {}},
    {"Properties/Loops", DataType::Int32, {}},
    {"Properties/Command Policy", DataType::String, {}},
    {"Properties/Interval ms", DataType::Int64, {}},
}};

// A channel's value as its metric carries it: an on/off channel (type 1)
// as a Boolean, any other as a Double; a value that is none of these (never
// read yet, a text) as null.
MetricValue ChannelValue(const Value& v, std::int16_t type) {
  if (v.empty()) return {};
  if (const bool* b = v.get<bool>()) return type == 1 ? MetricValue(*b) : MetricValue(*b ? 1. : 0.);
  if (!v.isNumeric()) return {};
  try {
    const double d = ToDouble(v);
    if (!std::isfinite(d)) return {};
    return type == 1 ? MetricValue(d != 0) : MetricValue(d);
  } catch (const HostError&) {
    return {};
  }
}

// Whether `now` is to be reported against what was reported last: any
// change, but for a number within `deadband` of it.
bool Changed(const MetricValue& now, const MetricValue& reported, double deadband) {
  if (now.index() != reported.index()) return true;
  if (const double* d = std::get_if<double>(&now)) {
    const double before = std::get<double>(reported);
    return deadband > 0 ? std::fabs(*d - before) >= deadband : *d != before;
  }
  return now != reported;
}

std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(WallMs());
}

std::int32_t QualityCode(runner::Quality q) {
  switch (q) {
    case runner::Quality::Good:
      return sparkplug::kQualityGood;
    case runner::Quality::Stale:
      return sparkplug::kQualityStale;
    default:
      return sparkplug::kQualityBad;
  }
}

// A write's new value as a DCMD metric carries it: any number.
std::optional<double> WrittenNumber(const MetricValue& v) {
  if (const double* d = std::get_if<double>(&v)) return *d;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*u);
  return std::nullopt;
}

}  // namespace

struct SparkplugNode::Device {
  DeviceSpec spec;
  std::string birthTopic;
  std::string dataTopic;
  std::string deathTopic;
  std::uint64_t aliasBase = 0;
  std::vector<std::string> names;  // of its metrics: channels, then kExtraDefs
  std::vector<std::string> units;  // of its channels' metrics, "" for none (engUnit)
  std::vector<DataType> types;
  std::size_t channels = 0;
  std::vector<std::int16_t> channelTypes;
  std::vector<MetricValue> current;
  std::vector<MetricValue> reported;  // in this session's births and data
  // Of each channel's value: its quality and when it was read (the last
  // record's), and the quality last reported.
  std::vector<runner::ValueMark> marks;
  std::vector<runner::Quality> reportedQuality;
  DeviceState state = DeviceState::Unknown;
  bool hasRecord = false;
  bool born = false;

  MetricValue& extra(Extra e) { return current[channels + e]; }
};

SparkplugNode::SparkplugNode(const GatewayConfig& config, Outbox& out, Log& log)
    : topics_(config.sparkplug),
      watchHost_(!config.sparkplug.primaryHostId.empty()),
      out_(out),
      log_(log) {
  sparkplug::QuietLibrary();
  for (const LineSpec& line : config.lines) {
    for (const DeviceSpec& spec : line.devices) add(spec);
  }
}

void SparkplugNode::add(const DeviceSpec& spec) {
  auto d = std::make_unique<Device>();
  d->spec = spec;
  d->birthTopic = topics_.device("DBIRTH", spec.name);
  d->dataTopic = topics_.device("DDATA", spec.name);
  d->deathTopic = topics_.device("DDEATH", spec.name);
  d->aliasBase = nextAliasBlock_++ * kAliasBlock;
  devices_.push_back(std::move(d));
}

void SparkplugNode::reload(const GatewayConfig& next, const PlantChange& change) {
  const std::lock_guard lock(mutex_);
  const std::int64_t now = WallMs();
  for (const std::string& name : change.removed) {
    Device* d = find(name);
    if (d == nullptr) continue;
    if (live() && d->born) deviceDeath(*d, now);
    std::erase_if(devices_, [d](const std::unique_ptr<Device>& x) { return x.get() == d; });
  }
  for (const LineSpec& line : next.lines) {
    for (const DeviceSpec& spec : line.devices) {
      if (std::find(change.added.begin(), change.added.end(), spec.name) != change.added.end()) {
        add(spec);
      } else if (Device* d = find(spec.name); d != nullptr) {
        d->spec = spec;
      }
    }
  }
}

SparkplugNode::~SparkplugNode() = default;

SparkplugNode::Device* SparkplugNode::find(const std::string& name) {
  for (auto& d : devices_) {
    if (d->spec.name == name) return d.get();
  }
  return nullptr;
}

std::uint64_t SparkplugNode::nextSeq() {
  const std::uint64_t seq = seq_;
  seq_ = (seq_ + 1) % 256;
  return seq;
}

std::string SparkplugNode::nodeDeath() const {
  const MetricValue bdSeq = static_cast<std::int64_t>(bdSeq_);
  return sparkplug::Encode(NowMs(), std::nullopt,
                           {{kBdSeq, std::nullopt, DataType::Int64, true, std::nullopt, &bdSeq}});
}

SparkplugNode::Death SparkplugNode::nextWill() {
  const std::lock_guard lock(mutex_);
  if (bdSeqKeeper_) {
    bdSeq_ = bdSeqKeeper_() % 256;
  } else {
    bdSeq_ = nextBdSeq_;
    nextBdSeq_ = (nextBdSeq_ + 1) % 256;
  }
  return {topics_.node("NDEATH"), nodeDeath()};
}

void SparkplugNode::session(bool up) {
  const std::lock_guard lock(mutex_);
  if (!up) {
    connected_ = false;
    born_ = false;
    for (auto& d : devices_) d->born = false;
    return;
  }
  connected_ = true;
  // With a primary host the births wait for its STATE, which the broker
  // hands us anew (retained) on every connection.
  if (watchHost_) {
    hostOnline_ = false;
    log_.line("sparkplug: connected; births wait for the primary host to be online on " +
              topics_.hostState());
    return;
  }
  birth(WallMs());
}

void SparkplugNode::rebirth(Clock::time_point now) {
  // Requests within kRebirthInterval of the last birth are one request,
  // answered once that interval has passed (by the next record or stats).
  if (now - lastBirth_ < kRebirthInterval) {
    rebirthDue_ = true;
    return;
  }
  rebirthDue_ = false;
  log_.limited("rebirth", "sparkplug: rebirth requested");
  birth(WallMs());
}

void SparkplugNode::rebirthIfDue() {
  if (rebirthDue_ && live()) rebirth(Clock::now());
}

void SparkplugNode::birth(std::int64_t nowMs) {
  lastBirth_ = Clock::now();
  seq_ = 0;
  born_ = true;
  const MetricValue bdSeq = static_cast<std::int64_t>(bdSeq_);
  const MetricValue rebirth = false;
  const MetricValue software = std::string("qzhost " QZ_GATEWAY_VERSION);
  const MetricValue refusal = lastRefusal_;
  const auto t = static_cast<std::uint64_t>(nowMs);
  const std::vector<sparkplug::Metric> metrics{
      {kBdSeq, std::nullopt, DataType::Int64, true, t, &bdSeq},
      {kRebirth, kRebirthAlias, DataType::Boolean, true, t, &rebirth},
      {kSoftware, kSoftwareAlias, DataType::String, true, t, &software},
      {kLastRefusal, kLastRefusalAlias, DataType::String, true, t, &refusal},
  };
  out_.session(topics_.node("NBIRTH"), sparkplug::Encode(t, nextSeq(), metrics), 0);
  for (auto& d : devices_) {
    d->born = false;
    if (!d->names.empty() && d->hasRecord && d->state != DeviceState::Offline) {
      deviceBirth(*d, nowMs);
    }
  }
}

void SparkplugNode::deviceBirth(Device& d, std::int64_t nowMs) {
  const auto t = static_cast<std::uint64_t>(nowMs);
  std::vector<sparkplug::Metric> metrics;
  metrics.reserve(d.names.size());
  for (std::size_t i = 0; i < d.names.size(); ++i) {
    sparkplug::Metric& m = metrics.emplace_back(
        sparkplug::Metric{d.names[i], d.aliasBase + i, d.types[i], true, t, &d.current[i]});
    if (i < d.units.size()) m.engUnit = d.units[i];
    if (i < d.channels) {
      // Each value with its own reading time and quality: a birth after
      // an outage never passes an old value off as read at its time.
      const runner::ValueMark& mark = d.marks[i];
      if (mark.readMs > 0) m.timestampMs = static_cast<std::uint64_t>(mark.readMs);
      m.quality = QualityCode(mark.quality);
      d.reportedQuality[i] = mark.quality;
    }
  }
  out_.session(d.birthTopic, sparkplug::Encode(t, nextSeq(), metrics), 0);
  d.reported = d.current;
  d.born = true;
}

void SparkplugNode::deviceDeath(Device& d, std::int64_t nowMs) {
  out_.session(d.deathTopic, sparkplug::Encode(static_cast<std::uint64_t>(nowMs), nextSeq(), {}),
               0);
  d.born = false;
}

void SparkplugNode::deviceData(Device& d, std::int64_t nowMs, bool withAnswer) {
  const auto t = static_cast<std::uint64_t>(nowMs);
  std::vector<sparkplug::Metric> metrics;
  for (std::size_t i = 0; i < d.names.size(); ++i) {
    const bool channel = i < d.channels;
    const double deadband = channel ? d.spec.deadband : 0;
    // A value whose quality changed goes out with its new quality; the
    // property stays on while the value is not good.
    const bool qualityChanged = channel && d.marks[i].quality != d.reportedQuality[i];
    const bool answer = withAnswer && i >= d.channels + kCommand && i <= d.channels + kCommandCount;
    if (!answer && !qualityChanged && !Changed(d.current[i], d.reported[i], deadband)) continue;
    sparkplug::Metric& m = metrics.emplace_back(
        sparkplug::Metric{{}, d.aliasBase + i, d.types[i], false, t, &d.current[i]});
    if (channel) {
      const runner::ValueMark& mark = d.marks[i];
      if (qualityChanged || mark.quality != runner::Quality::Good) {
        m.quality = QualityCode(mark.quality);
      }
      // A value held over keeps the time it was read.
      if (mark.quality == runner::Quality::Stale && mark.readMs > 0) {
        m.timestampMs = static_cast<std::uint64_t>(mark.readMs);
      }
      d.reportedQuality[i] = mark.quality;
    }
    d.reported[i] = d.current[i];
  }
  if (metrics.empty()) return;
  out_.session(d.dataTopic, sparkplug::Encode(t, nextSeq(), metrics), 0);
}

void SparkplugNode::channels(const DeviceSpec& device,
                             const std::vector<runner::Channel>& channels) {
  const std::lock_guard lock(mutex_);
  Device* d = find(device.name);
  if (d == nullptr) return;
  std::vector<std::string> names;
  std::vector<DataType> types;
  std::vector<std::int16_t> channelTypes;
  std::vector<std::string> units;
  for (const runner::Channel& c : channels) {
    names.push_back(c.name);
    types.push_back(c.type == 1 ? DataType::Boolean : DataType::Double);
    channelTypes.push_back(c.type);
    units.push_back(c.unit);
  }
  for (const ExtraDef& e : kExtraDefs) {
    names.emplace_back(e.name);
    types.push_back(e.type);
  }
  if (names == d->names && units == d->units) return;
  const bool reborn = d->born;
  d->names = std::move(names);
  d->units = std::move(units);
  d->types = std::move(types);
  d->channelTypes = std::move(channelTypes);
  d->channels = channels.size();
  d->current.assign(d->names.size(), MetricValue{});
  d->marks.assign(d->channels, runner::ValueMark{runner::Quality::Bad, 0});
  d->reportedQuality.assign(d->channels, runner::Quality::Bad);
  d->extra(kStatCycles) = d->extra(kStatFailedCycles) = d->extra(kStatExchanges) =
      d->extra(kStatSuccesses) = d->extra(kStatRetries) = d->extra(kStatConsecutiveFailures) =
          std::uint64_t{0};
  d->extra(kCommand) = d->extra(kCommandError) = std::string();
  d->extra(kCommandValues) = std::string("{}");
  d->extra(kCommandCount) = std::uint64_t{0};
  const runner::DeviceConfig& c = d->spec.config;
  d->extra(kKind) = std::string(runner::KindName(c.kind));
  d->extra(kAddress) = std::int64_t{c.address};
  d->extra(kLoops) = kinds::AddressSpan(c.kind, c.loops);
  d->extra(kPolicy) = std::string(PolicyName(d->spec.commands));
  d->extra(kInterval) = std::int64_t{d->spec.intervalMs};
  d->hasRecord = false;
  // A channel map that changed under a live device is announced anew.
  if (reborn && live()) deviceBirth(*d, WallMs());
  // Records kept while its channels were not known can go now.
  if (retry_) retry_();
}

void SparkplugNode::historicalData(Device& d, std::int64_t timeMs, std::int64_t cycle,
                                   std::int32_t status, const std::vector<PastValue>& values) {
  const auto t = static_cast<std::uint64_t>(timeMs);
  const MetricValue cycleValue = cycle;
  const MetricValue statusValue = std::int64_t{status};
  const MetricValue qualityValue = std::string(status == 0 ? "good" : "bad");
  std::vector<sparkplug::Metric> metrics;
  metrics.reserve(values.size() + 3);
  for (const PastValue& v : values) {
    const std::size_t i = v.channel;
    sparkplug::Metric& m = metrics.emplace_back(
        sparkplug::Metric{d.names[i], d.aliasBase + i, d.types[i], true, t, &v.value, true});
    if (v.quality) m.quality = QualityCode(*v.quality);
  }
  for (const auto& [e, v] : {std::pair{kCycle, &cycleValue}, std::pair{kStatus, &statusValue},
                             std::pair{kQuality, &qualityValue}}) {
    const std::size_t i = d.channels + e;
    metrics.push_back({d.names[i], d.aliasBase + i, d.types[i], true, t, v, true});
  }
  out_.session(d.dataTopic, sparkplug::Encode(NowMs(), nextSeq(), metrics), 0);
}

Replayed SparkplugNode::replay(const std::string& device, const std::string& record) {
  const std::lock_guard lock(mutex_);
  if (!live()) return Replayed::NotNow;
  Device* d = find(device);
  if (d == nullptr) {
    if (saidGone_.insert(device).second) {
      log_.line(fmt::format(
          "sparkplug: records kept for '{}', a device this plant no longer has, are left out "
          "(said once)",
          device));
    }
    return Replayed::Dropped;
  }
  if (d->names.empty()) return Replayed::Later;
  const std::optional<runner::ReadRecordFields> r = runner::ReadRecord(record);
  if (!r || r->device != device) {
    log_.limited("unreadable kept record",
                 fmt::format("sparkplug: a record kept for '{}' cannot be read: left out", device));
    return Replayed::Dropped;
  }
  // By name: the record's channels the device still has, in the device's
  // order; what either has that the other has not is left out.
  std::vector<PastValue> values;
  std::vector<bool> used(r->channels.size(), false);
  std::size_t missing = 0;
  for (std::size_t i = 0; i < d->channels; ++i) {
    std::size_t at = 0;
    while (at < r->channels.size() && r->channels[at].name != d->names[i]) ++at;
    if (at == r->channels.size()) {
      ++missing;
      continue;
    }
    used[at] = true;
    const runner::ReadChannel& c = r->channels[at];
    values.push_back({i, ChannelValue(c.value, d->channelTypes[i]), c.mark.quality});
  }
  const auto gone = static_cast<std::size_t>(std::count(used.begin(), used.end(), false));
  if ((missing > 0 || gone > 0) && saidChanged_.insert(device).second) {
    log_.line(fmt::format(
        "sparkplug: records kept for '{}' were taken with other channels than it has now "
        "({} no longer published, {} not in them): sent by name without those (said once)",
        device, gone, missing));
  }
  historicalData(*d, r->timeMs, r->cycle, r->status, values);
  return Replayed::Sent;
}

void SparkplugNode::record(const RecordView& r) {
  const std::lock_guard lock(mutex_);
  rebirthIfDue();
  Device* d = find(r.device.name);
  if (d == nullptr || d->names.empty()) return;
  const runner::Cycle& c = r.cycle;
  const auto channelValue = [&](std::size_t i) {
    return i < c.values.size() ? ChannelValue(c.values[i], d->channelTypes[i]) : MetricValue{};
  };
  const MetricValue cycle = std::int64_t{c.number};
  const MetricValue status = std::int64_t{c.status};
  const MetricValue quality = std::string(c.status == 0 ? "good" : "bad");
  if (r.historical) {
    // Sent as it was; the device's current values stay.
    if (!live()) return;
    std::vector<PastValue> values;
    values.reserve(d->channels);
    for (std::size_t i = 0; i < d->channels; ++i) {
      values.push_back({i, channelValue(i),
                        i < r.marks.size() ? std::optional(r.marks[i].quality) : std::nullopt});
    }
    historicalData(*d, r.timeMs, c.number, c.status, values);
    return;
  }
  for (std::size_t i = 0; i < d->channels; ++i) {
    d->current[i] = channelValue(i);
    // Without marks every value was read in this cycle.
    d->marks[i] =
        i < r.marks.size() ? r.marks[i] : runner::ValueMark{runner::Quality::Good, r.timeMs};
    if (d->marks[i].quality == runner::Quality::Good && d->marks[i].readMs == 0) {
      d->marks[i].readMs = r.timeMs;
    }
  }
  d->extra(kCycle) = cycle;
  d->extra(kStatus) = status;
  d->extra(kQuality) = quality;
  d->hasRecord = true;
  if (!live()) {
    // Kept for the session's return as it would have gone out now: a
    // device that is offline sends nothing.
    if (keep_ && d->state != DeviceState::Offline) {
      keep_(d->spec.name, runner::DumpJson(runner::RecordJson(
                              {r.device.name, r.channels, r.cycle, r.timeMs, r.seq, r.marks})));
    }
    return;
  }
  if (d->state == DeviceState::Offline) return;
  if (!d->born) {
    deviceBirth(*d, r.timeMs);
  } else {
    deviceData(*d, r.timeMs);
  }
}

void SparkplugNode::state(const DeviceSpec& device, DeviceState state,
                          const std::string& /*cause*/) {
  const std::lock_guard lock(mutex_);
  Device* d = find(device.name);
  if (d == nullptr) return;
  d->state = state;
  if (!live()) return;
  if (state == DeviceState::Offline && d->born) deviceDeath(*d, WallMs());
  // A device back online is born by the record of the cycle that found it
  // answering, with the values of that cycle, not those it had before.
}

void SparkplugNode::stats(const DeviceSpec& device, const DeviceStatistics& stats) {
  const std::lock_guard lock(mutex_);
  rebirthIfDue();
  Device* d = find(device.name);
  if (d == nullptr || d->names.empty()) return;
  for (std::size_t e = 0; e < kExtras; ++e) {
    if (kExtraDefs[e].stat == nullptr) continue;
    if (const auto value = kExtraDefs[e].stat(stats)) d->extra(static_cast<Extra>(e)) = *value;
  }
  if (live() && d->born) deviceData(*d, WallMs());
}

void SparkplugNode::nodeRefusal(const std::string& why) {
  log_.limited("refused sparkplug command", "sparkplug: " + why);
  lastRefusal_ = why;
  if (!live()) return;
  const MetricValue value = why;
  const auto t = NowMs();
  out_.session(topics_.node("NDATA"),
               sparkplug::Encode(t, nextSeq(),
                                 {{{}, kLastRefusalAlias, DataType::String, false, t, &value}}),
               0);
}

void SparkplugNode::command(const std::string& topic, const std::string& payload) {
  const sparkplug::CommandPayload decoded = sparkplug::DecodeCommand(payload);
  const std::lock_guard lock(mutex_);
  if (topic != topics_.node("NCMD")) {
    const std::string name = topics_.deviceOfCommand(topic);
    Device* d = find(name);
    if (d == nullptr) {
      nodeRefusal(fmt::format("refused: DCMD for '{}', no device of that name on this node", name));
    } else {
      deviceCommand(*d, decoded);
    }
    return;
  }
  if (!decoded.error.empty()) {
    nodeRefusal("refused NCMD: " + decoded.error);
    return;
  }
  for (const sparkplug::CommandMetric& m : decoded.metrics) {
    const bool isRebirth = m.name == kRebirth || (m.name.empty() && m.alias == kRebirthAlias);
    if (!isRebirth) {
      nodeRefusal(fmt::format(
          "refused NCMD: metric '{}' is not one this node takes (it takes {})",
          m.name.empty() ? fmt::format("alias {}", m.alias.value_or(0)) : m.name, kRebirth));
    } else if (m.value != MetricValue(true)) {
      nodeRefusal(fmt::format("refused NCMD: {} takes the Boolean true", kRebirth));
    } else if (!connected_ || !hostOnline_) {
      nodeRefusal("refused NCMD: no rebirth while the primary host is offline");
    } else {
      rebirth(Clock::now());
    }
  }
}

void SparkplugNode::deviceCommand(Device& d, const sparkplug::CommandPayload& payload) {
  const auto refuse = [&](const std::string& text, const std::string& why) {
    log_.limited("refused sparkplug command", fmt::format("sparkplug: {} {}", d.spec.name, why));
    if (d.names.empty()) return;
    d.extra(kCommand) = text;
    d.extra(kCommandResult) = MetricValue{};
    d.extra(kCommandError) = why;
    d.extra(kCommandValues) = std::string("{}");
    d.extra(kCommandCount) = std::get<std::uint64_t>(d.extra(kCommandCount)) + 1;
    if (live() && d.born) deviceData(d, WallMs(), true);
  };
  if (!payload.error.empty()) {
    refuse({}, "refused DCMD: " + payload.error);
    return;
  }
  LineWorker* worker = nullptr;
  int index = -1;
  if (workers_ != nullptr) {
    for (const auto& w : *workers_) {
      index = w->find(d.spec.name);
      if (index >= 0) {
        worker = w.get();
        break;
      }
    }
  }
  const auto submit = [&](CommandRequest request, const std::string& text) {
    request.answer = [this, name = d.spec.name](const CommandAnswer& answer) {
      commandAnswer(name, answer);
    };
    if (worker == nullptr) {
      refuse(text, "refused: no line of this gateway runs the device");
    } else if (!worker->submit(index, std::move(request))) {
      refuse(text, "refused: too many commands waiting");
    }
  };
  const std::uint64_t commandAlias = d.aliasBase + d.channels + kCommand;
  // The channel metrics written in this DCMD, run as one write.
  CommandRequest writes;
  std::string written;
  for (const sparkplug::CommandMetric& m : payload.metrics) {
    const std::string shown =
        m.name.empty() ? fmt::format("alias {}", m.alias.value_or(0)) : m.name;
    const bool command = m.name == kExtraDefs[kCommand].name ||
                         (m.name.empty() && !d.names.empty() && m.alias == commandAlias);
    // A channel's metric, by its name or its alias.
    std::optional<std::size_t> channel;
    for (std::size_t i = 0; i < d.channels && !command; ++i) {
      if (m.name.empty() ? m.alias == d.aliasBase + i : m.name == d.names[i]) channel = i;
    }
    if (channel) {
      const std::optional<double> value = WrittenNumber(m.value);
      if (const std::string why = WriteRefusal(d.spec.commands); !why.empty()) {
        refuse({}, fmt::format("refused DCMD of '{}': {}", d.names[*channel], why));
      } else if (!value || !std::isfinite(*value) || *value < kLowestWrite ||
                 *value > kHighestWrite) {
        refuse({}, fmt::format("refused DCMD: '{}' takes a number from {} to {}", d.names[*channel],
                               kLowestWrite, kHighestWrite));
      } else {
        writes.writes.push_back({d.names[*channel], *value});
        written += (written.empty() ? "" : ", ") + d.names[*channel];
      }
      continue;
    }
    if (!command) {
      refuse({}, fmt::format("refused DCMD: metric '{}' is not writable; write a channel's "
                             "metric with its new value, or 'Command' with a command text",
                             shown));
      continue;
    }
    const std::string* text = std::get_if<std::string>(&m.value);
    if (text == nullptr) {
      refuse({}, "refused DCMD: 'Command' takes a String");
      continue;
    }
    const bool printable = std::none_of(text->begin(), text->end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (text->empty() || text->size() > kMaxCommandText || !printable) {
      refuse({}, fmt::format("refused DCMD: 'Command' must hold 1 to {} characters, no control "
                             "characters",
                             kMaxCommandText));
      continue;
    }
    const std::string why = PolicyRefusal(d.spec.commands, d.spec.config, *text);
    if (!why.empty()) {
      refuse(*text, why);
      continue;
    }
    CommandRequest request;
    request.command = *text;
    submit(std::move(request), *text);
  }
  if (!writes.writes.empty()) submit(std::move(writes), "write " + written);
}

void SparkplugNode::commandAnswer(const std::string& device, const CommandAnswer& answer) {
  nlohmann::json values = nlohmann::json::object();
  for (const runner::Stored& s : answer.values) values[s.name] = runner::JsonValue(s.value);
  const std::lock_guard lock(mutex_);
  Device* d = find(device);
  if (d == nullptr || d->names.empty()) return;
  d->extra(kCommand) = answer.command;
  d->extra(kCommandResult) =
      answer.result ? MetricValue(std::int64_t{*answer.result}) : MetricValue{};
  d->extra(kCommandError) = answer.error;
  d->extra(kCommandValues) = values.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  d->extra(kCommandCount) = std::get<std::uint64_t>(d->extra(kCommandCount)) + 1;
  if (live() && d->born) deviceData(*d, WallMs(), true);
}

void SparkplugNode::hostState(const std::string& payload) {
  nlohmann::json state;
  try {
    state = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::exception&) {
    state = nullptr;
  }
  const auto online = state.is_object() ? state.find("online") : state.end();
  if (!state.is_object() || online == state.end() || !online->is_boolean()) {
    log_.limited("primary host state",
                 "sparkplug: ignored a primary host STATE that is not {\"online\": true|false, "
                 "\"timestamp\": ...}");
    return;
  }
  // Without a timestamp a STATE cannot be ordered against the others: it
  // could override a newer one, so it is ignored (and said once).
  const auto t = state.find("timestamp");
  if (t == state.end() || !t->is_number_integer() || t->get<std::int64_t>() < 0) {
    const std::lock_guard lock(mutex_);
    if (!untimedStateSaid_) {
      untimedStateSaid_ = true;
      log_.line("sparkplug: ignored a primary host STATE without a valid timestamp (said once)");
    }
    return;
  }
  const auto timestamp = t->get<std::int64_t>();
  const std::lock_guard lock(mutex_);
  // A STATE older than the last one seen is stale (a retained message
  // overtaken, or a host's session that ended before its successor's).
  if (timestamp < hostStateTime_) return;
  hostStateTime_ = timestamp;
  const bool isOnline = online->get<bool>();
  if (isOnline == hostOnline_ && (born_ || !isOnline)) return;
  hostOnline_ = isOnline;
  if (!connected_) return;
  if (isOnline) {
    log_.line("sparkplug: the primary host is online; publishing the births");
    birth(WallMs());
  } else {
    // The host that keeps the plant's books is gone: the node says it is
    // dead until the host returns, and then is born anew.
    log_.line("sparkplug: the primary host is offline; NDEATH until it returns");
    if (born_) out_.session(topics_.node("NDEATH"), nodeDeath(), 1);
    born_ = false;
    for (auto& d : devices_) d->born = false;
  }
}

void SparkplugNode::stop() {
  const std::lock_guard lock(mutex_);
  if (connected_) out_.session(topics_.node("NDEATH"), nodeDeath(), 1);
  born_ = false;
}

}  // namespace qz::gateway
