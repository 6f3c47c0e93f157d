/*
 * Turns a device's events into single text lines and appends them to a file of limited size, with
 * one older file kept beside it. DeviceTrace hooks a TraceFileSink to the device; the sink builds
 * each event in its one TraceLine, from start through the put calls to finish, and passes the
 * result to TraceFile::write. That call holds a mutex, so several sinks can share a file, and it
 * opens, rotates or gives up as needed. Failures cost trace lines and are not passed on to the
 * device.
 */
#include "frame/TraceFile.h"

#include <charconv>
#include <cstdio>
#include <utility>

#include "frame/DevObj.h"
#include "frame/Format.h"

namespace qz {

// Zero stands for "not set" and gives the default, not the minimum.
std::uint32_t ClampTraceMaxKB(std::uint64_t kb) {
  if (kb == 0) return kTraceMaxKBDefault;
  if (kb < kTraceMaxKBMin) return kTraceMaxKBMin;
  if (kb > kTraceMaxKBMax) return kTraceMaxKBMax;
  return static_cast<std::uint32_t>(kb);
}

// Digits with blanks or tabs around them are accepted; a sign, a unit or a blank inside gives the
// default, as does empty text.
std::uint32_t ParseTraceMaxKB(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return kTraceMaxKBDefault;
  std::uint64_t kb = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return kTraceMaxKBDefault;
    // Any number past the upper bound is held at it: stop counting there.
    if (kb <= kTraceMaxKBMax) kb = kb * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return ClampTraceMaxKB(kb);
}

// ---- the C library's files ----

namespace {

// Owns the C file handle, hence no copying: two owners would close it twice.
class StdioOutput final : public TraceOutput {
 public:
  explicit StdioOutput(std::string path) : path_(std::move(path)) {}
  StdioOutput(const StdioOutput&) = delete;
  StdioOutput& operator=(const StdioOutput&) = delete;
  ~StdioOutput() override { close(); }

