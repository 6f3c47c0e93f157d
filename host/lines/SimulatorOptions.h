// The instrument simulator as the main loop of a process sitting on the
// other end of one line or of many: its options and its entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/lines/Settings.h"
#include "sim/Instrument.h"

namespace qz::lines {

// The most lines one simulator serves: each holds two descriptors.
inline constexpr int kMostSimulatedLines = 512;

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
  // Pseudo-terminals to serve, 1 to kMostSimulatedLines, each an independent
  // line carrying the instruments and faults described here, seeded by
  // LineSeed. More than one only on pseudo-terminals (no `port`).
  int lines = 1;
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
  // sent), "WRITEFAIL <reason>", "TOGGLESILENT". With several lines every
  // event names its line first: "line 3: FRAME <hex>" (lines count from 1).
  std::ostream* trace = nullptr;
  // Optional: set to true (e.g. from a signal handler) to have the simulator
  // print a snapshot of its instruments on `out` (of every line, one after
  // the other); it sets it back to false.
  std::atomic<bool>* snapshot = nullptr;
  // Optional: set to true (e.g. from a signal handler) to have the `silent`
  // addresses answer again, or fall silent again; it sets it back to false.
  std::atomic<bool>* toggleSilent = nullptr;
};

// The instrument simulator on its lines, until `stop` turns true (noticed
// within a few tens of milliseconds). With an empty `port` it makes `lines`
// pseudo-terminals and prints "PTY <path>" for each, in line order, as its
// first lines on `out`; it holds each slave end open itself, so that callers
// may come and go. On each line it takes request frames off the byte stream
// (8 bytes that are no well-formed request for any address lose their first
// byte and the rest is tried again); the instrument that has the request's
// address answers it as sim::Instrument does, a request to an address no
// instrument has gets no reply. One exchange at a time per line: what
// arrives while a reply is pending waits for it to go. The faults of
// `options` apply to every line as a whole, deterministic by seed. As a
// modem it answers AT commands (AT, ATZ, ATE0/ATE1, ATD<number> ->
// "CONNECT <baud>", ATH, ATO; anything else "ERROR"), carries frames once
// connected, returns to command mode on "+++" framed by guard times and
// sends "NO CARRIER" when it drops the line. One thread serves every line;
// a line that fails is said on `err` and left, and the others go on.
// Returns 0, or 1 with a message on `err` (options refused, a line that
// could not be opened or that failed).
int RunSimulator(const SimOptions& options, std::ostream& out, std::ostream& err,
                 const std::atomic<bool>& stop);

// The seed of the instruments and faults of line `line` (0 for the first or
// only one) of a simulator seeded with `seed`: the first line's is `seed`
// itself, so that a simulator of one line is the one it always was.
[[nodiscard]] std::uint64_t LineSeed(std::uint64_t seed, int line);

// The instruments' state, one line per loop, instrument after instrument:
//   LOOP <address> PV <raw> MV <mv> ALARM <bits> SILENT <0|1> P <code>=<value> ...
// (raw values; parameters that are 0 left out), then "END".
void WriteSnapshot(std::span<const sim::Instrument> instruments, std::ostream& out);

}  // namespace qz::lines
