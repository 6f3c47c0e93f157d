#include "host/runner/Wire.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "frame/Format.h"

namespace qz::runner {

nlohmann::json JsonValue(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Empty:
      return nullptr;
    case ValueKind::Text:
      return *v.get<std::string>();
    case ValueKind::Bool:
      return *v.get<bool>();
    default:
      try {
        const double d = ToDouble(v);
        if (std::isfinite(d)) return d;
      } catch (const HostError&) {
      }
      return nullptr;
  }
}

nlohmann::json RecordJson(const RecordFields& r) {
  nlohmann::json record;
  record["time"] = IsoTime(r.timeMs);
  record["device"] = r.device;
  record["cycle"] = r.cycle.number;
  record["code"] = r.cycle.code;
  record["status"] = r.cycle.status;
  nlohmann::json values = nlohmann::json::object();
  for (std::size_t i = 0; i < r.channels.size(); ++i) {
    values[r.channels[i].name] = i < r.cycle.values.size() ? JsonValue(r.cycle.values[i]) : nullptr;
  }
  record["channels"] = std::move(values);
  if (r.seq) record["seq"] = *r.seq;
  AddMarks(record, r.channels, r.marks);
  return record;
}

void AddMarks(nlohmann::json& record, const std::vector<Channel>& channels,
              std::span<const ValueMark> marks) {
  nlohmann::json stale = nlohmann::json::object();
  nlohmann::json bad = nlohmann::json::array();
  for (std::size_t i = 0; i < marks.size() && i < channels.size(); ++i) {
    switch (marks[i].quality) {
      case Quality::Good:
        break;
      case Quality::Stale:
        stale[channels[i].name] = IsoTime(marks[i].readMs);
        break;
      case Quality::Bad:
        bad.push_back(channels[i].name);
        break;
    }
  }
  if (!stale.empty()) record["stale"] = std::move(stale);
  if (!bad.empty()) record["bad"] = std::move(bad);
}

namespace {

std::string Quoted(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A value as JsonValue gives it and DumpJson writes it: a finite number as
// the library writes a double (shortest form, "150.0" for a whole one).
void AppendValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case ValueKind::Empty:
      out += "null";
      return;
    case ValueKind::Bool:
      out += *v.get<bool>() ? "true" : "false";
      return;
    case ValueKind::Text:
      out += Quoted(*v.get<std::string>());
      return;
    default:
      break;
  }
  double d = 0;
  try {
    d = ToDouble(v);
  } catch (const HostError&) {
    out += "null";
    return;
  }
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  std::array<char, 64> buffer{};
  char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), d);
  out.append(buffer.data(), end);
}

template <typename Integer>
void AppendInteger(std::string& out, Integer n) {
  std::array<char, 24> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), n);
  out.append(buffer.data(), end);
}

}  // namespace

RecordLayout RecordLayoutOf(const std::vector<Channel>& channels) {
  RecordLayout layout;
  layout.byName.resize(channels.size());
  for (std::size_t i = 0; i < channels.size(); ++i) layout.byName[i] = i;
  // As the library orders an object's keys; a name given twice keeps its
  // last value, as assigning it twice would.
  std::stable_sort(layout.byName.begin(), layout.byName.end(), [&](std::size_t a, std::size_t b) {
    return channels[a].name < channels[b].name;
  });
  std::vector<std::size_t> once;
  for (std::size_t k = 0; k < layout.byName.size(); ++k) {
    const std::size_t i = layout.byName[k];
    if (k + 1 < layout.byName.size() && channels[layout.byName[k + 1]].name == channels[i].name) {
      continue;
    }
    once.push_back(i);
  }
  layout.byName = std::move(once);
  layout.keys.reserve(channels.size());
  for (const Channel& c : channels) layout.keys.push_back(Quoted(c.name));
  return layout;
}

