#include "host/runner/Render.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <nlohmann/json.hpp>

#include "frame/Format.h"

namespace qz::runner {

namespace {

constexpr const char* kHome = "\x1b[H";
constexpr const char* kClear = "\x1b[2J";
constexpr const char* kClearLine = "\x1b[K";
constexpr const char* kAlert = "\x1b[1;37;41m";  // status 1: white on red
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";

// Pads by terminal cells, not bytes: four CJK characters are 12 bytes but 8 cells, so a width of
// 16 adds 8 spaces. Text already wider than the column is returned whole and pushes the rest of
// the line right.
std::string Pad(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t w = DisplayWidth(text);
  if (w < width) out.append(width - w, ' ');
  return out;
}

// Measures standard output, whichever stream the caller writes to, and falls back to 120 when that
// is no terminal or reports no width.
std::size_t TerminalWidth() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) != 0) {
    // Both edges of srWindow are inclusive, hence the +1.
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (width > 0) return static_cast<std::size_t>(width);
  }
#else
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
#endif
  return 120;
}

// Quotes a field only when a comma, quote or line break would split it, and doubles inner quotes:
// a"b becomes "a""b".
std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string Ms(std::int64_t us) {
  return fmt::format("{:.3f}", static_cast<double>(us) / 1000.0);
}

}  // namespace

// Names just the outcomes that occurred, as in "bad-reply 2, short-buffer 1", and leaves out the
// extreme latency points to keep the line short. Quantiles are in microseconds and pass through
// Ms.
std::string StatsLine(const LinkStats& stats, double perSecond) {
  std::string failures;
  for (const OutcomeEntry& o : kFailureOutcomes) {
    const std::uint64_t n = stats.failuresOf(o.outcome);
    if (n == 0) continue;
    failures += fmt::format("{}{} {}", failures.empty() ? "" : ", ", o.name, n);
  }
  std::string latency;
  for (const LatencyPoint& p : kLatencyPoints) {
    if (p.extreme()) continue;
    latency += fmt::format("{}{} {} ms", latency.empty() ? "" : "  ", p.name,
                           Ms(stats.latency.quantile(p.q)));
  }
  return fmt::format("{:.1f} exchanges/s  {} exchanges  failures: {}  latency {}", perSecond,
                     stats.exchanges, failures.empty() ? "none" : failures, latency);
}

void PrintSummary(std::ostream& out, const std::vector<DeviceStats>& devices) {
  // The columns after the device's name: each as wide as its heading (the
  // latency in ms 9), right-aligned; the failures by kOutcomes, the latency
  // by kLatencyPoints.
  struct Column {
    std::string heading;
    std::size_t width;
  };
  // The order of the columns is the order in which the cells are pushed further down; row() pairs
  // them by index alone, so a column added here needs its cell at the same place there.
  std::vector<Column> columns{{"exchanges", 9}, {"successes", 9}};
  for (const OutcomeEntry& o : kFailureOutcomes)
    columns.push_back({std::string(o.name), o.name.size()});
  columns.push_back({"retries", 7});
  columns.push_back({"consecutive", 11});
  for (const LatencyPoint& p : kLatencyPoints) columns.push_back({fmt::format("{} ms", p.name), 9});
  // Starts at the length of the heading "device" and grows to the widest device name in cells.
  std::size_t width = 6;
  for (const DeviceStats& d : devices) width = std::max(width, DisplayWidth(d.device));
  const auto row = [&](std::string_view first, const std::vector<std::string>& cells) {
    std::string line = Pad(first, width);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // The inner braces take the column's width as an argument. A number longer than its column
      // is not cut but shifts the cells after it.
      line += fmt::format(" {:>{}}", i < cells.size() ? cells[i] : std::string(), columns[i].width);
    }
    out << line << '\n';
  };
  std::vector<std::string> headings;
  for (const Column& c : columns) headings.push_back(c.heading);
  row("device", headings);
  for (const DeviceStats& d : devices) {
    // A device without statistics gets no row, though its name has already counted towards the
    // width of the first column.
    if (d.stats == nullptr) continue;
    const LinkStats& s = *d.stats;
    std::vector<std::string> cells{std::to_string(s.exchanges), std::to_string(s.successes)};
    for (const OutcomeEntry& o : kFailureOutcomes)
      cells.push_back(std::to_string(s.failuresOf(o.outcome)));
    cells.push_back(std::to_string(s.retries));
    cells.push_back(std::to_string(s.consecutiveFailures));
    for (const LatencyPoint& p : kLatencyPoints) cells.push_back(Ms(s.latency.quantile(p.q)));
    row(d.device, cells);
  }
  out.flush();
}

