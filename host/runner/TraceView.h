// How the runner shows what a device reports while it runs: each exchange
// with its request and reply bytes, each skipped step and each run start, as
// readable lines (coloured on a terminal) or as one JSON object per event.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "frame/Format.h"
#include "frame/Trace.h"

namespace qz::runner {

enum class TraceFormat : std::uint8_t { Text, Jsonl };

// Which clock the readable lines show their time of day in; JSON always
// carries UTC.
enum class TraceZone : std::uint8_t { Local, Utc };

// Time of day with milliseconds, "22:17:18.123", of a wall-clock time in ms.
// (Frames are shown by qz::Hex, times in JSON by qz::IsoTime: frame/Format.h.)
std::string TimeOfDay(std::int64_t wallMs, TraceZone zone);

// What an exchange's outcome says to a reader: "ok", "host-result 0",
// "no-parent: <why>", "bad-reply, reply fits address 2", "short-buffer".
std::string OutcomeText(const ExchangeEvent& event);

class TraceView final : public TraceSink {
 public:
  TraceView(std::ostream& out, TraceFormat format, bool colour, TraceZone zone = TraceZone::Local);

  // What is wrong with the port under the line now ("" while it is well):
  // a failed exchange says it, so that a port in fault does not look like a
  // silent instrument. None by default.
  void setLineFault(std::function<std::string()> fault) { lineFault_ = std::move(fault); }

  void exchange(const ExchangeEvent& event) override;
  void stepFailed(const StepEvent& event) override;
  void runStarted(std::int64_t timeMs, std::string_view device, std::string_view settings) override;

 private:
  void write(const std::string& text);

  std::ostream& out_;
  TraceFormat format_;
  bool colour_;
  TraceZone zone_;
  std::function<std::string()> lineFault_;
};

}  // namespace qz::runner
