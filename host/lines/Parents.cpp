#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "host/lines/Lines.h"

namespace qz::lines {

namespace {

using Clock = std::chrono::steady_clock;

// The exchange's arguments, checked: buffer, request bytes, reply length and
// reply timeout (the third and fifth are constants of the driver's call site).
struct Exchange {
  ByteArray* buffer = nullptr;
  std::size_t count = 0;
  std::size_t replyLength = 0;
  int timeoutMs = 0;
};

Exchange ExchangeArgs(std::span<Value> args, std::size_t expected, std::string_view member) {
  if (args.size() != expected) {
    throw HostError(ErrorKind::BadArgCount, "wrong number of arguments for " + std::string(member));
  }
  Exchange x;
  x.buffer = args[0].get<ByteArray>();
  if (x.buffer == nullptr) {
    throw HostError(ErrorKind::TypeMismatch,
                    std::string(member) + ": the buffer is not a byte array");
  }
  const std::int32_t count = ToInt32(args[1]);
  const std::int32_t reply = ToInt32(args[3]);
  const auto size = static_cast<std::int64_t>(x.buffer->size());
  if (count < 0 || count > size || reply < 0 || reply > size) {
    throw HostError(ErrorKind::OutOfRange,
                    std::string(member) + ": byte count or reply length outside the buffer");
  }
  x.count = static_cast<std::size_t>(count);
  x.replyLength = static_cast<std::size_t>(reply);
  x.timeoutMs = std::max(0, ToInt32(args[5]));
  return x;
}

void ExpectArgs(std::span<Value> args, std::size_t n, std::string_view member) {
  if (args.size() != n) {
    throw HostError(ErrorKind::BadArgCount, "wrong number of arguments for " + std::string(member));
  }
}

// The setup tool's calls on its parent. True when `name` is one of them.
bool SetupToolCall(std::string_view name, std::span<Value> args) {
  if (NamesEqual(name, "RegistChild") || NamesEqual(name, "InitDevRun")) {
    ExpectArgs(args, 2, name);
    return true;
  }
  if (NamesEqual(name, "ListenPhone")) {
    ExpectArgs(args, 0, name);
    return true;
  }
  return false;
}

[[noreturn]] void NoSuchMember(std::string_view name) {
  throw HostError(ErrorKind::MemberMissing, "object does not support " + std::string(name));
}

// Sends the request and reads the reply into the buffer's start; returns the
// number of reply bytes received (the rest of the buffer is left as it was).
std::int32_t SendAndReceive(SerialLine& line, const Exchange& x) {
  line.write({x.buffer->data(), x.count});
  return static_cast<std::int32_t>(line.read({x.buffer->data(), x.replyLength}, x.timeoutMs));
}

bool IsFinalResult(std::string_view line) {
  constexpr std::array<std::string_view, 7> kFinal = {
      "OK", "ERROR", "NO CARRIER", "BUSY", "NO DIALTONE", "NO DIAL TONE", "NO ANSWER"};
  return line.starts_with("CONNECT") ||
         std::find(kFinal.begin(), kFinal.end(), line) != kFinal.end();
}

}  // namespace

bool ValidPhoneNumber(std::string_view number) {
  constexpr std::string_view kDialable = "0123456789*#";
  constexpr std::string_view kOthers = " +,-()WPT";
  bool dialable = false;
  for (const char c : number) {
    if (kDialable.find(c) != std::string_view::npos) {
      dialable = true;
    } else if (kOthers.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return dialable;
}

// ---- serial line ----

SerialParent::SerialParent(const std::string& path, const LineSettings& settings)
    : line_(std::make_unique<SerialLine>(path, settings)) {}

SerialParent::SerialParent(std::unique_ptr<SerialLine> line) : line_(std::move(line)) {}

Value SerialParent::invoke(std::string_view name, CallKind /*kind*/, std::span<Value> args) {
  if (NamesEqual(name, "ComOutInDat")) {
    const Exchange x = ExchangeArgs(args, 6, name);
    if (!fault_.empty()) return Value(std::int32_t{0});
    try {
      // A late reply to an earlier request must not pass for this one's.
      line_->discardInput();
      return Value(SendAndReceive(*line_, x));
    } catch (const std::exception& e) {
      fault_ = e.what();
      return Value(std::int32_t{0});
    }
  }
  if (SetupToolCall(name, args)) return Value(std::int32_t{0});
  NoSuchMember(name);
}

// ---- modem ----

ModemParent::ModemParent(const std::string& path, const LineSettings& settings, ModemTiming timing)
    : line_(std::make_unique<SerialLine>(path, settings)), timing_(timing) {}

ModemParent::ModemParent(std::unique_ptr<SerialLine> line, ModemTiming timing)
    : line_(std::move(line)), timing_(timing) {}

ModemParent::~ModemParent() {
  hangUp();
}

Value ModemParent::invoke(std::string_view name, CallKind /*kind*/, std::span<Value> args) {
  if (NamesEqual(name, "ComOutInDatModem")) return Value(exchange(args));
  if (SetupToolCall(name, args)) return Value(std::int32_t{0});
  NoSuchMember(name);
}

std::int32_t ModemParent::exchange(std::span<Value> args) {
  const Exchange x = ExchangeArgs(args, 7, "ComOutInDatModem");
  const std::string phone = ToText(args[6]);
  if (!ValidPhoneNumber(phone) || !fault_.empty()) return 0;
  try {
    checkCarrier();
    if (connected_ && number_ != phone) hangUp();
    if (!connected_) {
      if (!dial(phone)) return 0;
      checkCarrier();
      if (!connected_) return 0;
    }
    const std::int32_t got = SendAndReceive(*line_, x);
    if (carrierLost({x.buffer->data(), static_cast<std::size_t>(got)})) connected_ = false;
    return got;
  } catch (const std::exception& e) {
    // The port itself failed: start from a modem reset next time.
    fault_ = e.what();
    connected_ = false;
    initialised_ = false;
    return 0;
  }
}

bool ModemParent::carrierLost(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kNoCarrier = "NO CARRIER";
  tail_.append(bytes.begin(), bytes.end());
  if (tail_.find(kNoCarrier) != std::string::npos) {
    tail_.clear();
    return true;
  }
  if (tail_.size() >= kNoCarrier.size()) tail_.erase(0, tail_.size() - (kNoCarrier.size() - 1));
  return false;
}

void ModemParent::checkCarrier() {
  // What came in since the last exchange is stale, unless it tells that the
  // remote end has gone.
  const std::vector<std::uint8_t> stale = line_->readAvailable();
  if (connected_ && carrierLost(stale)) connected_ = false;
}

std::string ModemParent::awaitResult(int timeoutMs, bool abandonable) {
  constexpr std::int64_t kAbandonCheckMs = 100;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (abandonable && timing_.abandonDial != nullptr && *timing_.abandonDial) return {};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return {};
    // Echoed commands and unsolicited lines (RING) are passed over; a line
    // not yet whole stays for the next read.
    const bool sliced = abandonable && timing_.abandonDial != nullptr && left > kAbandonCheckMs;
    std::string line = line_->readLine(static_cast<int>(sliced ? kAbandonCheckMs : left));
    if (line.empty() && sliced) continue;
    if (line.empty() || IsFinalResult(line)) return line;
  }
}

bool ModemParent::command(std::string_view text) {
  line_->discardInput();
  line_->writeText(std::string(text) + "\r");
  return awaitResult(timing_.commandTimeoutMs) == "OK";
}

bool ModemParent::dial(const std::string& number) {
  if (!initialised_) {
    // A modem left on line by an earlier session takes the reset as data:
    // bring it back to command mode and try once more.
    bool reset = command("ATZ");
    if (!reset) {
      (void)escape();
      reset = command("ATZ");
    }
    if (!reset || !command("ATE0")) return false;
    initialised_ = true;
  }
  line_->discardInput();
  line_->writeText("ATD" + number + "\r");
  const std::string result = awaitResult(timing_.dialTimeoutMs, true);
  if (result.starts_with("CONNECT")) {
    connected_ = true;
    number_ = number;
    tail_.clear();
    return true;
  }
  if (result.empty()) {
    // Any character ends a dial in progress; reset the modem before the next.
    line_->writeText("\r");
    initialised_ = false;
  }
  return false;
}

std::string ModemParent::escape() {
  // Silence, "+++", silence: the modem answers OK once the second guard time
  // has passed.
  line_->drain();
  std::this_thread::sleep_for(std::chrono::milliseconds(timing_.guardMs));
  line_->writeText("+++");
  return awaitResult(timing_.guardMs + timing_.commandTimeoutMs);
}

void ModemParent::hangUp() noexcept {
  try {
    checkCarrier();
    if (!connected_) return;
    connected_ = false;
    number_.clear();
    const std::string escaped = escape();
    if (escaped == "OK" && command("ATH")) return;
    if (escaped == "NO CARRIER") return;
    // The modem did not answer: drop DTR, which ends the call on a modem
    // set up for it, and reset it before the next dial.
    initialised_ = false;
    if (line_->setDtr(false)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timing_.guardMs));
      line_->setDtr(true);
    }
  } catch (const std::exception&) {
    connected_ = false;
    initialised_ = false;
  }
}

}  // namespace qz::lines
