// How the bench shows channels and cycles: a live table on a terminal (or a
// plain one when piped), CSV and JSON Lines for spreadsheets and plots.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "host/bench/Bench.h"

namespace qz::bench {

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
  // One cycle; `total` 0 when the run has no end.
  void cycle(const Cycle& c, std::int64_t total);
  // After the last cycle: a piped table prints its final state.
  void finish(const Cycle& c);

 private:
  void table(const Cycle& c, std::int64_t total);

  Format format_;
  std::ostream& out_;
  bool terminal_;
  std::string title_;
  std::vector<Channel> channels_;
  bool headerDone_ = false;
};

// The channel map as text.
void PrintChannels(std::ostream& out, const std::vector<Channel>& channels);
// A command's result and what it stored.
void PrintCommand(std::ostream& out, const CommandOutcome& outcome);

}  // namespace qz::bench
