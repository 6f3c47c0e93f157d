// The bench host's line layer (Linux): serial ports and pseudo-terminals
// opened raw, the parent devices that carry the drivers' request frames over
// a serial line or a Hayes-compatible modem, and the instrument simulator as
// the main loop of a process sitting on the other end of such a line. The
// Windows build has the serial line (a COM port) and the parent devices only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/Dispatch.h"
#include "host/lines/Lists.h"
#include "host/lines/NetLine.h"
#include "sim/Instrument.h"

namespace qz::lines {

struct LineSettings {
  int baud = 9600;
  char parity = 'N';  // 'N', 'E' or 'O'
  int dataBits = 8;   // 5 to 8
  int stopBits = 1;   // 1 or 2
};

// What no line can take of the framing in `settings` (parity, data bits,
// stop bits), in words; empty when every line type can apply it. The speed
// each line judges itself: a port knows which rates it has.
[[nodiscard]] std::string FramingProblem(const LineSettings& settings);

// The line speeds a port can be set to, one list for the command line and
// the plant file alike.
inline constexpr std::array<int, 15> kLineSpeeds{300,    600,    1200,   2400,   4800,
                                                 9600,   19200,  38400,  57600,  115200,
                                                 230400, 460800, 500000, 921600, 1000000};
// Why `baud` is no line speed ("not a line speed: 9601 (one of 300,...)"),
// or empty.
[[nodiscard]] std::string LineSpeedProblem(std::string_view baud);

// A serial device or pseudo-terminal in raw mode (no echo, no translation,
// no flow control, modem control lines ignored). A port opened by path is
// held exclusively (an advisory lock and the terminal's exclusive mode); one
// that another program holds so is refused with that reason. Every failure to open or
// configure it, and every read or write error, raises std::runtime_error
// naming the line. Not thread-safe: one user at a time.
// On Linux a path of the form "tcp://HOST:PORT" or "rfc2217://HOST:PORT"
// (NetLine.h) reaches a serial device server over TCP instead: the
// connection stands for the port, its loss for an unplugged adapter; over
// RFC 2217 the settings go to the server's port and discardInput() purges
// the server's receive buffer too.
// On Linux a path of the form "tcp://HOST:PORT" or "rfc2217://HOST:PORT"
// (NetLine.h) reaches a serial device server over TCP instead: the
// connection stands for the port, its loss for an unplugged adapter; over
// RFC 2217 the settings go to the server's port and discardInput() purges
// the server's receive buffer too.
// On Windows the line is a COM port ("COM3", "\\.\COM10"; host/win).
class SerialLine {
 public:
  SerialLine(const std::string& path, const LineSettings& settings);
#ifndef _WIN32
  // Takes ownership of an open terminal descriptor (e.g. a pseudo-terminal
  // master) and configures it; `name` is used in error texts.
  SerialLine(int fd, std::string name, const LineSettings& settings);
#endif
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;
  ~SerialLine();

