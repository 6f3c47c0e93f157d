#include "host/runner/Wire.h"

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
