// A trace written to a log file that an integrator switches on without
// rebuilding: one UTF-8 line per exchange, skipped step and run start, and a
// statistics line per device now and then. Several devices of one process
// share one file; the file is bounded in size and rotated (`path` becomes
// `path.1`, so at most two files exist).
//
// Writing the trace never raises and never changes what the device does: a
// file that cannot be opened or written loses its lines silently, and a new
// attempt to open it is made after a pause, not for every line.
//
// Line formats, one line each (times are UTC, ISO 8601 with milliseconds
// and 'Z'; an indented line here continues the one above it):
//   <time> <component> <device> exchange addr=1 try=1 ok result=10
//       dur_us=1625 tx=[81 81 ..] rx=[..]
//   <time> <component> <device> step member=CollectDevDat
//       skipped="store channel 7" error="..."
//   <time> <component> <device> run-start DevNumber=1 loops=6 ...
//   <time> <component> <device> stats exchanges=120 ok=118 no-parent=2 ...
//       lat_max_us=2500
// The statistics line gives the failures by kOutcomes and the latency by
// kLatencyPoints (frame/Stats.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frame/Stats.h"
#include "frame/Trace.h"

namespace qz {

class DevObj;

// Size of each of the two files in KiB: the default, and the bounds a
// configured value is held within.
inline constexpr std::uint32_t kTraceMaxKBDefault = 4096;
inline constexpr std::uint32_t kTraceMaxKBMin = 64;
inline constexpr std::uint32_t kTraceMaxKBMax = 1024 * 1024;

// A configured size held within the bounds; 0 stands for the default.
[[nodiscard]] std::uint32_t ClampTraceMaxKB(std::uint64_t kb);
// A configured size as text: decimal digits, blanks around allowed. Anything
// else gives the default; a number out of bounds is held within them.
[[nodiscard]] std::uint32_t ParseTraceMaxKB(std::string_view text);

// The file under the trace, as the platform opens it. Each call may fail;
// none raises. Calls are serialised by the owning TraceFile.
class TraceOutput {
 public:
  TraceOutput() = default;
  TraceOutput(const TraceOutput&) = delete;
  TraceOutput& operator=(const TraceOutput&) = delete;
  virtual ~TraceOutput() = default;

  // Opens the file for appending, creating it when missing. Returns the size
  // it has, or nothing when it cannot be opened.
  virtual std::optional<std::uint64_t> open() noexcept = 0;
  virtual void close() noexcept = 0;
  // Appends `bytes` to the open file in one write (whole lines reach a file
  // shared with other writers unbroken). Returns the file's size after it,
  // other writers' lines included, or nothing when not all were written.
  virtual std::optional<std::uint64_t> append(std::string_view bytes) noexcept = 0;
  // With the file closed: `path` becomes `path.1`, replacing an older one.
  virtual bool rotate() noexcept = 0;
};

// The file at `path` (UTF-8, as the C library takes it) through the C library.
[[nodiscard]] std::unique_ptr<TraceOutput> MakeStdioTraceOutput(std::string path);

// One trace file, shared by every device that writes to it: whole lines are
// appended under a mutex, the file is opened on the first line, and when a
// line would take it beyond `maxBytes` it is renamed to `path.1` and a new
// one started.
class TraceFile {
 public:
  // Pause after a failed open or write before the file is tried again.
  static constexpr std::int64_t kRetryUs = 30'000'000;

  TraceFile(std::unique_ptr<TraceOutput> output, std::uint64_t maxBytes,
            const Clock& clock = SystemClock());
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;
  ~TraceFile();

  // Appends one line (ending with '\n'). Never raises.
  void write(std::string_view line) noexcept;

 private:
  bool reopen();
  void fail();

  std::mutex mutex_;
  std::unique_ptr<TraceOutput> output_;
  std::uint64_t maxBytes_;
  const Clock& clock_;
  bool open_ = false;
  std::uint64_t size_ = 0;  // of the open file after this writer's last line
  std::optional<std::int64_t> retryAtUs_;
};

// One device's lines, put together in fixed storage: a line longer than
// kMaxLine is cut and ends with " ...".
class TraceLine {
 public:
  static constexpr std::size_t kMaxLine = 2048;

  // The beginning of every line: time, component, device, kind.
  void start(std::int64_t timeMs, std::string_view component, std::string_view device,
             std::string_view kind);
  void put(std::string_view raw);  // as it is (for the line's own words)
  void put(char c);
  void number(std::int64_t value);
  void unsignedNumber(std::uint64_t value);
  void time(std::int64_t timeMs);  // UTC, 2026-12-16T22:17:19.123Z
  // Text from outside: control characters and bytes that are not UTF-8 as
  // \xNN; in a token also blanks, in quoted text also '"' and '\' escaped.
  void token(std::string_view text);
  void quoted(std::string_view text);
  void text(std::string_view text);  // as token, blanks kept
  // Bytes as hex pairs separated by blanks, in brackets; at most 64 shown,
  // then "+N".
  void hex(std::span<const std::uint8_t> bytes);
  // The finished line with its '\n'; valid until the next start.
  [[nodiscard]] std::string_view finish();

 private:
  enum class Escape : std::uint8_t { Text, Token, Quoted };
  void escaped(std::string_view text, Escape mode);
  void escapeByte(std::uint8_t b);

  std::array<char, kMaxLine> buffer_{};
  std::size_t used_ = 0;
  bool cut_ = false;
};

// A device's trace into a TraceFile. The component name is the first word
// after the time, the device's label (from each event) the second. With the
// device's statistics given, a statistics line follows the first event that
// arrives at least a minute after the last statistics line (the components
// keep no timer of their own), and one more at finish().
//
// A sink is called by its device only, on one thread at a time.
class TraceFileSink final : public TraceSink {
 public:
  static constexpr std::int64_t kStatsIntervalUs = 60'000'000;

  TraceFileSink(std::shared_ptr<TraceFile> file, std::string component, std::string device,
                const LinkStats* stats, const Clock& clock = SystemClock());
  ~TraceFileSink() override;

  void exchange(const ExchangeEvent& event) override;
  void stepFailed(const StepEvent& event) override;
  void runStarted(std::int64_t timeMs, std::string_view device, std::string_view settings) override;

  // Writes the statistics line, then reads the device's statistics no more
  // (call it before the device goes). Idempotent.
  void finish() noexcept;

 private:
  void writeLine() noexcept;
  void statsIfDue() noexcept;
  void writeStats() noexcept;

  std::shared_ptr<TraceFile> file_;
  std::string component_;
  std::string device_;
  const LinkStats* stats_;
  const Clock& clock_;
  std::int64_t lastStatsUs_;
  TraceLine line_;
};

// A file trace attached to a device for the lifetime of this object: it
// sets the sink on the device with the label `device`, and at destruction
// detaches it and writes the device's last statistics line. Destroy it
// before the device.
class DeviceTrace {
 public:
  DeviceTrace(DevObj& device, std::shared_ptr<TraceFile> file, std::string component,
              std::string label, const Clock& clock = SystemClock());
  DeviceTrace(const DeviceTrace&) = delete;
  DeviceTrace& operator=(const DeviceTrace&) = delete;
  ~DeviceTrace();

  [[nodiscard]] TraceFileSink& sink() { return sink_; }

 private:
  DevObj& device_;
  TraceFileSink sink_;
};

}  // namespace qz
