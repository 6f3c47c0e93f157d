// The instrument simulator on its lines: on each, frames taken off a byte
// stream, the faults of a bad line, and a Hayes modem in front when asked
// for (a Simulator, driven by events); and the loop of one thread that
// serves every line over epoll, keeping the time of their replies.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <queue>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "frame/Format.h"
#include "host/lines/Lines.h"
#include "host/lines/Lists.h"
#include "link/Devbas.h"

namespace qz::lines {

namespace {

using Clock = std::chrono::steady_clock;

// How soon the loop notices `stop`, a snapshot asked for and the silent
// addresses toggled.
constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr std::size_t kRequestLength = 8;
constexpr std::size_t kLongestCommand = 256;
// What a line holds of its input while a reply is pending before the loop
// stops reading it, as a line's receive buffer fills.
constexpr std::size_t kHeldInputLimit = std::size_t{64} * 1024;
// A line that takes none of a reply for this long counts as broken: the rest
// of the reply is given up.
constexpr auto kWriteStall = std::chrono::seconds(2);

std::uint16_t Word(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8U));
}

std::string Upper(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The loop address carried by an address byte, within the simulator's
// address range.
std::int32_t AddressOf(std::uint8_t byte) {
  return static_cast<std::int32_t>(static_cast<std::uint8_t>(byte + 0x80U));
}

int LoopsOf(const SimOptions& o) {
  return o.model == sim::Model::Qz46 ? 1 : o.loops;
}

// "instrument 2 at 7 (7 to 12)", or "(7)" for an instrument with one loop.
std::string Describe(const SimOptions& o, std::size_t index) {
  const std::int32_t first = o.addresses[index];
  const std::int64_t last = std::int64_t{first} + LoopsOf(o) - 1;
  std::string text = "instrument " + std::to_string(index + 1) + " at " + std::to_string(first) +
                     " (" + std::to_string(first);
  if (last != first) text += " to " + std::to_string(last);
  return text + ")";
}

std::string CheckAddresses(const SimOptions& o) {
  if (o.addresses.empty()) return "no instrument address given";
  const std::int64_t loops = LoopsOf(o);
  for (std::size_t i = 0; i < o.addresses.size(); ++i) {
    const std::int64_t first = o.addresses[i];
    if (first < devbas::kLowestBusAddress || first + loops - 1 > devbas::kHighestBusAddress) {
      return Describe(o, i) + " lies outside the addresses " +
             std::to_string(devbas::kLowestBusAddress) + " to " +
             std::to_string(devbas::kHighestBusAddress);
    }
    for (std::size_t j = 0; j < i; ++j) {
      const std::int64_t other = o.addresses[j];
      if (first < other + loops && other < first + loops) {
        return "addresses overlap: " + Describe(o, j) + " and " + Describe(o, i);
      }
    }
  }
  return {};
}

std::string CheckOptions(const SimOptions& o) {
  if (o.model == sim::Model::Qz34m && (o.loops < 1 || o.loops > 6)) {
    return "loops must be 1 to 6, not " + std::to_string(o.loops);
  }
  if (std::string bad = CheckAddresses(o); !bad.empty()) return bad;
  const auto rate = [](double r) { return r >= 0.0 && r <= 1.0; };  // false for NaN as well
  if (!rate(o.dropRate)) return "drop rate must be between 0 and 1";
  if (!rate(o.badChecksumRate)) return "bad-checksum rate must be between 0 and 1";
  const auto busAddress = [](std::int32_t a) {
    return a >= devbas::kLowestBusAddress && a <= devbas::kHighestBusAddress;
  };
  for (const std::int32_t a : o.collide) {
    if (!busAddress(a)) return "collide: no bus address: " + std::to_string(a);
  }
  for (const auto& [from, claimed] : o.misaddressed) {
    if (!busAddress(from) || !busAddress(claimed) || from == claimed) {
      return "misaddressed: " + std::to_string(from) + " answering as " + std::to_string(claimed) +
             " needs two different bus addresses";
    }
  }
  if (o.delayMs < 0) return "reply delay must not be negative";
  if (o.turnaroundMs < 0) return "turnaround must not be negative";
  if (o.guardMs < 0) return "guard time must not be negative";
  if (o.dropLineAfter < 0) return "drop-line count must not be negative";
  if (o.lines < 1 || o.lines > kMostSimulatedLines) {
    return "lines must be 1 to " + std::to_string(kMostSimulatedLines) + ", not " +
           std::to_string(o.lines);
  }
  if (o.lines > 1 && !o.port.empty()) {
    return "a serial port is one line: " + std::to_string(o.lines) +
           " lines are served on pseudo-terminals only, not on " + o.port;
  }
  return {};
}

// One line of instruments as events: the bytes that arrived from the far end
// at a time go in, the bytes to send come out once they are due. It holds no
// descriptor and never waits: the loop that serves the lines reads, writes
// and keeps the time. One exchange at a time: while a reply is pending or
// not yet sent, the line takes no further input, which waits as it would in
// the line's receive buffer.
class Simulator {
 public:
  // The settings the far end gave the line, read back for the trace.
  using SettingsProbe = std::function<std::optional<LineSettings>()>;

  Simulator(const SimOptions& options, std::uint64_t seed, std::string tracePrefix,
            SettingsProbe settings, Clock::time_point now)
      : options_(options),
        tracePrefix_(std::move(tracePrefix)),
        settings_(std::move(settings)),
        instruments_(MakeInstruments(options, seed)),
        // Faults draw from their own sequence so that the instrument's values
        // follow the same course with or without them.
        faults_(seed ^ 0x9E3779B97F4A7C15ULL),
        mode_(options.modem ? Mode::Command : Mode::Data),
        lastByte_(now) {
    for (sim::Instrument& instrument : instruments_) {
      instrument.frozen = options.frozen;
      for (const std::int32_t address : options.silent) instrument.setSilent(address, true);
    }
  }

  // Bytes the far end sent, arrived at `now`.
  void received(std::span<const std::uint8_t> bytes, Clock::time_point now) {
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    advance(now);
  }

  // Does what is due by `now`: the pending reply goes out once its time has
  // come; when the line is free again the requests and the input that waited
  // are taken, then the modem's guard times run.
  void advance(Clock::time_point now) {
    if (!output_.empty()) return;
    if (pending_) {
      if (now >= pending_->due) deliver();
      return;
    }
    if (mode_ == Mode::Data) serveFrames(now);
    if (!busy() && !held_.empty()) {
      std::vector<std::uint8_t> bytes;
      bytes.swap(held_);
      take(bytes, now);
    }
    if (!busy() && options_.modem) escapeTimer(now);
  }

  // When advance() has something to do next, if anything waits for a time.
  // Nothing while output waits to be sent: that is the caller's to do.
  [[nodiscard]] std::optional<Clock::time_point> due() const {
    if (!output_.empty()) return std::nullopt;
    if (pending_) return pending_->due;
    if (mode_ == Mode::Data && pluses_ > 0) {
      return (pluses_ == 3 ? escapeAt_ : lastByte_) + std::chrono::milliseconds(options_.guardMs);
    }
    return std::nullopt;
  }

  // The bytes to send now, in order; sent() takes those that have gone.
  [[nodiscard]] std::span<const std::uint8_t> output() const { return output_; }
  void sent(std::size_t count) {
    output_.erase(output_.begin(),
                  output_.begin() + static_cast<std::ptrdiff_t>(std::min(count, output_.size())));
  }
  // The line took the output no further: a caller that stopped reading loses
  // this answer, and the simulator goes on.
  void sendFailed(std::string_view reason) {
    if (options_.trace != nullptr) trace("WRITEFAIL " + std::string(reason));
    output_.clear();
  }
  // Whether the input waiting for the line to be free has grown so much that
  // the caller should stop reading the line for now.
  [[nodiscard]] bool full() const { return held_.size() >= kHeldInputLimit; }

  // The simulator ends: a reply still pending goes now, and a modem that is
  // connected drops the line.
  void end() {
    if (pending_) deliver();
    if (options_.modem && connected_) {
      if (options_.trace != nullptr) trace("DROPLINE");
      send(Response("NO CARRIER"));
    }
  }

  void writeSnapshot(std::ostream& out) const { WriteSnapshot(instruments_, out); }

  // The silent addresses answer again, or fall silent again.
  void toggleSilent() {
    for (sim::Instrument& instrument : instruments_) {
      for (const std::int32_t address : options_.silent) {
        if (const auto* loop = instrument.loop(address)) {
          instrument.setSilent(address, !loop->silent);
        }
      }
    }
    if (options_.trace != nullptr) trace("TOGGLESILENT");
  }

 private:
  // A reply made and waiting for its time on the line.
  struct Pending {
    Clock::time_point due;
    std::int32_t address = 0;
    std::vector<std::uint8_t> bytes;
  };

  // The first instrument is the one the in-process simulated host builds;
  // the others draw their noise from sequences of their own.
  static std::vector<sim::Instrument> MakeInstruments(const SimOptions& o, std::uint64_t seed) {
    std::vector<sim::Instrument> instruments;
    instruments.reserve(o.addresses.size());
    for (std::size_t unit = 0; unit < o.addresses.size(); ++unit) {
      const std::uint64_t unitSeed = seed ^ (unit * 0xD1B54A32D192ED03ULL);
      instruments.emplace_back(sim::InstrumentConfig{o.model, o.addresses[unit], o.loops, unitSeed},
                               static_cast<int>(unit));
    }
    return instruments;
  }

  // The instrument with a loop at `address`, or nullptr.
  sim::Instrument* owner(std::int32_t address) {
    for (sim::Instrument& instrument : instruments_) {
      if (instrument.loop(address) != nullptr) return &instrument;
    }
    return nullptr;
  }

  [[nodiscard]] bool busy() const { return pending_.has_value() || !output_.empty(); }

  static std::string Response(std::string_view text) { return "\r\n" + std::string(text) + "\r\n"; }

  void trace(std::string_view line) {
    if (options_.trace != nullptr) *options_.trace << tracePrefix_ << line << '\n' << std::flush;
  }

  void send(std::span<const std::uint8_t> bytes) {
    output_.insert(output_.end(), bytes.begin(), bytes.end());
  }
  void send(std::string_view text) {
    send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }

  // Input taken off the line, as it is read when the line is free.
  void take(std::span<const std::uint8_t> bytes, Clock::time_point now) {
    if (options_.trace != nullptr) trace("RX " + Hex(bytes));
    if (!options_.modem) {
      frames_.insert(frames_.end(), bytes.begin(), bytes.end());
      serveFrames(now);
      return;
    }
    std::string toSend;  // echo and answers, in the order a modem sends them
    for (const std::uint8_t b : bytes) {
      if (mode_ == Mode::Command) {
        if (echo_) toSend += static_cast<char>(b);
        commandByte(b, toSend, now);
      } else {
        dataByte(b, now);
      }
    }
    if (!toSend.empty()) send(toSend);
    if (mode_ == Mode::Data) serveFrames(now);
  }

  // ---- modem command mode ----

  // Answers are appended to `answer`, which goes out after the echo of the
  // same bytes, as a modem answers after echoing the command.
  void commandByte(std::uint8_t b, std::string& answer, Clock::time_point now) {
    if (b == '\n') return;
    if (b != '\r') {
      if (commandLine_.size() < kLongestCommand) commandLine_ += static_cast<char>(b);
      return;
    }
    const std::string line = std::move(commandLine_);
    commandLine_.clear();
    answer += commandAnswer(line, now);
  }

  std::string commandAnswer(const std::string& raw, Clock::time_point now) {
    const std::string_view text = TrimSpace(raw);
    const std::string upper = Upper(text);
    // Anything that does not start with AT is noise on the line.
    if (!upper.starts_with("AT")) return {};
    if (options_.trace != nullptr) trace("CMD " + std::string(text));
    const std::string_view rest = std::string_view(upper).substr(2);
    if (rest.empty()) return Response("OK");
    if (rest == "Z" || rest == "Z0") {
      echo_ = true;
      connected_ = false;
      return Response("OK");
    }
    if (rest == "E0" || rest == "E") {
      echo_ = false;
      return Response("OK");
    }
    if (rest == "E1") {
      echo_ = true;
      return Response("OK");
    }
    if (rest.starts_with("D")) {
      if (options_.trace != nullptr) trace("DIAL " + std::string(TrimSpace(text.substr(3))));
      connected_ = true;
      goOnline(now);
      return Response("CONNECT " + std::to_string(options_.line.baud));
    }
    if (rest == "H" || rest == "H0") {
      if (connected_)
        if (options_.trace != nullptr) trace("HANGUP");
      connected_ = false;
      return Response("OK");
    }
    if (rest == "O" || rest == "O0") {
      if (!connected_) return Response("NO CARRIER");
      goOnline(now);
      return Response("CONNECT " + std::to_string(options_.line.baud));
    }
    return Response("ERROR");
  }

  void goOnline(Clock::time_point now) {
    mode_ = Mode::Data;
    frames_.clear();
    pluses_ = 0;
    repliesThisCall_ = 0;
    lastByte_ = now;
  }

  // ---- modem data mode ----

  void dataByte(std::uint8_t b, Clock::time_point now) {
    // "+++" counts as the escape only after a guard time of silence; the
    // pluses are held back until it is clear whether they are data.
    const auto guard = std::chrono::milliseconds(options_.guardMs);
    if (b == '+' && pluses_ < 3 && (pluses_ > 0 || now - lastByte_ >= guard)) {
      if (++pluses_ == 3) escapeAt_ = now;
      lastByte_ = now;
      return;
    }
    releasePluses();
    frames_.push_back(b);
    lastByte_ = now;
  }

  void releasePluses() {
    frames_.insert(frames_.end(), static_cast<std::size_t>(pluses_), std::uint8_t{'+'});
    pluses_ = 0;
  }

  void escapeTimer(Clock::time_point now) {
    if (mode_ != Mode::Data || pluses_ == 0) return;
    const auto guard = std::chrono::milliseconds(options_.guardMs);
    if (pluses_ == 3 && now - escapeAt_ >= guard) {
      if (options_.trace != nullptr) trace("ESCAPE");
      pluses_ = 0;
      mode_ = Mode::Command;
      send(Response("OK"));
    } else if (pluses_ < 3 && now - lastByte_ >= guard) {
      releasePluses();
      serveFrames(now);
    }
  }

  // ---- frames ----

  // A well-formed request to some address on the line, whether or not an
  // instrument has it: both address bytes alike, a read or write command and
  // the checksum right for that address. Every instrument on a shared line
  // hears the whole frame, so a request to another address is passed over as
  // a whole and never searched for a request inside it.
  [[nodiscard]] static bool IsRequest(std::span<const std::uint8_t> f) {
    if (f[0] != f[1] || (f[2] != 0x52 && f[2] != 0x43)) return false;
    const std::int64_t sum = std::int64_t{Word(f, 2)} + Word(f, 4) + AddressOf(f[0]);
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(sum) & 0xFFFFU) == Word(f, 6);
  }

  // Takes requests off the data received until one gets a reply, which the
  // line sends before it takes the next.
  void serveFrames(Clock::time_point now) {
    std::size_t at = 0;
    while (frames_.size() - at >= kRequestLength && mode_ == Mode::Data && !busy()) {
      const std::span<const std::uint8_t> f(frames_.data() + at, kRequestLength);
      if (!IsRequest(f)) {
        if (options_.trace != nullptr) trace("SKIP " + Hex(f.first(1)));
        ++at;
        continue;
      }
      at += kRequestLength;
      const sim::Request request = [&] {
        sim::Request r{};
        std::copy(f.begin(), f.end(), r.begin());
        return r;
      }();
      answer(request, now);
    }
    frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(at));
    if (mode_ != Mode::Data) frames_.clear();
  }

  bool draw(double rate) {
    return rate > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(faults_) < rate;
  }

  // The reply to a request taken at `now`, made now and sent when its time
  // has come: with `pace`, once the request and the reply would have crossed
  // the wire and the instrument turned round (the request came through the
  // pseudo-terminal at once), and after the delay.
  void answer(const sim::Request& request, Clock::time_point now) {
    if (options_.trace != nullptr) traceSettings();
    if (options_.trace != nullptr) trace("FRAME " + Hex(request));
    const std::int32_t address = AddressOf(request[0]);
    sim::Instrument* instrument = owner(address);
    if (instrument == nullptr) {
      if (options_.trace != nullptr) trace("NOBODY " + std::to_string(address));
      return;
    }
    if (instrument->loop(address)->silent) {
      if (options_.trace != nullptr) trace("SILENT");
      return;
    }
    if (draw(options_.dropRate)) {
      if (options_.trace != nullptr) trace("DROP");
      return;
    }
    auto reply = instrument->serve(request);
    if (!reply) {
      if (options_.trace != nullptr) trace("NOREPLY");
      return;
    }
    if (draw(options_.badChecksumRate)) {
      (*reply)[8] = static_cast<std::uint8_t>((*reply)[8] + 1);
      if (options_.trace != nullptr) trace("BADSUM");
    }
    for (const auto& [from, claimed] : options_.misaddressed) {
      if (from != address) continue;
      // The checksum word is seeded with the address: made for another one.
      const int sum = (*reply)[8] | ((*reply)[9] << 8U);
      const int moved = (sum + claimed - address + 0x10000) & 0xFFFF;
      (*reply)[8] = static_cast<std::uint8_t>(moved & 0xFF);
      (*reply)[9] = static_cast<std::uint8_t>(moved >> 8U);
      if (options_.trace != nullptr) {
        trace("MISADDRESSED " + std::to_string(address) + ' ' + std::to_string(claimed));
      }
    }
    Clock::duration wait = std::chrono::milliseconds(options_.delayMs);
    if (options_.pace) {
      wait += WireTime(kRequestLength + reply->size(), options_.line) +
              std::chrono::milliseconds(options_.turnaroundMs);
    }
    pending_ =
        Pending{now + wait, address, std::vector<std::uint8_t>(reply->begin(), reply->end())};
    if (wait <= Clock::duration::zero()) deliver();
  }

  // The pending reply goes out.
  void deliver() {
    Pending reply = std::move(*pending_);
    pending_.reset();
    std::vector<std::uint8_t>& bytes = reply.bytes;
    if (std::find(options_.collide.begin(), options_.collide.end(), reply.address) !=
        options_.collide.end()) {
      bytes = Overlapped(bytes);
      if (options_.trace != nullptr) trace("COLLIDE " + std::to_string(reply.address));
    }
    if (options_.trace != nullptr) {
      trace("ANSWER " + std::to_string(reply.address));
      trace("REPLY " + Hex(bytes));
    }
    if (options_.modem && options_.dropLineAfter > 0 &&
        ++repliesThisCall_ >= options_.dropLineAfter) {
      // The remote end goes away right after this reply: the caller's modem
      // reports the lost carrier.
      if (options_.trace != nullptr) trace("DROPLINE");
      const std::string lost = Response("NO CARRIER");
      bytes.insert(bytes.end(), lost.begin(), lost.end());
      connected_ = false;
      // What data is left goes unread, pluses held back too: back on line
      // starts afresh.
      mode_ = Mode::Command;
      pluses_ = 0;
    }
    send(bytes);
  }

  // A reply and its twin from a second instrument at the same address, sent
  // at once: the twin, which differs in its measured value, starts a few bit
  // times later; where both drive the wire a 0 wins, so the receiver takes
  // ten bytes that are neither reply.
  std::vector<std::uint8_t> Overlapped(const std::vector<std::uint8_t>& reply) {
    const unsigned shift = draw(0.5) ? 3 : 1;
    std::vector<std::uint8_t> twin = reply;
    twin[0] = static_cast<std::uint8_t>(twin[0] ^ 0x5A);
    std::vector<std::uint8_t> out(reply.size());
    unsigned carry = 0xFF;  // the twin's line idles high before it starts
    for (std::size_t i = 0; i < reply.size(); ++i) {
      // Bits go out least significant first: a later start moves them up.
      const unsigned late =
          ((static_cast<unsigned>(twin[i]) << shift) | (carry >> (8U - shift))) & 0xFFU;
      carry = twin[i];
      out[i] = static_cast<std::uint8_t>(reply[i] & late);
    }
    return out;
  }

  // The settings the far end gave the line, when they are new: a device
  // server in front of the simulator's pseudo-terminal sets them as its
  // clients ask.
  void traceSettings() {
    const std::optional<LineSettings> now = settings_ ? settings_() : std::nullopt;
    if (!now) return;
    const std::string text = "LINE " + std::to_string(now->baud) + ' ' + now->parity + ' ' +
                             std::to_string(now->dataBits) + ' ' + std::to_string(now->stopBits);
    if (text == lastSettings_) return;
    lastSettings_ = text;
    trace(text);
  }

  const SimOptions& options_;
  std::string tracePrefix_;  // before every trace line: which line, when there are several
  SettingsProbe settings_;
  std::vector<sim::Instrument> instruments_;  // all on this line, in the order given
  std::mt19937_64 faults_;
  std::vector<std::uint8_t> held_;    // received, waiting for the line to be free
  std::vector<std::uint8_t> frames_;  // data received and not yet taken as requests
  std::optional<Pending> pending_;
  std::vector<std::uint8_t> output_;  // to send now

  std::string lastSettings_;  // as last traced
  enum class Mode : std::uint8_t { Command, Data };
  Mode mode_;  // a modem starts in command mode, a plain line carries data only
  bool echo_ = true;
  bool connected_ = false;
  std::string commandLine_;
  int pluses_ = 0;
  Clock::time_point lastByte_;
  Clock::time_point escapeAt_;
  int repliesThisCall_ = 0;
};