// Each call adds a sample, so it should run once per drawn cycle. The rate is the growth of the
// exchange count from the oldest kept sample to now: 100 then and 145 now, 9 seconds apart, gives
// 5.0.
double Renderer::rate() {
  if (stats_ == nullptr) return 0;
  const auto now = std::chrono::steady_clock::now();
  samples_.emplace_back(now, stats_->exchanges);
  // Ten samples span nine intervals; older ones drop out, so the rate follows recent cycles rather
  // than the whole run.
  constexpr std::size_t kWindow = 10;
  if (samples_.size() > kWindow) samples_.pop_front();
  const double seconds = std::chrono::duration<double>(now - samples_.front().first).count();
  // The first call has a single sample and no interval yet; this also keeps the division from a
  // zero time span.
  if (samples_.size() < 2 || seconds <= 0) return 0;
  return static_cast<double>(stats_->exchanges - samples_.front().second) / seconds;
}

// Decodes each UTF-8 sequence to its code point and looks that up in the wide ranges. Bytes E4 B8
// AD give 0x04, then 0x138, then 0x4E2D, which lies in 0x2E80..0xA4CF and counts as 2. Sequences
// are not validated: a stray continuation byte counts as one cell.
std::size_t DisplayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    char32_t c = lead;
    if (lead >= 0xF0U) {
      len = 4;
      c = lead & 0x07U;
    } else if (lead >= 0xE0U) {
      len = 3;
      c = lead & 0x0FU;
    } else if (lead >= 0xC0U) {
      len = 2;
      c = lead & 0x1FU;
    }
    // The second condition stops a sequence cut off at the end of the text from reading past it;
    // the step by len then ends the outer loop.
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
      c = (c << 6U) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
    }
    // East Asian wide characters take two cells.
    width += (c >= 0x1100 &&
              (c <= 0x115F || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
               (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
               (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6)))
                 ? 2
                 : 1;
    i += len;
  }
  return width;
}

// A value that cannot be converted shows as "?", so one bad channel does not stop the output of
// the others.
std::string ValueText(const Value& v) {
  if (v.empty()) return {};
  try {
    return ToText(v);
  } catch (const HostError&) {
    return "?";
  }
}

std::string NowText() {
  return IsoTime(SystemClock().wallMs());
}

// Keeps a reference to the stream, which must outlive the renderer; title and channels are its
// own.
Renderer::Renderer(Format format, std::ostream& out, bool terminal, std::string title,
                   std::vector<Channel> channels)
    : format_(format),
      out_(out),
      terminal_(terminal),
      title_(std::move(title)),
      channels_(std::move(channels)) {}

void Renderer::cycle(const Cycle& c, std::int64_t total) {
  switch (format_) {
    case Format::Table:
      if (terminal_) {
        table(c, total);
      } else {
        fmt::print(out_, "{} cycle {} code {} status {}\n", title_, c.number, c.code, c.status);
      }
      break;
    case Format::Csv:
      if (!headerDone_) {
        out_ << "time,cycle,code,status";
        for (const Channel& ch : channels_) out_ << ',' << CsvField(ch.name);
        out_ << '\n';
        headerDone_ = true;
      }
      out_ << NowText() << ',' << c.number << ',' << c.code << ',' << c.status;
      for (std::size_t i = 0; i < channels_.size(); ++i) {
        out_ << ',' << CsvField(i < c.values.size() ? ValueText(c.values[i]) : std::string());
      }
      out_ << '\n';
      break;
    case Format::Jsonl: {
      nlohmann::json record =
          RecordJson({title_, channels_, c, SystemClock().wallMs(), std::nullopt, {}});
      if (stats_ != nullptr) record["stats"] = StatsJson(*stats_);
      out_ << record.dump() << '\n';
      break;
    }
  }
  out_.flush();
}