std::string RecordText(const RecordFields& r, const RecordLayout& layout) {
  std::string out;
  out.reserve(128 + r.channels.size() * 24);
  // The keys in the library's order: bad, channels, code, cycle, device,
  // seq, stale, status, time.
  out += '{';
  bool anyBad = false;
  for (std::size_t i = 0; i < r.marks.size() && i < r.channels.size(); ++i) {
    if (r.marks[i].quality != Quality::Bad) continue;
    out += anyBad ? "," : "\"bad\":[";
    out += layout.keys[i];
    anyBad = true;
  }
  if (anyBad) out += "],";
  out += "\"channels\":{";
  for (std::size_t k = 0; k < layout.byName.size(); ++k) {
    const std::size_t i = layout.byName[k];
    if (k > 0) out += ',';
    out += layout.keys[i];
    out += ':';
    if (i < r.cycle.values.size()) {
      AppendValue(out, r.cycle.values[i]);
    } else {
      out += "null";
    }
  }
  out += "},\"code\":";
  AppendInteger(out, r.cycle.code);
  out += ",\"cycle\":";
  AppendInteger(out, r.cycle.number);
  out += ",\"device\":";
  out += Quoted(r.device);
  if (r.seq) {
    out += ",\"seq\":";
    AppendInteger(out, *r.seq);
  }
  // Stale values by name, in the order of the names.
  bool anyStale = false;
  for (const std::size_t i : layout.byName) {
    if (i >= r.marks.size() || r.marks[i].quality != Quality::Stale) continue;
    out += anyStale ? "," : ",\"stale\":{";
    out += layout.keys[i];
    out += ":\"";
    out += IsoTime(r.marks[i].readMs);
    out += '"';
    anyStale = true;
  }
  if (anyStale) out += '}';
  out += ",\"status\":";
  AppendInteger(out, r.cycle.status);
  out += ",\"time\":\"";
  out += IsoTime(r.timeMs);
  out += "\"}";
  return out;
}

std::optional<std::int64_t> ReadIsoTime(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SS.mmmZ", a year of four digits or more.
  std::size_t at = 0;
  const auto number = [&](std::size_t least, std::size_t most) -> std::optional<int> {
    int value = 0;
    std::size_t n = 0;
    while (at < text.size() && n < most && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + (text[at++] - '0');
      ++n;
    }
    if (n < least) return std::nullopt;
    return value;
  };
  const auto then = [&](char c) { return at < text.size() && text[at++] == c; };
  std::array<int, 7> fields{};  // year, month, day, hour, minute, second, ms
  constexpr std::array<std::size_t, 7> kLeast{4, 2, 2, 2, 2, 2, 3};
  constexpr std::array<std::size_t, 7> kMost{6, 2, 2, 2, 2, 2, 3};
  constexpr std::array<char, 7> kAfter{'-', '-', 'T', ':', ':', '.', 'Z'};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto n = number(kLeast[i], kMost[i]);
    if (!n || !then(kAfter[i])) return std::nullopt;
    fields[i] = *n;
  }
  if (at != text.size()) return std::nullopt;
  namespace c = std::chrono;
  const c::year_month_day date{c::year{fields[0]}, c::month{static_cast<unsigned>(fields[1])},
                               c::day{static_cast<unsigned>(fields[2])}};
  if (!date.ok() || fields[3] > 23 || fields[4] > 59 || fields[5] > 59) return std::nullopt;
  const c::sys_time<c::milliseconds> t = c::sys_days{date} + c::hours{fields[3]} +
                                         c::minutes{fields[4]} + c::seconds{fields[5]} +
                                         c::milliseconds{fields[6]};
  return t.time_since_epoch().count();
}