// A descriptor held open and closed on going.
class HeldOpen {
 public:
  HeldOpen() = default;
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  ~HeldOpen() {
    if (fd_ >= 0) ::close(fd_);
  }
  void hold(int fd) { fd_ = fd; }

 private:
  int fd_ = -1;
};

// A line the loop serves: its port, the simulator behind it and the loop's
// bookkeeping of both.
struct Served {
  std::size_t index = 0;  // in line order, from 0
  std::unique_ptr<SerialLine> port;
  std::string path;  // of the pseudo-terminal's slave end; empty on a port
  // The simulator keeps the slave end of its pseudo-terminal open itself, so
  // that callers may come and go without the line hanging up under it. Held
  // open only, neither locked nor configured: the caller claims it.
  HeldOpen slave;
  // A pseudo-terminal made here, read and written with one system call
  // each; a port goes through its SerialLine (which speaks Telnet to a
  // device server, say).
  bool direct = false;
  std::optional<Simulator> sim;
  std::uint32_t events = 0;                  // asked of epoll now
  std::optional<Clock::time_point> queued;   // the earliest time on the loop's queue
  std::optional<Clock::time_point> stalled;  // since when its output found no room
  bool failed = false;
};

// Each line holds two descriptors (the pseudo-terminal's master and its
// slave held open): the soft limit of open files is raised to the hard one
// when they would not fit under it.
void MakeRoomForDescriptors(int lines) {
  const rlim_t needed = static_cast<rlim_t>(lines) * 2 + 16;  // and standard streams, epoll
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    throw std::runtime_error(std::string("cannot read the limit of open files: ") +
                             std::strerror(errno));
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
    throw std::runtime_error(std::to_string(lines) + " lines need " + std::to_string(needed) +
                             " open files, and this process may have at most " +
                             std::to_string(limit.rlim_max) +
                             " (the hard limit: ulimit -Hn); serve fewer lines per simulator");
  }
  const rlim_t before = limit.rlim_cur;
  // No higher than the hard limit; without one, as high as the lines need
  // (the kernel takes no unlimited number of open files).
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? needed : limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    throw std::runtime_error("cannot raise the limit of open files from " + std::to_string(before) +
                             " for " + std::to_string(lines) + " lines: " + std::strerror(errno));
  }
}

