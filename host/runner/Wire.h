// The JSON wire schema: a device's record, its link statistics and one
// exchange, in the one shape each has wherever it is carried (a JSON Lines
// run or trace of the bench host, the gateway's topics and its window).
// Everything that writes one of them writes it here.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/Stats.h"
#include "frame/Trace.h"
#include "host/runner/DeviceRunner.h"

namespace qz::runner {

// What a value of a record is worth: the instrument's latest (good), held
// over from an earlier cycle (stale, read at `readMs`), or none worth having
// (bad).
enum class Quality : std::uint8_t { Good, Stale, Bad };
struct ValueMark {
  Quality quality = Quality::Good;
  std::int64_t readMs = 0;  // stale: when the value was read, ms since 1970
};

// A value as JSON: text, true/false, a finite number, or null.
nlohmann::json JsonValue(const Value& v);

// One cycle of a device as a record: time, device, cycle, code, status and
// every channel by name (null when the cycle has no value for it). The
// gateway's records add their place in the device's sequence and the values
// that are not good: "stale" maps each held value's channel to the time it
// was read, "bad" lists the channels without a value worth having; neither
// is there when every value is good.
struct RecordFields {
  std::string_view device;
  const std::vector<Channel>& channels;
  const Cycle& cycle;
  std::int64_t timeMs = 0;           // when it was taken, ms since 1970
  std::optional<std::uint64_t> seq;  // none: a bench run's record
  std::span<const ValueMark> marks;  // per channel; empty: none known
};
nlohmann::json RecordJson(const RecordFields& record);

// What the text of a record of these channels needs once: the channels in
// the order of their names (the order of the record's keys) and each name
// as a JSON string.
struct RecordLayout {
  std::vector<std::size_t> byName;
  std::vector<std::string> keys;  // quoted and escaped, by channel
};
[[nodiscard]] RecordLayout RecordLayoutOf(const std::vector<Channel>& channels);
// The record as DumpJson(RecordJson(record)) writes it, byte for byte,
// written straight out rather than built as a tree first: a gateway writes
// one per cycle of every device. `layout` is RecordLayoutOf(record.channels).
[[nodiscard]] std::string RecordText(const RecordFields& record, const RecordLayout& layout);
// The record's "stale" and "bad" from its marks; nothing added when every
// value is good.
void AddMarks(nlohmann::json& record, const std::vector<Channel>& channels,
              std::span<const ValueMark> marks);

// A record read back from its text (RecordJson's, as a store keeps it): its
// time, device, cycle, code, status and seq, and every channel by name with
// its value and mark. A value comes back as the JSON held it: a number as a
// Double, true/false, a text, or none for null; a channel is good unless
// "stale" (with the time its value was read) or "bad" names it.
struct ReadChannel {
  std::string name;
  Value value;
  ValueMark mark;
};
struct ReadRecordFields {
  std::string device;
  std::int64_t timeMs = 0;
  std::int64_t cycle = 0;
  std::int32_t code = -1;
  std::int32_t status = 0;
  std::optional<std::uint64_t> seq;
  std::vector<ReadChannel> channels;
};
// None for text that is not such a record (no JSON object, a field missing
// or of another type, a time that is not one of IsoTime's): never raises.
std::optional<ReadRecordFields> ReadRecord(std::string_view text);
// The time of IsoTime's text ("2026-12-16T22:17:18.123Z"), ms since 1970;
// none for anything else.
std::optional<std::int64_t> ReadIsoTime(std::string_view text);

// A record kept over from an earlier run and handed over only now: the
// record's own text with "historical": true first, the rest byte for byte.
// Text that is no JSON object is left as it is.
std::string MarkedHistorical(std::string record);

// The statistics as a JSON object: exchanges, successes, failures by
// outcome, retries, consecutive failures and the latency in µs at
// kLatencyPoints. `qzhost run --format jsonl` carries it; the gateway's
// stats add to it.
nlohmann::json StatsJson(const LinkStats& stats);

// One exchange: time, try, tx, rx, outcome, host_result, error (null:
// none), claimed_address (null: none) and duration_us. A trace adds what
// names the device; a device's list of exchanges needs no more.
nlohmann::json ExchangeJson(const ExchangeEvent& exchange);

// JSON text that never throws: text the host or the device handed over may
// be anything, and invalid UTF-8 is replaced.
std::string DumpJson(const nlohmann::json& j);

}  // namespace qz::runner
