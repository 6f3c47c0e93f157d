// Commissioning scan: which instruments answer on a line, at which line
// settings. Every address of a range is asked, at every setting, for its
// sensor input type (code 11, "Sn"; the reply carries the measured value as
// well), and every address that answers for its address parameter (code 22).
// The scan only ever reads: each request is a read frame of the link, so a
// scan cannot change a parameter of any instrument on the line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/Dispatch.h"
#include "host/lines/Lines.h"
#include "host/lines/Lists.h"

namespace qz::scan {

inline constexpr std::int32_t kInputSpecCode = 11;
inline constexpr std::int32_t kAddressCode = 22;

// How long the scan waits for a reply beyond the time the request and the
// reply take on the wire: the instrument's turnaround with a margin. Short,
// so that a silent address costs little; long enough for a real instrument.
inline constexpr int kSerialTurnaroundMs = 80;
// Over a telephone call each modem adds its own buffering delay.
inline constexpr int kModemTurnaroundMs = 300;

// "9600 8N1".
[[nodiscard]] std::string SettingName(const lines::LineSettings& s);

// The reply timeout at a setting: `turnaroundMs` plus the 8-byte request and
// the 10-byte reply on the wire (start bit, data bits, parity bit, stop bits
// per byte), rounded up to whole milliseconds.
[[nodiscard]] int ReplyTimeoutMs(const lines::LineSettings& s, int turnaroundMs);

// Command-line lists. Each returns the parsed items, or an empty list with
// `error` saying what is wrong. Blanks around items are allowed.
//  - addresses: lines::ParseAddressRanges, numbers and ranges ("1-32",
//    "3,5,10-12"), ascending, each address once;
//  - baud rates: line speeds the serial layer supports ("9600,19200");
//  - parities: N, E or O, either case ("N,E").
inline constexpr auto& ParseAddresses = lines::ParseAddressRanges;
[[nodiscard]] std::vector<int> ParseBauds(std::string_view text, std::string& error);
[[nodiscard]] std::vector<char> ParseParities(std::string_view text, std::string& error);

// One instrument loop that answered.
struct Found {
  lines::LineSettings setting;
  std::int32_t address = 0;
  double replyMs = 0;   // the answered input-spec request, sent to reply received
  std::int32_t pv = 0;  // raw, as the reply carries it (the instrument's decimal places apply)
  std::int32_t sv = 0;
  std::int32_t mv = 0;
  std::int32_t alarm = 0;
  std::int32_t inputSpec = 0;                // code 11
  std::optional<std::int32_t> addressParam;  // code 22; none when that read failed
  int tries = 0;                             // requests for code 11 (2 after a retry)
  // Response times of the answered code-11 requests, the first included
  // (ScanPlan::timingSamples more when asked for), in ms.
  std::vector<double> samplesMs;
};

// An address whose replies came garbled again and again while other
// addresses at the same setting answered cleanly: most likely two
// instruments set to that address, answering together.
struct Collision {
  lines::LineSettings setting;
  std::int32_t address = 0;
  int garbled = 0;  // of `asked` requests
  int asked = 0;
};
// Requests made of an address whose first two replies were garbled (and
// named no other address) once the setting is done, when another address
// answered cleanly at it, and how many of them must come garbled for a
// collision.
inline constexpr int kCollisionRequests = 6;
inline constexpr int kCollisionGarbled = 5;

// Where the scan stands, for a progress display.
struct Progress {
  std::size_t setting = 0;  // index into the settings
  std::size_t settings = 0;
  std::size_t addressIndex = 0;  // addresses done at this setting
  std::size_t addresses = 0;
  std::int32_t address = 0;  // being asked now
  std::size_t found = 0;     // so far, all settings
};

// What the scan reports while it runs. Called on the scanning thread.
class Observer {
 public:
  Observer() = default;
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;
  virtual ~Observer() = default;

  virtual void settingStarted(const lines::LineSettings& /*setting*/, int /*timeoutMs*/) {}
  virtual void progress(const Progress& /*where*/) {}
  virtual void found(const Found& /*find*/) {}
  // Something about a setting as a whole: a line that cannot be opened, a
  // call that cannot be made.
  virtual void note(const lines::LineSettings& /*setting*/, const std::string& /*text*/) {}
  // A probable address collision, once the setting is done.
  virtual void collision(const Collision& /*collision*/) {}
};

// A line opened at one setting: the parent device through which frames go,
// and, for a modem, whether the call is up (checked after the first request
// of the setting; a setting without a call is given up).
struct OpenedLine {
  ObjectRef parent;
  std::function<std::string()> trouble;  // "" while the line is usable; may be empty
  // The last exchange's time in ms from its own request to its reply, none
  // without a full reply; may be empty (then the whole call is timed, the
  // line's draining after a silent address included).
  std::function<std::optional<double>()> replyMs;
};
// Opens the line at a setting; raises std::runtime_error when it cannot.
using LineOpener = std::function<OpenedLine(const lines::LineSettings&)>;
// A serial parent as a scan uses it: each reply timed from its own request,
// and a port that failed is the line's trouble.
[[nodiscard]] OpenedLine SerialOpened(std::shared_ptr<lines::SerialParent> parent);

struct ScanPlan {
  std::vector<lines::LineSettings> settings;
  std::vector<std::int32_t> addresses;
  bool modem = false;  // requests go out as the modem variant, with `phone`
  std::string phone;
  int turnaroundMs = kSerialTurnaroundMs;
  int timingSamples = 0;  // further code-11 reads of each address found, to time its replies
};

struct ScanResult {
  std::vector<Found> found;  // in the order found
  std::vector<Collision> collisions;
  std::size_t garbled = 0;      // replies refused for their checksum or length
  std::size_t requests = 0;     // requests sent
  std::size_t linesOpened = 0;  // settings at which the line could be opened
  bool interrupted = false;     // `stop` ended the scan early
};

// Runs the scan: setting after setting, address after address, until done or
// `stop` turns true (noticed between requests). An address counts as found
// only for a full reply whose checksum matches that address; a refused reply
// (wrong checksum, or fewer than 10 bytes) is asked once more, a missing one
// is not. A setting whose line cannot be opened is noted and skipped.
ScanResult Scan(const ScanPlan& plan, const LineOpener& open, Observer& observer,
                const std::atomic<bool>& stop);

}  // namespace qz::scan
