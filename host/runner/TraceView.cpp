#include "host/runner/TraceView.h"

#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "host/runner/Wire.h"

namespace qz::runner {

namespace {

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kRed = "\x1b[1;31m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kReset = "\x1b[0m";

// The time of day in the computer's own zone (UTC has its one home in
// frame/Format.h).
std::string LocalTimeOfDay(std::int64_t wallMs) {
  // Floor division: a time before 1970 still gets a millisecond in 0..999.
  std::int64_t seconds = wallMs / 1000;
  std::int64_t ms = wallMs % 1000;
  // Integer division rounds towards zero: -1 ms gives second 0 and remainder -1, corrected to
  // second -1 and 999 ms. Exact seconds such as -1000 have remainder 0 and stay as they are.
  if (ms < 0) {
    --seconds;
    ms += 1000;
  }
  const auto t = static_cast<std::time_t>(seconds);
  // Both variants below fill this local struct instead of the static buffer that plain localtime
  // shares between threads.
  std::tm tm{};
#ifdef _WIN32
  (void)localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// Works in integers, so nothing is rounded: 12345 gives "12.345 ms" and 45 gives "0.045 ms". A
// negative duration is shown as zero, since its remainder would put a minus sign after the point.
std::string Duration(std::int64_t us) {
  if (us < 0) us = 0;
  return fmt::format("{}.{:03} ms", us / 1000, us % 1000);
}

}  // namespace

std::string TimeOfDay(std::int64_t wallMs, TraceZone zone) {
  return zone == TraceZone::Utc ? UtcTimeOfDay(wallMs) : LocalTimeOfDay(wallMs);
}

// Adds to the outcome's name the detail that explains it, for example "host-result 0" or
// "bad-reply, reply fits address 2"; without such a detail the name stands alone.
std::string OutcomeText(const ExchangeEvent& event) {
  const std::string_view name = OutcomeName(event.outcome);
  switch (event.outcome) {
    case ExchangeOutcome::HostResult:
      return fmt::format("{} {}", name, event.hostResult);
    case ExchangeOutcome::NoParent:
      return event.error.empty() ? std::string(name) : fmt::format("{}: {}", name, event.error);
    case ExchangeOutcome::BadReply:
      return event.claimedAddress
                 ? fmt::format("{}, reply fits address {}", name, *event.claimedAddress)
                 : std::string(name);
    // Listed instead of using a default label, so a compiler that checks enum switches can point
    // out an outcome added later.
    case ExchangeOutcome::Ok:
    case ExchangeOutcome::ShortBuffer:
      break;
  }
  return std::string(name);
}

// Colour is dropped for JSON Lines whatever the caller asks, because escape codes would break the
// records.
TraceView::TraceView(std::ostream& out, TraceFormat format, bool colour, TraceZone zone)
    : out_(out), format_(format), colour_(colour && format == TraceFormat::Text), zone_(zone) {}

// Takes complete lines, so the TX and RX lines of an exchange go out in one piece and show up at
// once.
void TraceView::write(const std::string& text) {
  out_ << text;
  out_.flush();
}

void TraceView::exchange(const ExchangeEvent& e) {
  try {
    const bool ok = e.outcome == ExchangeOutcome::Ok;
    const std::string fault = !ok && lineFault_ ? lineFault_() : std::string();
    if (format_ == TraceFormat::Jsonl) {
      nlohmann::json j = ExchangeJson(e);
      j["kind"] = "exchange";
      j["device"] = e.device;
      j["address"] = e.address;
      if (!fault.empty()) j["port_fault"] = fault;
      write(DumpJson(j) + '\n');
      return;
    }
    const std::string who = fmt::format("{} @{}", e.device, e.address);
    const std::string tx =
        fmt::format("{} {} TX {}", TimeOfDay(e.timeMs, zone_), who, Hex(e.request, " "));
    const std::string rx =
        fmt::format("{} {} RX {}", TimeOfDay(e.timeMs + e.durationUs / 1000, zone_), who,
                    e.reply.empty() ? std::string("(nothing)") : Hex(e.reply, " "));
    std::string outcome = OutcomeText(e);
    if (e.tryNumber > 1) outcome += fmt::format("  try {}", e.tryNumber);
    if (!fault.empty()) outcome += "  (port in fault: " + fault + ")";
    const std::string duration = Duration(e.durationUs);
    if (colour_) {
      write(fmt::format("{}{}{}\n{}  {}{}{}  {}\n", kDim, tx, kReset, rx, ok ? kGreen : kRed,
                        outcome, kReset, duration));
    } else {
      write(fmt::format("{}\n{}  {}  {}\n", tx, rx, outcome, duration));
    }
  } catch (...) {
    // A trace that cannot be written loses its line; the exchange goes on.
  }
}

void TraceView::stepFailed(const StepEvent& e) {
  try {
    if (format_ == TraceFormat::Jsonl) {
      nlohmann::json j;
      j["kind"] = "step";
      j["time"] = IsoTime(e.timeMs);
      j["device"] = e.device;
      j["member"] = e.member;
      j["step"] = e.step;
      j["error"] = e.error;
      write(DumpJson(j) + '\n');
      return;
    }
    const std::string line = fmt::format("{} {} {} skipped {}: {}", TimeOfDay(e.timeMs, zone_),
                                         e.device, e.member, e.step, e.error);
    write(colour_ ? fmt::format("{}{}{}\n", kYellow, line, kReset) : line + '\n');
  } catch (...) {
  }
}

void TraceView::runStarted(std::int64_t timeMs, std::string_view device,
                           std::string_view settings) {
  try {
    if (format_ == TraceFormat::Jsonl) {
      nlohmann::json j;
      j["kind"] = "run";
      j["time"] = IsoTime(timeMs);
      j["device"] = device;
      j["settings"] = settings;
      write(DumpJson(j) + '\n');
      return;
    }
    const std::string line =
        fmt::format("{} {} run start {}", TimeOfDay(timeMs, zone_), device, settings);
    write(colour_ ? fmt::format("{}{}{}\n", kBold, line, kReset) : line + '\n');
  } catch (...) {
  }
}

}  // namespace qz::runner
