#include "host/runner/Wire.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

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