  // Drops everything received so far and not yet read.
  void discardInput();
  // Everything received so far and not yet read, without waiting.
  std::vector<std::uint8_t> readAvailable();
  // Writes all bytes or raises (a line that takes nothing for two seconds
  // counts as broken).
  void write(std::span<const std::uint8_t> bytes);
  void writeText(std::string_view text);
  // Waits until everything written has left the port.
  void drain();
  // Reads until `into` is full or `timeoutMs` has passed since the call;
  // returns the number of bytes stored.
  std::size_t read(std::span<std::uint8_t> into, int timeoutMs);
  // Waits up to `timeoutMs` for at least one byte, then returns what is
  // there (at most into.size()); 0 on timeout.
  std::size_t readSome(std::span<std::uint8_t> into, int timeoutMs);
  // One line of a modem's answer: the text up to CR, LF or CR LF (the LF
  // after a CR is waited for briefly), blank lines skipped; "" when no whole
  // line arrives within `timeoutMs` (a partial line stays for the next call).
  std::string readLine(int timeoutMs);
  // Raises or lowers DTR; false where the line has no such signal (a
  // pseudo-terminal).
  bool setDtr(bool on) noexcept;

#ifndef _WIN32
  [[nodiscard]] int fd() const {
    return fd_;
  }
#endif
  [[nodiscard]] const std::string& name() const {
    return name_;
  }
  // What of the settings asked for the line could not take, and why; empty
  // when it took them all. A pseudo-terminal carries whole bytes without
  // framing: it runs at 8 data bits and no parity whatever is asked.
  [[nodiscard]] const std::string& unapplied() const {
    return unapplied_;
  }
  // The settings the line was configured with.
  [[nodiscard]] const LineSettings& settings() const {
    return settings_;
  }
  // Whether bytes take their time on a wire at the line's settings: a
  // serial port does, a pseudo-terminal hands them over at once (unless told
  // to stand in for a wire, as a test of line timing does).
  [[nodiscard]] bool wire() const {
    return wire_;
  }
  void standInForWire() {
    wire_ = true;
  }
#ifndef _WIN32
  // The settings the terminal runs at now, read back from it: on the master
  // end of a pseudo-terminal, what the program at the slave end (a device
  // server, say) last set. A pseudo-terminal keeps the baud rate, the stop
  // bits and the odd-parity flag of such a setting but clears the
  // parity-enable flag and the character size: there parity reads 'O' when
  // odd parity was set and 'N' for none and even alike, and data bits 8.
  // nullopt when the terminal cannot be read (a connection).
  [[nodiscard]] std::optional<LineSettings> currentSettings() const;
#endif

 private:
  // Moves what arrives within `timeoutMs` into pending_; false on timeout.
  bool fill(int timeoutMs);
  void configure(const LineSettings& settings);
#ifndef _WIN32
  // Locks the port for this program alone; raises when another holds it.
  void claim();
  // Connects to a serial device server; raises naming host and port.
  void connect(const NetAddress& address);
  // Sends the line settings over RFC 2217 and waits for the server's answer.
  void configureRemote(const LineSettings& settings);
  // Writes bytes as they go on the connection or port.
  void send(std::span<const std::uint8_t> bytes);
#endif

#ifdef _WIN32
  void* handle_ = nullptr;  // the port's HANDLE
#else
  int fd_ = -1;
  bool exclusive_ = false;               // in the terminal's exclusive mode by us
  bool socket_ = false;                  // a connection to a serial device server
  std::optional<ComPortTelnet> telnet_;  // set over RFC 2217
  bool negotiating_ = false;             // waiting for the server's answer to the settings
#endif
  std::string name_;
  std::string unapplied_;
  LineSettings settings_;
  bool wire_ = true;
  std::deque<std::uint8_t> pending_;  // received, not yet handed out
};

// How long `bytes` characters take on the wire at `settings`: a start bit,
// the data bits, the parity bit if any and the stop bits each.
[[nodiscard]] std::chrono::microseconds WireTime(std::size_t bytes, const LineSettings& settings);

// What keeps a parent device from taking a reply meant for an earlier
// request (a reply carries no parameter code, so a late one reads as a good
// reply to whatever was asked next):
//  - stale input is discarded immediately before each request;
//  - a reply that starts arriving before the request could have reached the
//    instrument is discarded: input already there once the request has left
//    the port, or, on a wire, within the request's time on the wire;
//  - after an exchange that did not end with one clean reply (a timeout, a
//    short or discarded reply), the line is drained before the next request
//    until it has been quiet for a guard time: the reply timeout of the
//    failed exchange, at most kLongestGuardMs. An instrument that answers
//    later than that after its timeout can still be mistaken; nothing on the
//    wire tells such a reply apart;
//  - from such a failure on, until an exchange has ended cleanly, a full
//    reply must be followed by silence for three and a half character
//    times (at least 2 ms): more bytes right behind it mean that replies to
//    several requests were queued (an instrument, or the program behind a
//    pseudo-terminal, that stalled and caught up), and the reply is
//    discarded. A line without failures never waits for this.
inline constexpr int kLongestGuardMs = 1000;

class ReplyGuard {
 public:
  // The exchange that used `timeoutMs` did not end with one clean reply.
  void unsettle(int timeoutMs);
  // Before a request: drains the line until it has been quiet for the guard
  // time when an exchange failed, then discards what is left. With `keep`,
  // returns the bytes thrown away (the modem looks in them for a lost
  // carrier).
  std::vector<std::uint8_t> settle(SerialLine& line, bool keep);
  // Sends the request in `buffer` and reads a reply of `replyLength` bytes
  // into its start within `timeoutMs`; the number of reply bytes taken (0
  // for a reply discarded by the rules above). Bytes found before the reply
  // or right behind it go to `behind` (a reply with bytes behind it is
  // refused unless `accept` says they are harmless).
  std::int32_t exchange(SerialLine& line, std::span<std::uint8_t> buffer, std::size_t count,
                        std::size_t replyLength, int timeoutMs,
                        bool (*accept)(std::span<const std::uint8_t> behind) = nullptr,
                        std::vector<std::uint8_t>* behind = nullptr);
  // How many replies were discarded as early or queued.
  [[nodiscard]] std::uint64_t discarded() const { return discarded_; }
  // The last exchange's time from its request leaving the port to its full
  // reply (the draining before it not counted); none when no full reply came.
  [[nodiscard]] std::optional<std::chrono::microseconds> lastReply() const { return lastReply_; }

