#include "host/gateway/formats/sparkplug/SparkplugPayload.h"

#include <google/protobuf/stubs/logging.h>
#include <sparkplug_b.pb.h>

#include <mutex>

#include "host/gateway/Utf8.h"

namespace qz::gateway::sparkplug {

namespace {

using Wire = qz::sparkplug::Payload;

// The value in the field its datatype travels in: Int8 to Int32 and UInt8
// to UInt32 in int_value (signed ones as their two's complement), Int64,
// UInt64 and DateTime in long_value, and so on.
void SetValue(Wire::Metric& m, DataType type, const MetricValue& value) {
  struct Visit {
    Wire::Metric& m;
    DataType type;
    void operator()(std::monostate) const { m.set_is_null(true); }
    void operator()(bool b) const { m.set_boolean_value(b); }
    void operator()(std::int64_t i) const {
      if (type == DataType::Int32) {
        m.set_int_value(static_cast<std::uint32_t>(static_cast<std::int32_t>(i)));
      } else {
        m.set_long_value(static_cast<std::uint64_t>(i));
      }
    }
    void operator()(std::uint64_t u) const { m.set_long_value(u); }
    void operator()(double d) const {
      if (type == DataType::Float) {
        m.set_float_value(static_cast<float>(d));
      } else {
        m.set_double_value(d);
      }
    }
    void operator()(const std::string& s) const { m.set_string_value(s); }
  };
  std::visit(Visit{m, type}, value);
}

// The value of a metric read back as the datatype the sender gave says; a
// value without a datatype is taken as its field's kind.
MetricValue ValueOf(const Wire::Metric& m) {
  if (m.is_null()) return {};
  const std::uint32_t type = m.has_datatype() ? m.datatype() : 0;
  switch (m.value_case()) {
    case Wire::Metric::kIntValue:
      // Int8, Int16 and Int32 travel as the two's complement in 32 bits.
      if (type >= 1 && type <= 3) return std::int64_t{static_cast<std::int32_t>(m.int_value())};
      return std::uint64_t{m.int_value()};
    case Wire::Metric::kLongValue:
      if (type == 4) return static_cast<std::int64_t>(m.long_value());
      return std::uint64_t{m.long_value()};
    case Wire::Metric::kFloatValue:
      return double{m.float_value()};
    case Wire::Metric::kDoubleValue:
      return m.double_value();
    case Wire::Metric::kBooleanValue:
      return m.boolean_value();
    case Wire::Metric::kStringValue:
      return m.string_value();
    default:
      return {};  // bytes, or a kind this schema leaves out
  }
}

}  // namespace

std::string Encode(std::uint64_t timestampMs, std::optional<std::uint64_t> seq,
                   const std::vector<Metric>& metrics) {
  Wire payload;
  payload.set_timestamp(timestampMs);
  if (seq) payload.set_seq(*seq);
  payload.mutable_metrics()->Reserve(static_cast<int>(metrics.size()));
  for (const Metric& metric : metrics) {
    Wire::Metric& m = *payload.add_metrics();
    if (!metric.name.empty()) m.set_name(std::string(metric.name));
    if (metric.alias) m.set_alias(*metric.alias);
    if (metric.timestampMs) m.set_timestamp(*metric.timestampMs);
    if (metric.withType) m.set_datatype(static_cast<std::uint32_t>(metric.type));
    if (metric.historical) m.set_is_historical(true);
    if (!metric.engUnit.empty()) {
      auto& properties = *m.mutable_properties();
      properties.add_keys("engUnit");
      auto& unit = *properties.add_values();
      unit.set_type(static_cast<std::uint32_t>(DataType::String));
      unit.set_string_value(std::string(metric.engUnit));
    }
    if (metric.quality) {
      auto& properties = *m.mutable_properties();
      properties.add_keys("Quality");
      auto& quality = *properties.add_values();
      quality.set_type(static_cast<std::uint32_t>(DataType::Int32));
      quality.set_int_value(static_cast<std::uint32_t>(*metric.quality));
    }
    SetValue(m, metric.type, *metric.value);
  }
  return payload.SerializeAsString();
}

void QuietLibrary() {
  // The protobuf library writes its own complaints (a string field that is
  // not UTF-8, among others) to standard error, unescaped and outside the
  // gateway's log. What they are about is refused and logged by the
  // gateway itself; the library's lines are dropped.
  static std::once_flag once;
  std::call_once(once, [] { (void)google::protobuf::SetLogHandler(nullptr); });
}

CommandPayload DecodeCommand(std::string_view bytes) {
  CommandPayload out;
  if (bytes.size() > kMaxCommandPayload) {
    out.error = "payload of " + std::to_string(bytes.size()) + " bytes, more than " +
                std::to_string(kMaxCommandPayload);
    return out;
  }
  QuietLibrary();
  Wire payload;
  if (!payload.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    out.error = "not a Sparkplug B payload (protobuf that does not parse)";
    return out;
  }
  if (payload.metrics_size() == 0) {
    out.error = "a payload without metrics";
    return out;
  }
  if (static_cast<std::size_t>(payload.metrics_size()) > kMaxCommandMetrics) {
    out.error = std::to_string(payload.metrics_size()) + " metrics in one payload, more than " +
                std::to_string(kMaxCommandMetrics);
    return out;
  }
  // Protobuf strings must be UTF-8: a name or a String that is not is
  // refused whole, so that nothing of it is echoed in an answer.
  for (const Wire::Metric& m : payload.metrics()) {
    if (!ValidUtf8(m.name()) ||
        (m.value_case() == Wire::Metric::kStringValue && !ValidUtf8(m.string_value()))) {
      out.error = "a metric name or String that is not UTF-8 text";
      return out;
    }
  }
  for (const Wire::Metric& m : payload.metrics()) {
    CommandMetric c;
    c.name = m.name();
    if (m.has_alias()) c.alias = m.alias();
    if (m.has_datatype()) c.datatype = m.datatype();
    c.value = ValueOf(m);
    out.metrics.push_back(std::move(c));
  }
  return out;
}

}  // namespace qz::gateway::sparkplug