  std::optional<std::uint64_t> open() noexcept override {
    close();
    file_ = std::fopen(path_.c_str(), "ab");
    if (file_ == nullptr) return std::nullopt;
    // The position right after opening for append is not the same in every C library, so it is
    // moved to the end before ftell reads it as the file's size.
    if (std::fseek(file_, 0, SEEK_END) != 0) {
      close();
      return std::nullopt;
    }
    const long at = std::ftell(file_);
    if (at < 0) {
      close();
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(at);
  }
  void close() noexcept override {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }
  std::optional<std::uint64_t> append(std::string_view bytes) noexcept override {
    if (file_ == nullptr) return std::nullopt;
    const std::size_t n = std::fwrite(bytes.data(), 1, bytes.size(), file_);
    // Flushing after each line hands it to the system at once and brings a write error to light
    // here, while the caller can still react.
    if (std::fflush(file_) != 0 || n != bytes.size()) return std::nullopt;
    // Appending moves the position to the end of the file as it is then,
    // other writers' lines included.
    const long at = std::ftell(file_);
    if (at < 0) return std::nullopt;
    return static_cast<std::uint64_t>(at);
  }
  bool rotate() noexcept override {
    // Building the older name can run out of memory, and an exception must not leave a noexcept
    // function.
    try {
      const std::string older = path_ + ".1";
      // Some C libraries do not rename onto an existing file.
      std::remove(older.c_str());
      return std::rename(path_.c_str(), older.c_str()) == 0;
    } catch (...) {
      return false;
    }
  }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

}  // namespace

std::unique_ptr<TraceOutput> MakeStdioTraceOutput(std::string path) {
  return std::make_unique<StdioOutput>(std::move(path));
}

// ---- the shared file ----

TraceFile::TraceFile(std::unique_ptr<TraceOutput> output, std::uint64_t maxBytes,
                     const Clock& clock)
    : output_(std::move(output)), maxBytes_(maxBytes), clock_(clock) {}

TraceFile::~TraceFile() {
  if (output_ != nullptr) output_->close();
}

// Also picks up a file that was replaced at the path, since the old handle is given up first.
// size_ is set only on success, so it counts only while open_ is true.
bool TraceFile::reopen() {
  output_->close();
  open_ = false;
  const std::optional<std::uint64_t> size = output_->open();
  if (!size) return false;
  open_ = true;
  size_ = *size;
  return true;
}

// Starts a pause of kRetryUs during which write drops its lines without touching the disk, so a
// bad path does not cost every event an attempt to open it.
void TraceFile::fail() {
  output_->close();
  open_ = false;
  retryAtUs_ = clock_.monotonicUs() + kRetryUs;
}

void TraceFile::write(std::string_view line) noexcept {
  try {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (output_ == nullptr) return;
    if (!open_) {
      // retryAtUs_ is empty until the first failure, so the very first line tries to open the file
      // without waiting.
      if (retryAtUs_ && clock_.monotonicUs() < *retryAtUs_) return;
      if (!reopen()) return fail();
    }
    // With a limit of 1000 and 990 bytes in the file, a line of 10 still fits and one of 11
    // rotates. An empty file takes a line of any length; otherwise a line above the limit would
    // rotate again and again.
    if (size_ > 0 && size_ + line.size() > maxBytes_) {
      // Full as this writer last saw it. Another writer of the same file
      // (another component in the process) may have rotated it already: the
      // size of what is at the path now decides.
      if (!reopen()) return fail();
      if (size_ > 0 && size_ + line.size() > maxBytes_) {
        // Closed before renaming, because some systems refuse to rename an open file.
        output_->close();
        open_ = false;
        // A file that cannot be renamed is not written on: it would grow
        // without bound.
        if (!output_->rotate() || !reopen()) return fail();
      }
    }
    const std::optional<std::uint64_t> size = output_->append(line);
    if (!size) return fail();
    size_ = *size;
  } catch (...) {
    // The line is lost; the host's call goes on.
  }
}

// ---- lines ----

namespace {

// Length of the UTF-8 sequence at the start of `s`, 0 when it is not one.
std::size_t Utf8Length(std::string_view s) {
  // Needs a non-empty `s`: the lead byte is read unchecked, while the later ones go through cont,
  // which tests the length first.
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const std::uint8_t lead = b(0);
  if (lead < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (lead == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (lead == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (lead == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (lead == 0xF4 && b(1) > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

constexpr std::string_view kCut = " ...\n";
constexpr std::size_t kMaxHexBytes = 64;

}  // namespace

void TraceLine::start(std::int64_t timeMs, std::string_view component, std::string_view device,
                      std::string_view kind) {
  // The buffer is reused, so each line begins here; without this reset it would carry on the one
  // before.
  used_ = 0;
  cut_ = false;
  time(timeMs);
  put(' ');
  // A missing name becomes "-", so the fields after it keep their place for whoever splits the
  // line at blanks.
  token(component.empty() ? std::string_view("-") : component);
  put(' ');
  token(device.empty() ? std::string_view("-") : device);
  put(' ');
  put(kind);
}

void TraceLine::put(char c) {
  // Room is kept for the marker of a cut line.
  if (used_ + 1 + kCut.size() > buffer_.size()) {
    cut_ = true;
    return;
  }
  // used_ thus stays at least kCut.size() bytes short of the buffer's end, which finish relies on
  // when it writes without a check.
  buffer_[used_++] = c;
}

void TraceLine::put(std::string_view raw) {
  for (const char c : raw) put(c);
}

void TraceLine::number(std::int64_t value) {
  // The longest 64-bit value takes 20 characters, sign included, so the conversion fits.
  std::array<char, 24> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc())
    put(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

void TraceLine::unsignedNumber(std::uint64_t value) {
  std::array<char, 24> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc())
    put(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
}

void TraceLine::time(std::int64_t timeMs) {
  put(UtcText(timeMs).view());
}

void TraceLine::escapeByte(std::uint8_t b) {
  const std::array<char, 2> pair = HexPair(b);
  put('\\');
  put('x');
  put(pair[0]);
  put(pair[1]);
}

// Keeps an event on one line and its fields separable: control characters and bytes that are not
// valid UTF-8 become \x escapes, and a token's blanks do too. The device "Pump 1" is written as
// Pump\x201, while Quoted and Text keep the blank.
void TraceLine::escaped(std::string_view text, Escape mode) {
  while (!text.empty()) {
    const auto b = static_cast<std::uint8_t>(text.front());
    const std::size_t n = Utf8Length(text);
    if (n == 0 || b < 0x20 || b == 0x7F || (mode == Escape::Token && b == ' ')) {
      escapeByte(b);
      // Only one byte is skipped after a bad sequence, so a valid character right behind it is
      // still read as such.
      text.remove_prefix(1);
      continue;
    }
    if (mode == Escape::Quoted && (b == '"' || b == '\\')) put('\\');
    // A sequence that no longer fits is left out whole, not cut in two.
    if (used_ + n + kCut.size() > buffer_.size()) {
      cut_ = true;
      return;
    }
    put(text.substr(0, n));
    text.remove_prefix(n);
  }
}

void TraceLine::token(std::string_view text) {
  escaped(text, Escape::Token);
}

void TraceLine::text(std::string_view text) {
  escaped(text, Escape::Text);
}

void TraceLine::quoted(std::string_view text) {
  put('"');
  escaped(text, Escape::Quoted);
  put('"');
}

void TraceLine::hex(std::span<const std::uint8_t> bytes) {
  put('[');
  // Long data is shortened visibly: 70 bytes give 64 pairs and then " +6".
  const std::size_t shown = bytes.size() < kMaxHexBytes ? bytes.size() : kMaxHexBytes;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) put(' ');
    const std::array<char, 2> pair = HexPair(bytes[i]);
    put(pair[0]);
    put(pair[1]);
  }
  if (shown < bytes.size()) {
    put(" +");
    unsignedNumber(bytes.size() - shown);
  }
  put(']');
}

// Call once per start, since it adds the line's end each time. The view points into buffer_ and
// holds only until the next line is started.
std::string_view TraceLine::finish() {
  if (cut_) {
    for (const char c : kCut) buffer_[used_++] = c;
  } else {
    buffer_[used_++] = '\n';
  }
  return {buffer_.data(), used_};
}

// ---- a device's sink ----

TraceFileSink::TraceFileSink(std::shared_ptr<TraceFile> file, std::string component,
                             std::string device, const LinkStats* stats, const Clock& clock)
    : file_(std::move(file)),
      component_(std::move(component)),
      device_(std::move(device)),
      stats_(stats),
      clock_(clock),
      lastStatsUs_(clock.monotonicUs()) {}

TraceFileSink::~TraceFileSink() {
  finish();
}

void TraceFileSink::writeLine() noexcept {
  if (file_ != nullptr) file_->write(line_.finish());
}

void TraceFileSink::exchange(const ExchangeEvent& e) {
  try {
    line_.start(e.timeMs, component_, e.device, "exchange");
    line_.put(" addr=");
    line_.number(e.address);
    line_.put(" try=");
    line_.number(e.tryNumber);
    line_.put(' ');
    line_.put(OutcomeName(e.outcome));
    line_.put(" result=");
    line_.number(e.hostResult);
    if (e.claimedAddress) {
      line_.put(" claimed=");
      line_.number(*e.claimedAddress);
    }
    if (!e.error.empty()) {
      line_.put(" error=");
      line_.quoted(e.error);
    }
    line_.put(" dur_us=");
    line_.number(e.durationUs);
    line_.put(" tx=");
    line_.hex(e.request);
    line_.put(" rx=");
    line_.hex(e.reply);
    writeLine();
    // Comes after writeLine because the statistics are built in the same line_ and would overwrite
    // an event not yet written.
    statsIfDue();
  } catch (...) {
    // Nothing of the trace reaches the device.
  }
}

void TraceFileSink::stepFailed(const StepEvent& e) {
  try {
    line_.start(e.timeMs, component_, e.device, "step");
    line_.put(" member=");
    line_.token(e.member);
    line_.put(" skipped=");
    line_.quoted(e.step);
    line_.put(" error=");
    line_.quoted(e.error);
    writeLine();
    statsIfDue();
  } catch (...) {
  }
}

void TraceFileSink::runStarted(std::int64_t timeMs, std::string_view device,
                               std::string_view settings) {
  try {
    line_.start(timeMs, component_, device, "run-start");
    if (!settings.empty()) {
      line_.put(' ');
      line_.text(settings);
    }
    writeLine();
    statsIfDue();
  } catch (...) {
  }
}

// Checked only when an event arrives, so a silent device writes no statistics in between, however
// long the interval has passed.
void TraceFileSink::statsIfDue() noexcept {
  if (stats_ == nullptr) return;
  const std::int64_t now = clock_.monotonicUs();
  if (now - lastStatsUs_ < kStatsIntervalUs) return;
  writeStats();
}

void TraceFileSink::writeStats() noexcept {
  try {
    // Set before the line is built, so a failure below waits for the next interval instead of
    // being tried again at every event.
    lastStatsUs_ = clock_.monotonicUs();
    const LinkStats& s = *stats_;
    line_.start(clock_.wallMs(), component_, device_, "stats");
    line_.put(" exchanges=");
    line_.unsignedNumber(s.exchanges);
    line_.put(" ok=");
    line_.unsignedNumber(s.successes);
    for (const OutcomeEntry& failure : kFailureOutcomes) {
      line_.put(' ');
      line_.put(failure.name);
      line_.put('=');
      line_.unsignedNumber(s.failuresOf(failure.outcome));
    }
    line_.put(" retries=");
    line_.unsignedNumber(s.retries);
    line_.put(" consecutive_failures=");
    line_.unsignedNumber(s.consecutiveFailures);
    line_.put(" last_ok=");
    // A negative time means no success so far and is shown as "-".
    const std::int64_t lastOk = s.lastSuccessWallMs(clock_);
    if (lastOk < 0) {
      line_.put('-');
    } else {
      line_.time(lastOk);
    }
    for (const LatencyPoint& point : kLatencyPoints) {
      line_.put(" lat_");
      line_.put(point.name);
      line_.put("_us=");
      line_.number(s.latency.quantile(point.q));
    }
    writeLine();
  } catch (...) {
  }
}

// Writes the closing statistics whether or not they are due. Clearing stats_ makes a second call,
// such as the destructor's, do nothing and ends all reading of the link's counters.
void TraceFileSink::finish() noexcept {
  if (stats_ == nullptr) return;
  writeStats();
  stats_ = nullptr;
}

// ---- attached to a device ----

DeviceTrace::DeviceTrace(DevObj& device, std::shared_ptr<TraceFile> file, std::string component,
                         std::string label, const Clock& clock)
    : device_(device),
      sink_(std::move(file), std::move(component), label, device.exchangeStats(), clock) {
  // The label is moved only here, after sink_ has been given its own copy. From this call on the
  // device holds a pointer to sink_, so this object must stay where it is and the device must
  // outlive it.
  device_.setTrace(&sink_, std::move(label));
}

DeviceTrace::~DeviceTrace() {
  try {
    // Detached first, so that the device no longer points at the sink when the closing statistics
    // are written and the sink is destroyed.
    device_.setTrace(nullptr, {});
  } catch (...) {
  }
  sink_.finish();
}

}  // namespace qz