 private:
  std::optional<std::chrono::microseconds> lastReply_;
  bool unsettled_ = false;  // drain before the next request
  bool suspect_ = false;    // no clean exchange since a failure
  std::chrono::steady_clock::time_point since_{};
  int guardMs_ = 0;
  std::uint64_t discarded_ = 0;
};

// A new pseudo-terminal: its master end as a raw line, and the path of the
// slave end that another program opens as its serial port.
struct Pty {
  std::unique_ptr<SerialLine> master;
  std::string slavePath;
};
Pty OpenPty(const LineSettings& settings = {});

// A telephone number that may go into a dial command: digits, blanks and
// + * # , - ( ) W P T (the dial modifiers in upper case only; lower case
// letters are refused like every other character), with at least one digit,
// * or #. Anything else, a semicolon or a line break above all, would let the
// number carry further modem commands.
// At most kMaxPhoneLength characters: longer is no telephone number, and a
// modem's command line is short.
inline constexpr std::size_t kMaxPhoneLength = 64;
[[nodiscard]] bool ValidPhoneNumber(std::string_view number);

// Parent devices over a line. Members answered by name:
//  - the exchange, `ComOutInDat(buffer, n, 1, 10, 0, timeout)` on the serial
//    parent and `ComOutInDatModem(buffer, n, 1, 10, 0, timeout, phone)` on the
//    modem parent: sends the first n bytes of the buffer (a byte array, by
//    reference), reads the reply of the length given by the fourth argument
//    into the buffer's start within `timeout` milliseconds and returns the
//    number of reply bytes received (10 for a full reply). The third and fifth
//    arguments are accepted and not used. Line trouble (timeout, short reply,
//    broken line, refused number, no connection) is a result other than the
//    reply length, never an error; malformed arguments raise HostError;
//  - `RegistChild`, `ListenPhone` and `InitDevRun`, which the setup tool
//    calls: answered with 0.
// The constructors raise std::runtime_error when the line cannot be opened.
// Called from one thread at a time.
class SerialParent final : public Dispatch {
 public:
  SerialParent(const std::string& path, const LineSettings& settings);
  explicit SerialParent(std::unique_ptr<SerialLine> line);

  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) override;
  [[nodiscard]] SerialLine& line() { return *line_; }
  // What the port itself reported at the last exchange (a read or write
  // error, the line hung up: an adapter unplugged, for instance); empty when
  // the exchange got as far as the reply or its timeout. A port in fault
  // stays in fault until it is opened again.
  [[nodiscard]] const std::string& lineFault() const { return fault_; }
  // The last exchange's time from its request to its reply (ReplyGuard).
  [[nodiscard]] std::optional<std::chrono::microseconds> lastReply() const {
    return guard_.lastReply();
  }