void Renderer::table(const Cycle& c, std::int64_t total) {
  if (!headerDone_) {
    // The screen is cleared once; later frames start at the top left and overwrite the old one,
    // which avoids flicker. Therefore each line ends in kClearLine, or the tail of a longer
    // earlier line would remain.
    out_ << kClear;
    headerDone_ = true;
  }
  out_ << kHome;
  const std::string progress =
      total > 0 ? fmt::format("cycle {}/{}", c.number, total) : fmt::format("cycle {}", c.number);
  fmt::print(out_, "{} - {}  code {}  status {}{}\n", title_, progress, c.code,
             c.status == 0 ? "good" : "FAILED", kClearLine);
  const double perSecond = rate();
  if (stats_ != nullptr) {
    fmt::print(out_, "{}{}{}{}\n", kDim, StatsLine(*stats_, perSecond), kReset, kClearLine);
  }
  constexpr std::size_t kCell = 44;
  // At least one column even on a narrow terminal. At 120 cells there are two, and rows round up:
  // 5 channels make (5 + 1) / 2 = 3 rows.
  const std::size_t columns = std::max<std::size_t>(1, TerminalWidth() / kCell);
  const std::size_t rows = (channels_.size() + columns - 1) / columns;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t col = 0; col < columns; ++col) {
      // Channels run down the columns: with 5 channels in 3 rows, row 0 shows 0 and 3, and row 2
      // shows 2 alone because 5 is past the end.
      const std::size_t i = col * rows + r;
      if (i >= channels_.size()) break;
      const std::string value = i < c.values.size() ? ValueText(c.values[i]) : std::string();
      const std::int64_t when = i < c.refreshed.size() ? c.refreshed[i] : 0;
      // Values not stored in this very cycle are old ones and are drawn dim.
      const bool fresh = when == c.number;
      std::string cell = fmt::format("{:>2} {} {:>10} {:>4}", i, Pad(channels_[i].name, 16), value,
                                     when == 0 ? std::string("-") : fmt::format("#{}", when));
      // A failed cycle marks channel 0, and this takes precedence over dimming.
      if (i == 0 && c.status != 0) {
        out_ << kAlert << cell << kReset;
      } else if (!fresh) {
        out_ << kDim << cell << kReset;
      } else {
        out_ << cell;
      }
      out_ << "  ";
    }
    out_ << kClearLine << '\n';
  }
  out_ << kClearLine;
  out_.flush();
}

void Renderer::finish(const Cycle& c) {
  if (format_ != Format::Table || terminal_) {
    // The cursor still stands on the line below the table; the newline moves later output clear of
    // it.
    if (terminal_ && format_ == Format::Table) out_ << '\n';
    return;
  }
  fmt::print(out_, "{} after cycle {}:\n", title_, c.number);
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    const std::string value = i < c.values.size() ? ValueText(c.values[i]) : std::string();
    const std::int64_t when = i < c.refreshed.size() ? c.refreshed[i] : 0;
    fmt::print(out_, "  {:>2}  {} {:>12}  {}\n", i, Pad(channels_[i].name, 18), value,
               when == 0 ? std::string("never") : fmt::format("cycle {}", when));
  }
  out_.flush();
}

void PrintChannels(std::ostream& out, const std::vector<Channel>& channels) {
  for (std::size_t i = 0; i < channels.size(); ++i) {
    // Any type but 1 is shown as numeric; the trailing space in "on/off " keeps the names aligned.
    fmt::print(out, "{:>3}  {}  {}\n", i, channels[i].type == 1 ? "on/off " : "numeric",
               channels[i].name);
  }
}

void PrintCommand(std::ostream& out, const CommandOutcome& outcome) {
  fmt::print(out, "{} -> {}\n", outcome.command, outcome.result);
  for (const Stored& s : outcome.stored)
    fmt::print(out, "    {} = {}\n", s.name, ValueText(s.value));
}

}  // namespace qz::runner
