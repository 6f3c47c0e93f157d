// Sparkplug B payloads in and out: the metrics the node sends encoded as the
// Payload message of sparkplug_b.proto (Debian's protobuf library does the
// wire format), and command payloads (NCMD, DCMD) read back into plain
// values. Pure bytes in, bytes out: no broker, no devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qz::gateway::sparkplug {

// The datatypes this node uses, numbered as Sparkplug B numbers them.
enum class DataType : std::uint32_t {
  Unknown = 0,
  Int32 = 3,
  Int64 = 4,
  UInt64 = 8,
  Float = 9,
  Double = 10,
  Boolean = 11,
  String = 12,
  Text = 14,
};

// A metric's value; monostate is null (is_null set, no value).
using MetricValue =
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

struct Metric {
  std::string_view name;  // empty: the metric is named by its alias alone
  std::optional<std::uint64_t> alias;
  DataType type = DataType::Unknown;  // picks the value's field
  bool withType = false;              // births name it; data messages leave it out
  std::optional<std::uint64_t> timestampMs;
  const MetricValue* value = nullptr;  // never null when encoding
  bool historical = false;
  // Its engineering unit, as the property "engUnit" (births; "" for none).
  std::string_view engUnit = {};
  // Its value's quality, as the property "Quality" (none: left out).
  std::optional<std::int32_t> quality = {};
};

// The quality codes of the "Quality" property.
inline constexpr std::int32_t kQualityBad = 0;
inline constexpr std::int32_t kQualityGood = 192;
inline constexpr std::int32_t kQualityStale = 500;

// A whole payload: its timestamp, seq (none in NDEATH) and metrics.
[[nodiscard]] std::string Encode(std::uint64_t timestampMs, std::optional<std::uint64_t> seq,
                                 const std::vector<Metric>& metrics);

// A metric of a command payload as a host sent it.
struct CommandMetric {
  std::string name;  // empty when named by alias only
  std::optional<std::uint64_t> alias;
  std::optional<std::uint32_t> datatype;
  MetricValue value;  // monostate: no value, or one of a kind read nowhere here
};

struct CommandPayload {
  std::vector<CommandMetric> metrics;
  std::string error;  // set when the payload is refused as a whole
};

// The largest command payload read and its most metrics: a host's command
// names a handful.
inline constexpr std::size_t kMaxCommandPayload = 65536;
inline constexpr std::size_t kMaxCommandMetrics = 64;

// Reads an NCMD or DCMD payload. Never raises: bytes that are no payload,
// too many metrics or too many bytes give `error`.
// A name or String value that is not UTF-8 is an error of the payload.
[[nodiscard]] CommandPayload DecodeCommand(std::string_view bytes);
// Keeps the protobuf library's own lines off standard error (once per
// process; DecodeCommand calls it, a node calls it before encoding).
void QuietLibrary();

}  // namespace qz::gateway::sparkplug