 private:
  std::unique_ptr<SerialLine> line_;
  ReplyGuard guard_;
  std::string fault_;
};

// A parent device with a reply timeout of its own in place of the one the
// driver passes (the exchange's sixth argument): a scan's, or a line's as
// measured at commissioning. Everything else goes to `inner` unchanged.
class ReplyTimeoutParent final : public Dispatch {
 public:
  ReplyTimeoutParent(ObjectRef inner, int timeoutMs)
      : inner_(std::move(inner)), timeoutMs_(timeoutMs) {}
  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) override {
    return invokeWithModes(name, kind, args, 0);
  }
  Value invokeWithModes(std::string_view name, CallKind kind, std::span<Value> args,
                        std::uint32_t byValue) override;

 private:
  ObjectRef inner_;
  int timeoutMs_;
};

struct ModemTiming {
  int guardMs = 1000;           // silence before and after "+++"
  int commandTimeoutMs = 3000;  // answer to an AT command
  int dialTimeoutMs = 60000;    // from ATD to CONNECT
  // Optional: once it turns true (from any thread), a dial under way is
  // given up within a tenth of a second, as if it had timed out, so that a
  // program that is stopping need not wait out the dial timeout.
  const std::atomic<bool>* abandonDial = nullptr;
};

// The modem parent: before an exchange it dials the number with ATD (after
// ATZ and ATE0 on first use) unless the line is already up to that number,
// waits for CONNECT and keeps the line up between exchanges. It hangs up
// (guard time, "+++", guard time, "ATH") when the number changes, on
// hangUp() and on destruction; after NO CARRIER it dials again at the next
// exchange. A number that ValidPhoneNumber refuses fails the exchange with
// nothing written to the line and the line left as it was.
class ModemParent final : public Dispatch {
 public:
  ModemParent(const std::string& path, const LineSettings& settings, ModemTiming timing = {});
  explicit ModemParent(std::unique_ptr<SerialLine> line, ModemTiming timing = {});
  ModemParent(const ModemParent&) = delete;
  ModemParent& operator=(const ModemParent&) = delete;
  ~ModemParent() override;

  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) override;
  // Ends the call if there is one. Never raises.
  void hangUp() noexcept;

  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] const std::string& connectedNumber() const { return number_; }
  [[nodiscard]] SerialLine& line() { return *line_; }
  // As SerialParent::lineFault.
  [[nodiscard]] const std::string& lineFault() const { return fault_; }

 private:
  std::int32_t exchange(std::span<Value> args);
  bool dial(const std::string& number);
  bool command(std::string_view text);
  // The modem's next final result; "" on timeout, or when `abandonable` and
  // the dial is abandoned.
  std::string awaitResult(int timeoutMs, bool abandonable = false);
  // From data mode back to command mode; the modem's answer ("" for none).
  std::string escape();
  // Looks for NO CARRIER in bytes received while on line; true when found.
  bool carrierLost(std::span<const std::uint8_t> bytes);
  void checkCarrier();

  std::unique_ptr<SerialLine> line_;
  ModemTiming timing_;
  bool initialised_ = false;  // ATZ and ATE0 done
  bool connected_ = false;
  std::string number_;
  std::string tail_;  // the last bytes received on line, for NO CARRIER split across reads
  ReplyGuard guard_;
  std::string fault_;
};