std::unique_ptr<Served> OpenLine(const SimOptions& o, std::size_t index, Clock::time_point now) {
  auto line = std::make_unique<Served>();
  line->index = index;
  if (o.port.empty()) {
    Pty pty = OpenPty(o.line);
    const int slave = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) throw std::runtime_error(pty.slavePath + ": cannot hold the slave open");
    line->slave.hold(slave);
    line->port = std::move(pty.master);
    line->path = std::move(pty.slavePath);
    line->direct = true;
  } else {
    line->port = std::make_unique<SerialLine>(o.port, o.line);
  }
  std::string prefix = o.lines > 1 ? "line " + std::to_string(index + 1) + ": " : "";
  line->sim.emplace(
      o, LineSeed(o.seed, static_cast<int>(index)), std::move(prefix),
      [port = line->port.get()] { return port->currentSettings(); }, now);
  return line;
}

// The lines one thread serves: epoll over their descriptors for what
// arrives and what may be sent, and a queue of the times their simulators
// wait for (a reply due, a guard time, a write that found no room), the
// earliest of which bounds each wait.
class Switchboard {
 public:
  Switchboard(const SimOptions& options, std::vector<std::unique_ptr<Served>> lines,
              std::ostream& out, std::ostream& err)
      : options_(options), lines_(std::move(lines)), out_(out), err_(err) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
    for (const auto& line : lines_) {
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = line->index;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, line->port->fd(), &e) != 0) {
        const int error = errno;
        ::close(epoll_);
        throw std::runtime_error(line->port->name() +
                                 ": cannot wait on it: " + std::strerror(error));
      }
      line->events = EPOLLIN;
    }
    live_ = lines_.size();
  }
  Switchboard(const Switchboard&) = delete;
  Switchboard& operator=(const Switchboard&) = delete;
  ~Switchboard() { ::close(epoll_); }

  // Serves until `stop` (or until no line is left); 0, or 1 when a line
  // failed.
  int run(const std::atomic<bool>& stop) {
    std::vector<std::size_t> due;
    while (!stop.load() && live_ > 0) {
      signals();
      const int ready = wait(timeout(Clock::now()));
      const auto now = Clock::now();
      for (int i = 0; i < ready; ++i) {
        Served& line = *lines_[events_[static_cast<std::size_t>(i)].data.u64];
        if (!line.failed) onEvent(line, events_[static_cast<std::size_t>(i)].events, now);
      }
      // The times that have come; what they queue anew waits for the next round.
      due.clear();
      while (!queue_.empty() && queue_.top().first <= now) {
        const auto [at, index] = queue_.top();
        queue_.pop();
        if (lines_[index]->queued == at) lines_[index]->queued.reset();
        due.push_back(index);
      }
      for (const std::size_t index : due) {
        if (!lines_[index]->failed) pump(*lines_[index], now);
      }
    }
    const auto now = Clock::now();
    for (const auto& line : lines_) {
      if (line->failed) continue;
      line->sim->end();
      if (!line->sim->output().empty()) flush(*line, now);
    }
    return failed_ ? 1 : 0;
  }

 private:
  using Due = std::pair<Clock::time_point, std::size_t>;

  void signals() {
    if (options_.snapshot != nullptr && options_.snapshot->exchange(false)) {
      for (const auto& line : lines_) line->sim->writeSnapshot(out_);
      out_.flush();
    }
    if (options_.toggleSilent != nullptr && options_.toggleSilent->exchange(false)) {
      for (const auto& line : lines_) line->sim->toggleSilent();
    }
  }

  // Until the earliest time queued, and no longer than the poll interval.
  [[nodiscard]] Clock::duration timeout(Clock::time_point now) const {
    if (queue_.empty()) return kPoll;
    return std::clamp<Clock::duration>(queue_.top().first - now, Clock::duration::zero(), kPoll);
  }

  // Waits for events, to the nanosecond where the kernel can (epoll_pwait2
  // since Linux 5.11), else rounded up to the millisecond: never early.
  int wait(Clock::duration timeout) {
    int ready = 0;
    if (precise_) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
      const timespec ts{static_cast<time_t>(ns / 1'000'000'000),
                        static_cast<long>(ns % 1'000'000'000)};
      ready =
          ::epoll_pwait2(epoll_, events_.data(), static_cast<int>(events_.size()), &ts, nullptr);
      if (ready < 0 && errno == ENOSYS) precise_ = false;
    }
    if (!precise_) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
      ready = ::epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()),
                           static_cast<int>(ms));
    }
    if (ready >= 0) return ready;
    if (errno == EINTR) return 0;
    throw std::runtime_error(std::string("epoll: ") + std::strerror(errno));
  }

  void onEvent(Served& line, std::uint32_t events, Clock::time_point now) {
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !read(line, events, now)) return;
    pump(line, now);
  }

  // Hands what the line received to its simulator; false when the line
  // failed.
  bool read(Served& line, std::uint32_t events, Clock::time_point now) {
    std::size_t got = 0;
    if (!line.direct) {
      try {
        got = line.port->readSome(chunk_, 0);
      } catch (const std::exception& e) {
        fail(line, e.what());
        return false;
      }
    } else {
      // With the slave held open a pseudo-terminal's master never hangs up:
      // if it does, the line is gone.
      if ((events & EPOLLIN) == 0) {
        const bool hungUp = (events & EPOLLHUP) != 0;
        fail(line,
             line.port->name() + (hungUp ? ": the line hung up" : ": the line reports an error"));
        return false;
      }
      const ssize_t n = ::read(line.port->fd(), chunk_.data(), chunk_.size());
      if (n == 0) {
        fail(line, line.port->name() + ": the line hung up");
        return false;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return true;
        fail(line, line.port->name() + ": read failed: " + std::strerror(errno));
        return false;
      }
      got = static_cast<std::size_t>(n);
    }
    if (got > 0) line.sim->received({chunk_.data(), got}, now);
    return true;
  }

  // Lets the simulator do what is due and sends what it has to send, as long
  // as the line takes it; then asks epoll and the queue for what comes next.
  void pump(Served& line, Clock::time_point now) {
    Simulator& sim = *line.sim;
    if (line.stalled && now - *line.stalled >= kWriteStall) {
      line.stalled.reset();
      sim.sendFailed(line.port->name() + ": write timed out");
    }
    for (;;) {
      sim.advance(now);
      if (sim.output().empty() || !flush(line, now)) break;
    }
    watch(line);
  }

  // Writes the simulator's output; true when it has all gone (or been given
  // up), false when the rest waits for the line to take it.
  bool flush(Served& line, Clock::time_point now) {
    Simulator& sim = *line.sim;
    const std::span<const std::uint8_t> bytes = sim.output();
    if (!line.direct) {
      try {
        line.port->write(bytes);
        sim.sent(bytes.size());
      } catch (const std::exception& e) {
        sim.sendFailed(e.what());
      }
      return true;
    }
    const ssize_t n = ::write(line.port->fd(), bytes.data(), bytes.size());
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      line.stalled.reset();
      sim.sendFailed(line.port->name() + ": write failed: " + std::strerror(errno));
      return true;
    }
    if (n > 0) {
      sim.sent(static_cast<std::size_t>(n));
      line.stalled.reset();
    }
    if (sim.output().empty()) return true;
    if (!line.stalled) line.stalled = now;
    return false;
  }

  // Reads the line while it has room for input, waits for room to write
  // while output waits, and queues the next time it waits for.
  void watch(Served& line) {
    const Simulator& sim = *line.sim;
    const std::uint32_t wanted =
        (sim.full() ? 0U : std::uint32_t{EPOLLIN}) | (sim.output().empty() ? 0U : EPOLLOUT);
    if (wanted != line.events) {
      epoll_event e{};
      e.events = wanted;
      e.data.u64 = line.index;
      if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, line.port->fd(), &e) != 0) {
        fail(line, line.port->name() + ": cannot wait on it: " + std::strerror(errno));
        return;
      }
      line.events = wanted;
    }
    std::optional<Clock::time_point> next = sim.due();
    if (line.stalled)
      next = std::min(next.value_or(Clock::time_point::max()), *line.stalled + kWriteStall);
    if (next && (!line.queued || *next < *line.queued)) {
      queue_.emplace(*next, line.index);
      line.queued = next;
    }
  }

  // The line is said on the error stream and left; the others go on.
  void fail(Served& line, const std::string& why) {
    err_ << why << '\n' << std::flush;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, line.port->fd(), nullptr);
    line.failed = true;
    failed_ = true;
    --live_;
  }

  const SimOptions& options_;
  std::vector<std::unique_ptr<Served>> lines_;
  std::ostream& out_;
  std::ostream& err_;
  int epoll_ = -1;
  bool precise_ = true;  // epoll_pwait2 there
  std::size_t live_ = 0;
  bool failed_ = false;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> queue_;
  std::array<epoll_event, 64> events_{};
  std::array<std::uint8_t, 4096> chunk_{};
};

}  // namespace