std::optional<ReadRecordFields> ReadRecord(std::string_view text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto textOf = [&](const char* key) -> const std::string* {
    const auto at = j.find(key);
    return at != j.end() && at->is_string() ? at->get_ptr<const std::string*>() : nullptr;
  };
  // A whole number of the field, within [least, most].
  const auto whole = [&](const nlohmann::json& v, std::int64_t least,
                         std::int64_t most) -> std::optional<std::int64_t> {
    if (!v.is_number_integer()) return std::nullopt;
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    const auto n = v.get<std::int64_t>();
    if (n < least || n > most) return std::nullopt;
    return n;
  };
  const auto field = [&](const char* key, std::int64_t least,
                         std::int64_t most) -> std::optional<std::int64_t> {
    const auto at = j.find(key);
    return at != j.end() ? whole(*at, least, most) : std::nullopt;
  };
  constexpr std::int64_t kInt32Least = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kInt32Most = std::numeric_limits<std::int32_t>::max();
  ReadRecordFields r;
  const std::string* time = textOf("time");
  const std::string* device = textOf("device");
  const auto cycle = field("cycle", std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max());
  const auto code = field("code", kInt32Least, kInt32Most);
  const auto status = field("status", kInt32Least, kInt32Most);
  const auto channels = j.find("channels");
  if (time == nullptr || device == nullptr || !cycle || !code || !status || channels == j.end() ||
      !channels->is_object()) {
    return std::nullopt;
  }
  const auto timeMs = ReadIsoTime(*time);
  if (!timeMs) return std::nullopt;
  r.timeMs = *timeMs;
  r.device = *device;
  r.cycle = *cycle;
  r.code = static_cast<std::int32_t>(*code);
  r.status = static_cast<std::int32_t>(*status);
  if (const auto seq = j.find("seq"); seq != j.end()) {
    if (!seq->is_number_unsigned()) return std::nullopt;
    r.seq = seq->get<std::uint64_t>();
  }
  for (const auto& [name, v] : channels->items()) {
    Value value;
    if (v.is_boolean()) {
      value = v.get<bool>();
    } else if (v.is_number()) {
      value = v.get<double>();
    } else if (v.is_string()) {
      value = v.get<std::string>();
    }
    r.channels.push_back({name, std::move(value), {}});
  }
  const auto channel = [&](const std::string& name) -> ReadChannel* {
    for (ReadChannel& c : r.channels) {
      if (c.name == name) return &c;
    }
    return nullptr;
  };
  if (const auto stale = j.find("stale"); stale != j.end()) {
    if (!stale->is_object()) return std::nullopt;
    for (const auto& [name, read] : stale->items()) {
      ReadChannel* c = channel(name);
      const auto readMs =
          read.is_string() ? ReadIsoTime(read.get_ref<const std::string&>()) : std::nullopt;
      if (c == nullptr || !readMs) return std::nullopt;
      c->mark = {Quality::Stale, *readMs};
    }
  }
  if (const auto bad = j.find("bad"); bad != j.end()) {
    if (!bad->is_array()) return std::nullopt;
    for (const auto& name : *bad) {
      ReadChannel* c = name.is_string() ? channel(name.get_ref<const std::string&>()) : nullptr;
      if (c == nullptr) return std::nullopt;
      c->mark = {Quality::Bad, 0};
    }
  }
  return r;
}

std::string MarkedHistorical(std::string record) {
  if (!record.empty() && record.front() == '{') {
    record.insert(1, record.size() > 2 ? "\"historical\":true," : "\"historical\":true");
  }
  return record;
}

nlohmann::json StatsJson(const LinkStats& stats) {
  nlohmann::json failures = nlohmann::json::object();
  for (const OutcomeEntry& o : kFailureOutcomes) {
    failures[std::string(o.name)] = stats.failuresOf(o.outcome);
  }
  nlohmann::json latency = nlohmann::json::object();
  for (const LatencyPoint& p : kLatencyPoints)
    latency[std::string(p.name)] = stats.latency.quantile(p.q);
  return {{"exchanges", stats.exchanges},
          {"successes", stats.successes},
          {"failures", std::move(failures)},
          {"retries", stats.retries},
          {"consecutive_failures", stats.consecutiveFailures},
          {"latency_us", std::move(latency)}};
}

nlohmann::json ExchangeJson(const ExchangeEvent& e) {
  nlohmann::json j;
  j["time"] = IsoTime(e.timeMs);
  j["try"] = e.tryNumber;
  j["tx"] = Hex(e.request, " ");
  j["rx"] = Hex(e.reply, " ");
  j["outcome"] = OutcomeName(e.outcome);
  j["host_result"] = e.hostResult;
  j["error"] = e.error.empty() ? nlohmann::json(nullptr) : nlohmann::json(e.error);
  j["claimed_address"] =
      e.claimedAddress ? nlohmann::json(*e.claimedAddress) : nlohmann::json(nullptr);
  j["duration_us"] = e.durationUs;
  return j;
}

std::string DumpJson(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qz::runner
