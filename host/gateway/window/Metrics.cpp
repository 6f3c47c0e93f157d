#include "host/gateway/window/Metrics.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <iterator>

namespace qz::gateway {

namespace {

const char* LineKindName(LineKind kind) {
  return kind == LineKind::Serial ? "serial" : kind == LineKind::Modem ? "modem" : "sim";
}

// Appends a number as the format writes it: integers exact, others
// shortest. A scrape of a large plant writes tens of thousands of them.
void Append(std::string& out, std::uint64_t v) {
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), v).ptr;
  out.append(digits.data(), end);
}
void Append(std::string& out, double v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}

class Writer {
 public:
  explicit Writer(std::size_t expected) { out_.reserve(expected); }
  void family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n# TYPE ");
    out_.append(name).append(" ").append(type).append("\n");
  }
  template <typename T>
  void sample(std::string_view labels, T value) {
    sample({}, labels, {}, value);
  }
  template <typename T>
  void sample(std::string_view labels, std::string_view extra, T value) {
    sample({}, labels, extra, value);
  }
  // name_ + suffix + {labels,extra} + value
  template <typename T>
  void sample(std::string_view suffix, std::string_view labels, std::string_view extra, T value) {
    out_.append(name_).append(suffix);
    if (!labels.empty() || !extra.empty()) {
      out_.push_back('{');
      out_.append(labels);
      if (!labels.empty() && !extra.empty()) out_.push_back(',');
      out_.append(extra).push_back('}');
    }
    out_.push_back(' ');
    Append(out_, value);
    out_.push_back('\n');
  }
  void histogram(std::string_view labels, const DurationHistogram& h) {
    std::uint64_t cumulated = 0;
    for (std::size_t i = 0; i < kDurationBoundsS.size(); ++i) {
      cumulated += h.buckets()[i];
      sample("_bucket", labels, kBucketLabels[i], cumulated);
    }
    sample("_bucket", labels, "le=\"+Inf\"", h.count());
    sample("_sum", labels, {}, h.sum());
    sample("_count", labels, {}, h.count());
  }
  std::string take() { return std::move(out_); }

 private:
  // le="0.001" and so on, built once.
  static inline const std::array<std::string, kDurationBoundsS.size()> kBucketLabels = [] {
    std::array<std::string, kDurationBoundsS.size()> labels;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      labels[i] = fmt::format("le=\"{}\"", kDurationBoundsS[i]);
    }
    return labels;
  }();

  std::string out_;
  std::string_view name_;
};

// outcome="no-parent" and so on, by outcome.
const std::array<std::string, kOutcomes.size()> kOutcomeLabels = [] {
  std::array<std::string, kOutcomes.size()> labels;
  for (const OutcomeEntry& o : kOutcomes) {
    labels[OutcomeIndex(o.outcome)] = fmt::format("outcome=\"{}\"", o.name);
  }
  return labels;
}();

struct Labelled {
  const LineView* line;
  const DeviceView* device;
  std::string labels;  // line, device, kind, address
};

}  // namespace

