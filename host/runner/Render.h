// How the runner shows channels and cycles: a live table on a terminal (or a
// plain one when piped), CSV and JSON Lines for spreadsheets and plots.
#pragma once

#include <chrono>
#include <deque>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "frame/Stats.h"
#include "host/runner/DeviceRunner.h"
#include "host/runner/Wire.h"

namespace qz::runner {

enum class Format : std::uint8_t { Table, Csv, Jsonl };

// Display width of a UTF-8 text in terminal cells (CJK characters take two).
std::size_t DisplayWidth(std::string_view text);
// A channel value as text: numbers shortest, empty as "".
std::string ValueText(const Value& v);
// ISO 8601 UTC time of now, with milliseconds.
std::string NowText();

class Renderer {
 public:
  Renderer(Format format, std::ostream& out, bool terminal, std::string title,
           std::vector<Channel> channels);
  // The device's exchange statistics, shown with each cycle (nullptr: none).
  // They must outlive the renderer.
  void watch(const LinkStats* stats) { stats_ = stats; }
  // One cycle; `total` 0 when the run has no end.
  void cycle(const Cycle& c, std::int64_t total);
  // After the last cycle: a piped table prints its final state.
  void finish(const Cycle& c);

 private:
  void table(const Cycle& c, std::int64_t total);
  // Exchanges per second over the last few cycles.
  double rate();

  Format format_;
  std::ostream& out_;
  bool terminal_;
  std::string title_;
  std::vector<Channel> channels_;
  bool headerDone_ = false;
  const LinkStats* stats_ = nullptr;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
};

// A device's statistics in one line: exchanges per second, failures by
// outcome, latency p50/p95 in ms.
std::string StatsLine(const LinkStats& stats, double perSecond);
struct DeviceStats {
  std::string device;
  const LinkStats* stats = nullptr;
};
// The end of a run: one row per device with its exchanges, successes,
// failures by outcome, retries, consecutive failures at the end and latency
// min/p50/p95/max in ms.
void PrintSummary(std::ostream& out, const std::vector<DeviceStats>& devices);

// The channel map as text.
void PrintChannels(std::ostream& out, const std::vector<Channel>& channels);
// A command's result and what it stored.
void PrintCommand(std::ostream& out, const CommandOutcome& outcome);

}  // namespace qz::runner