std::uint64_t LineSeed(std::uint64_t seed, int line) {
  constexpr std::uint64_t kSpread = 0xA0761D6478BD642FU;  // odd: every line a seed of its own
  return seed ^ (static_cast<std::uint64_t>(line) * kSpread);
}

int RunSimulator(const SimOptions& options, std::ostream& out, std::ostream& err,
                 const std::atomic<bool>& stop) {
  try {
    if (const std::string bad = CheckOptions(options); !bad.empty()) {
      err << bad << '\n';
      return 1;
    }
    MakeRoomForDescriptors(options.lines);
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Served>> lines;
    lines.reserve(static_cast<std::size_t>(options.lines));
    for (int k = 0; k < options.lines; ++k) {
      lines.push_back(OpenLine(options, static_cast<std::size_t>(k), now));
    }
    for (const auto& line : lines) {
      if (line->direct) out << "PTY " << line->path << '\n';
    }
    out.flush();
    // Every line is set alike: what one could not take, none could.
    const SerialLine& first = *lines.front()->port;
    if (!first.unapplied().empty()) {
      err << first.name() << ": " << first.unapplied();
      if (lines.size() > 1) err << " (nor on the other " << lines.size() - 1 << " lines)";
      err << '\n';
    }
    Switchboard board(options, std::move(lines), out, err);
    return board.run(stop);
  } catch (const std::exception& e) {
    err << e.what() << '\n';
    return 1;
  }
}

void WriteSnapshot(std::span<const sim::Instrument> instruments, std::ostream& out) {
  for (const sim::Instrument& instrument : instruments) {
    for (const auto& loop : instrument.loops()) {
      out << "LOOP " << loop.address << " PV " << std::lround(loop.pv) << " MV "
          << static_cast<int>(loop.mv) << " ALARM "
          << static_cast<int>(sim::Instrument::AlarmBits(loop)) << " SILENT "
          << (loop.silent ? 1 : 0) << " P";
      for (std::size_t code = 0; code < loop.params.size(); ++code) {
        if (loop.params[code] != 0) out << ' ' << code << '=' << loop.params[code];
      }
      out << '\n';
    }
  }
  out << "END\n";
}

}  // namespace qz::lines
