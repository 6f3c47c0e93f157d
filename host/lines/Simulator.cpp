// The instrument simulator on a line: frames taken off a byte stream, the
// faults of a bad line, and a Hayes modem in front when asked for.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "frame/Format.h"
#include "host/lines/Lines.h"
#include "host/lines/Lists.h"
#include "link/Devbas.h"

namespace qz::lines {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 10;  // how soon the loop notices `stop` and guard times
constexpr std::size_t kRequestLength = 8;
constexpr std::size_t kLongestCommand = 256;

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
  return {};
}

class Simulator {
 public:
  Simulator(const SimOptions& options, SerialLine& line, std::ostream& out)
      : options_(options),
        line_(line),
        out_(out),
        instruments_(MakeInstruments(options)),
        // Faults draw from their own sequence so that the instrument's values
        // follow the same course with or without them.
        faults_(options.seed ^ 0x9E3779B97F4A7C15ULL),
        mode_(options.modem ? Mode::Command : Mode::Data),
        lastByte_(Clock::now()) {
    for (sim::Instrument& instrument : instruments_) {
      instrument.frozen = options.frozen;
      for (const std::int32_t address : options.silent) instrument.setSilent(address, true);
    }
  }

  void run(const std::atomic<bool>& stop) {
    std::array<std::uint8_t, 512> chunk{};
    while (!stop.load()) {
      if (options_.snapshot != nullptr && options_.snapshot->exchange(false)) {
        WriteSnapshot(instruments_, out_);
        out_.flush();
      }
      if (options_.toggleSilent != nullptr && options_.toggleSilent->exchange(false)) {
        for (sim::Instrument& instrument : instruments_) {
          for (const std::int32_t address : options_.silent) {
            if (const auto* loop = instrument.loop(address)) {
              instrument.setSilent(address, !loop->silent);
            }
          }
        }
        if (options_.trace != nullptr) trace("TOGGLESILENT");
      }
      const std::size_t got = line_.readSome(chunk, kPollMs);
      const auto now = Clock::now();
      if (got > 0) received({chunk.data(), got}, now, stop);
      if (options_.modem) escapeTimer(now, stop);
    }
    if (options_.modem && connected_) {
      if (options_.trace != nullptr) trace("DROPLINE");
      send(Response("NO CARRIER"));
    }
  }