std::string LabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string MetricsText(const PlantView& plant) {
  std::vector<Labelled> devices;
  for (const LineView& line : plant.lines) {
    for (const DeviceView& d : line.devices) {
      devices.push_back(
          {&line, &d,
           fmt::format(R"(line="{}",device="{}",kind="{}",address="{}")", LabelValue(line.name),
                       LabelValue(d.name), KindLabel(d.kind), d.address)});
    }
  }
  // About 120 bytes for each of some 30 samples per device.
  Writer w(4096 + devices.size() * 30 * 120);
  using Count = std::function<std::uint64_t(const DeviceView&)>;
  const auto counter = [&](std::string_view name, std::string_view help, const Count& value) {
    w.family(name, "counter", help);
    for (const Labelled& l : devices) w.sample(l.labels, value(*l.device));
  };
  counter("qz_device_exchanges_total", "Exchanges with the device on its line, every try counted.",
          [](const DeviceView& d) { return d.link.exchanges; });
  counter("qz_device_successes_total", "Exchanges the device answered correctly.",
          [](const DeviceView& d) { return d.link.successes; });
  w.family("qz_device_failures_total", "counter", "Failed exchanges by outcome.");
  for (const Labelled& l : devices) {
    for (const OutcomeEntry& o : kFailureOutcomes) {
      w.sample({}, l.labels, kOutcomeLabels[OutcomeIndex(o.outcome)],
               l.device->link.failuresOf(o.outcome));
    }
  }
  counter("qz_device_retries_total", "Tries after the first of one request.",
          [](const DeviceView& d) { return d.link.retries; });
  counter("qz_device_cycles_total", "Polling cycles of the device.",
          [](const DeviceView& d) { return d.cycles; });
  counter("qz_device_failed_cycles_total", "Polling cycles that brought no good record.",
          [](const DeviceView& d) { return d.failedCycles; });
  w.family("qz_device_consecutive_failures", "gauge", "Failed exchanges since the last success.");
  for (const Labelled& l : devices) w.sample(l.labels, l.device->link.consecutiveFailures);
  w.family("qz_device_online", "gauge",
           "1 while the device is published online, 0 while offline or not yet polled.");
  for (const Labelled& l : devices) {
    w.sample(l.labels, std::uint64_t{l.device->state == DeviceState::Online ? 1U : 0U});
  }
  w.family("qz_device_last_success_timestamp_seconds", "gauge",
           "When the device last completed a good cycle, in seconds since 1970 (absent before "
           "the first).");
  for (const Labelled& l : devices) {
    if (l.device->lastGoodMs >= 0) {
      w.sample(l.labels, static_cast<double>(l.device->lastGoodMs) / 1000.0);
    }
  }
  w.family("qz_device_cycle_duration_seconds", "gauge", "How long the device's last cycle took.");
  for (const Labelled& l : devices) w.sample(l.labels, l.device->lastCycleS);
  w.family("qz_device_exchange_duration_seconds", "histogram",
           "Time from sending a request to the device until its reply was judged.");
  for (const Labelled& l : devices) w.histogram(l.labels, l.device->latency);

  // The process values: each channel the device publishes whose value in
  // its last record is good (a stale or bad one is left out, so that a
  // dashboard never shows it as current), in its unit. An on/off channel is
  // 1 or 0.
  w.family("qz_channel_value", "gauge",
           "The value of each published channel in the device's last record, good values only.");
  for (const Labelled& l : devices) {
    const DeviceView& d = *l.device;
    if (!d.record) continue;
    const runner::Cycle& cycle = d.record->cycle;
    for (std::size_t i = 0; i < d.channels.size() && i < cycle.values.size(); ++i) {
      if (i < d.record->marks.size() && d.record->marks[i].quality != runner::Quality::Good) {
        continue;
      }
      const Value& v = cycle.values[i];
      double number = 0;
      if (const bool* flag = v.get<bool>()) {
        number = *flag ? 1 : 0;
      } else if (v.isNumeric()) {
        number = ToDouble(v);
      } else {
        continue;
      }
      if (!std::isfinite(number)) continue;
      const runner::Channel& c = d.channels[i];
      w.sample(l.labels,
               fmt::format(R"(channel="{}",index="{}",unit="{}")", LabelValue(c.name), c.index,
                           LabelValue(c.unit)),
               number);
    }
  }

  w.family("qz_line_port_up", "gauge", "1 while the line's port is open, 0 while it is down.");
  for (const LineView& line : plant.lines) {
    w.sample(fmt::format(R"(line="{}",kind="{}")", LabelValue(line.name), LineKindName(line.kind)),
             std::uint64_t{line.open ? 1U : 0U});
  }
  w.family("qz_line_reconnects_total", "counter", "Times the line's port was opened again.");
  for (const LineView& line : plant.lines) {
    w.sample(fmt::format(R"(line="{}")", LabelValue(line.name)), line.reconnects);
  }
  w.family("qz_line_exchanges_per_second", "gauge",
           "Exchanges on the line per second over about the last ten seconds.");
  for (const LineView& line : plant.lines) {
    w.sample(fmt::format(R"(line="{}")", LabelValue(line.name)), line.exchangesPerSecond);
  }

  const BrokerView& b = plant.broker;
  w.family("qz_mqtt_connected", "gauge", "1 while the broker connection is up.");
  w.sample("", std::uint64_t{b.connected ? 1U : 0U});
  w.family("qz_mqtt_queued_messages", "gauge",
           "Data messages waiting in the gateway's queue for the broker.");
  w.sample("", std::uint64_t{b.queued});
  w.family("qz_mqtt_stored_messages", "gauge",
           "Data messages handed to the client library and not yet acknowledged by the broker.");
  w.sample("", std::uint64_t{b.unacknowledged});
  w.family("qz_mqtt_dropped_messages_total", "counter",
           "Data messages dropped because the queue was full.");
  w.sample("", b.dropped);
  w.family("qz_mqtt_published_messages_total", "counter", "Messages the broker acknowledged.");
  w.sample("", b.published);
  w.family("qz_mqtt_acknowledgement_duration_seconds", "histogram",
           "Time from handing a message to the client library until the broker acknowledged it.");
  w.histogram("", b.acknowledgement);

  w.family("process_start_time_seconds", "gauge",
           "Start time of the process since 1970 in seconds.");
  w.sample("", static_cast<double>(plant.startedMs) / 1000.0);
  w.family("qz_build_info", "gauge", "The gateway's version, as a label; always 1.");
  w.sample(fmt::format(R"(version="{}")", LabelValue(plant.version)), std::uint64_t{1});
  return w.take();
}

}  // namespace qz::gateway