struct SimOptions {
  sim::Model model = sim::Model::Qz34m;
  int loops = 6;  // per instrument
  // One instrument of `model` per entry, its first loop at that address, all
  // on the same line: a QZ34M occupies `loops` consecutive addresses, a QZ46
  // one. The ranges must not overlap and must lie within the bus addresses,
  // so that a request names exactly one loop on the line.
  std::vector<std::int32_t> addresses{1};
  std::uint64_t seed = 1;
  bool frozen = false;  // the instrument answers its values as set, without drift
  bool modem = false;
  std::string port;  // empty: make a pseudo-terminal
  LineSettings line;
  double dropRate = 0;               // share of requests left unanswered
  double badChecksumRate = 0;        // share of replies sent with a wrong checksum
  std::vector<std::int32_t> silent;  // addresses that never answer
  // Addresses at which a second instrument, set to the same address, answers
  // too: both replies go out at once and what arrives is garbled (on a bus
  // where a driven 0 wins, the two ANDed, the second a few bit times behind).
  std::vector<std::int32_t> collide;
  // Loops that answer with replies made for another address (`first`
  // answers as `second`): the checksum names the wrong instrument.
  std::vector<std::pair<std::int32_t, std::int32_t>> misaddressed;
  int delayMs = 0;  // before every reply
  // Replies paced as a real line carries them: before each, the request's
  // and the reply's time on the wire at the line's speed (start, data,
  // parity and stop bits of every byte) and `turnaroundMs`.
  bool pace = false;
  int turnaroundMs = 0;
  int guardMs = 1000;     // modem: escape guard time
  int dropLineAfter = 0;  // modem: hang up after this many replies per call (0: never)
  // Optional: one line per event, for tests and troubleshooting, written from
  // the simulator's thread: "RX <hex>" (bytes received), "CMD <line>" (an AT
  // command), "DIAL <number>", "ESCAPE", "HANGUP" (ATH on line), "FRAME <hex>"
  // (a request taken), "SKIP <hex>" (a byte dropped to find the next request),
  // "NOBODY <address>" (no instrument on the line has that address: no reply),
  // "LINE <baud> <parity> <data bits> <stop bits>" (before a request, when
  // the settings of the line read back differently from the last time; see
  // SerialLine::currentSettings), "SILENT", "DROP", "BADSUM", "NOREPLY",
  // "COLLIDE <address>", "MISADDRESSED <address> <claimed>",
  // "ANSWER <address>" (the loop that
  // answers, just before its reply), "REPLY <hex>", "DROPLINE" (NO CARRIER
  // sent), "WRITEFAIL <reason>".
  std::ostream* trace = nullptr;
  // Optional: set to true (e.g. from a signal handler) to have the simulator
  // print a snapshot of its instrument on `out`; it sets it back to false.
  std::atomic<bool>* snapshot = nullptr;
  // Optional: set to true (e.g. from a signal handler) to have the `silent`
  // addresses answer again, or fall silent again; it sets it back to false.
  std::atomic<bool>* toggleSilent = nullptr;
};

// The instrument simulator on a line, until `stop` turns true (noticed within
// a few tens of milliseconds). With an empty `port` it makes a pseudo-terminal
// and prints "PTY <path>" as its first line on `out`. It takes request frames
// off the byte stream (8 bytes that are no well-formed request for any
// address lose their first byte and the rest is tried again); the instrument
// that has the request's address answers it as sim::Instrument does, a request
// to an address no instrument has gets no reply. The faults of `options`
// apply to the whole line, deterministic by seed. As a modem it answers AT commands (AT, ATZ,
// ATE0/ATE1, ATD<number> -> "CONNECT <baud>", ATH, ATO; anything else "ERROR"), carries frames once
// connected, returns to command mode on "+++" framed by guard times and sends
// "NO CARRIER" when it drops the line. Returns 0, or 1 with a message on `err`.
int RunSimulator(const SimOptions& options, std::ostream& out, std::ostream& err,
                 const std::atomic<bool>& stop);

// The instruments' state, one line per loop, instrument after instrument:
//   LOOP <address> PV <raw> MV <mv> ALARM <bits> SILENT <0|1> P <code>=<value> ...
// (raw values; parameters that are 0 left out), then "END".
void WriteSnapshot(std::span<const sim::Instrument> instruments, std::ostream& out);

}  // namespace qz::lines