 private:
  // The first instrument is the one the in-process simulated host builds;
  // the others draw their noise from sequences of their own.
  static std::vector<sim::Instrument> MakeInstruments(const SimOptions& o) {
    std::vector<sim::Instrument> instruments;
    instruments.reserve(o.addresses.size());
    for (std::size_t unit = 0; unit < o.addresses.size(); ++unit) {
      const std::uint64_t seed = o.seed ^ (unit * 0xD1B54A32D192ED03ULL);
      instruments.emplace_back(sim::InstrumentConfig{o.model, o.addresses[unit], o.loops, seed},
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

  static std::string Response(std::string_view text) { return "\r\n" + std::string(text) + "\r\n"; }

  void trace(std::string_view line) {
    if (options_.trace != nullptr) *options_.trace << line << '\n' << std::flush;
  }

  void send(std::span<const std::uint8_t> bytes) {
    try {
      line_.write(bytes);
    } catch (const std::exception& e) {
      // A caller that stopped reading loses this answer; the simulator goes on.
      if (options_.trace != nullptr) trace(std::string("WRITEFAIL ") + e.what());
    }
  }
  void send(std::string_view text) {
    send({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }

  void received(std::span<const std::uint8_t> bytes, Clock::time_point now,
                const std::atomic<bool>& stop) {
    if (options_.trace != nullptr) trace("RX " + Hex(bytes));
    if (!options_.modem) {
      frames_.insert(frames_.end(), bytes.begin(), bytes.end());
      serveFrames(stop);
      return;
    }
    std::string toSend;  // echo and answers, in the order a modem sends them
    for (const std::uint8_t b : bytes) {
      if (mode_ == Mode::Command) {
        if (echo_) toSend += static_cast<char>(b);
        commandByte(b, toSend);
      } else {
        dataByte(b, now);
      }
    }
    if (!toSend.empty()) send(toSend);
    if (mode_ == Mode::Data) serveFrames(stop);
  }

  // ---- modem command mode ----

  // Answers are appended to `answer`, which goes out after the echo of the
  // same bytes, as a modem answers after echoing the command.
  void commandByte(std::uint8_t b, std::string& answer) {
    if (b == '\n') return;
    if (b != '\r') {
      if (commandLine_.size() < kLongestCommand) commandLine_ += static_cast<char>(b);
      return;
    }
    const std::string line = std::move(commandLine_);
    commandLine_.clear();
    answer += commandAnswer(line);
  }

  std::string commandAnswer(const std::string& raw) {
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
      goOnline();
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
      goOnline();
      return Response("CONNECT " + std::to_string(options_.line.baud));
    }
    return Response("ERROR");
  }

  void goOnline() {
    mode_ = Mode::Data;
    frames_.clear();
    pluses_ = 0;
    repliesThisCall_ = 0;
    lastByte_ = Clock::now();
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

  void escapeTimer(Clock::time_point now, const std::atomic<bool>& stop) {
    if (mode_ != Mode::Data || pluses_ == 0) return;
    const auto guard = std::chrono::milliseconds(options_.guardMs);
    if (pluses_ == 3 && now - escapeAt_ >= guard) {
      if (options_.trace != nullptr) trace("ESCAPE");
      pluses_ = 0;
      mode_ = Mode::Command;
      send(Response("OK"));
    } else if (pluses_ < 3 && now - lastByte_ >= guard) {
      releasePluses();
      serveFrames(stop);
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

  void serveFrames(const std::atomic<bool>& stop) {
    std::size_t at = 0;
    while (frames_.size() - at >= kRequestLength && mode_ == Mode::Data) {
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
      answer(request, stop);
    }
    frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(at));
    if (mode_ != Mode::Data) frames_.clear();
  }

  bool draw(double rate) {
    return rate > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(faults_) < rate;
  }

  void answer(const sim::Request& request, const std::atomic<bool>& stop) {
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
    if (options_.pace) {
      // The request came through the pseudo-terminal at once: its time on
      // the wire is waited here together with the reply's.
      const LineSettings& l = options_.line;
      const int bits = 1 + l.dataBits + (l.parity == 'N' ? 0 : 1) + l.stopBits;
      const auto wireUs = static_cast<std::int64_t>(kRequestLength + reply->size()) * bits *
                          1'000'000 / std::max(l.baud, 1);
      sleepUnlessStoppedUs(wireUs + std::int64_t{options_.turnaroundMs} * 1000, stop);
    }
    sleepUnlessStopped(options_.delayMs, stop);
    std::vector<std::uint8_t> bytes(reply->begin(), reply->end());
    if (std::find(options_.collide.begin(), options_.collide.end(), address) !=
        options_.collide.end()) {
      bytes = Overlapped(bytes);
      if (options_.trace != nullptr) trace("COLLIDE " + std::to_string(address));
    }
    if (options_.trace != nullptr) {
      trace("ANSWER " + std::to_string(address));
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
      mode_ = Mode::Command;
    }
    send(bytes);
  }

  static void sleepUnlessStoppedUs(std::int64_t us, const std::atomic<bool>& stop) {
    const auto until = Clock::now() + std::chrono::microseconds(us);
    while (!stop.load() && Clock::now() < until) {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(kPollMs)));
    }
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
    const std::optional<LineSettings> now = line_.currentSettings();
    if (!now) return;
    const std::string text = "LINE " + std::to_string(now->baud) + ' ' + now->parity + ' ' +
                             std::to_string(now->dataBits) + ' ' + std::to_string(now->stopBits);
    if (text == lastSettings_) return;
    lastSettings_ = text;
    trace(text);
  }

  static void sleepUnlessStopped(int ms, const std::atomic<bool>& stop) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!stop.load() && Clock::now() < until) {
      std::this_thread::sleep_for(
          std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(kPollMs)));
    }
  }

  const SimOptions& options_;
  SerialLine& line_;
  std::ostream& out_;
  std::vector<sim::Instrument> instruments_;  // all on this line, in the order given
  std::mt19937_64 faults_;
  std::vector<std::uint8_t> frames_;  // data received and not yet taken as requests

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

}  // namespace

int RunSimulator(const SimOptions& options, std::ostream& out, std::ostream& err,
                 const std::atomic<bool>& stop) {
  try {
    if (const std::string bad = CheckOptions(options); !bad.empty()) {
      err << bad << '\n';
      return 1;
    }
    std::unique_ptr<SerialLine> line;
    // The simulator keeps the slave end of its pseudo-terminal open itself, so
    // that callers may come and go without the line hanging up under it.
    // Held open only, neither locked nor configured: the caller claims it.
    struct Held {
      int fd = -1;
      Held() = default;
      Held(const Held&) = delete;
      Held& operator=(const Held&) = delete;
      ~Held() {
        if (fd >= 0) ::close(fd);
      }
    } slaveHeld;
    if (options.port.empty()) {
      Pty pty = OpenPty(options.line);
      slaveHeld.fd = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (slaveHeld.fd < 0) {
        throw std::runtime_error(pty.slavePath + ": cannot hold the slave open");
      }
      line = std::move(pty.master);
      out << "PTY " << pty.slavePath << '\n' << std::flush;
    } else {
      line = std::make_unique<SerialLine>(options.port, options.line);
    }
    if (!line->unapplied().empty()) err << line->name() << ": " << line->unapplied() << '\n';
    Simulator simulator(options, *line, out);
    simulator.run(stop);
    return 0;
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
