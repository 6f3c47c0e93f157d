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

int MsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Bytes the modem may send right behind a reply: the call ending.
bool CarrierText(std::span<const std::uint8_t> behind) {
  constexpr std::string_view kNoCarrier = "NO CARRIER";
  const std::string_view text(reinterpret_cast<const char*>(behind.data()), behind.size());
  return text.find(kNoCarrier) != std::string_view::npos;
}

bool IsFinalResult(std::string_view line) {
  constexpr std::array<std::string_view, 7> kFinal = {
      "OK", "ERROR", "NO CARRIER", "BUSY", "NO DIALTONE", "NO DIAL TONE", "NO ANSWER"};
  return line.starts_with("CONNECT") ||
         std::find(kFinal.begin(), kFinal.end(), line) != kFinal.end();
}

}  // namespace

std::chrono::microseconds WireTime(std::size_t bytes, const LineSettings& settings) {
  const int bits = 1 + settings.dataBits + (settings.parity != 'N' ? 1 : 0) + settings.stopBits;
  const std::int64_t baud = std::max(settings.baud, 1);
  return std::chrono::microseconds(static_cast<std::int64_t>(bytes) * bits * 1'000'000 / baud);
}

void ReplyGuard::unsettle(int timeoutMs) {
  unsettled_ = true;
  suspect_ = true;
  since_ = Clock::now();
  guardMs_ = std::clamp(timeoutMs, 0, kLongestGuardMs);
}

std::vector<std::uint8_t> ReplyGuard::settle(SerialLine& line, bool keep) {
  if (!unsettled_ && !keep) {
    line.discardInput();
    return {};
  }
  std::vector<std::uint8_t> drained = line.readAvailable();
  if (!unsettled_) return drained;
  // Quiet is counted from the failure, or from the last byte seen since.
  auto quietFrom = drained.empty() ? since_ : Clock::now();
  const auto guard = std::chrono::milliseconds(guardMs_);
  // A line that never falls quiet is given up on after a few guard times:
  // what still comes then is discarded below and judged by the rules of
  // the exchange.
  const auto giveUp = Clock::now() + 4 * guard;
  std::array<std::uint8_t, 256> chunk{};
  while (Clock::now() < quietFrom + guard && Clock::now() < giveUp) {
    const std::size_t n = line.readSome(chunk, MsUntil(std::min(quietFrom + guard, giveUp)));
    if (n > 0) {
      drained.insert(drained.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      quietFrom = Clock::now();
    }
  }
  unsettled_ = false;
  std::vector<std::uint8_t> rest = line.readAvailable();
  drained.insert(drained.end(), rest.begin(), rest.end());
  return drained;
}

std::int32_t ReplyGuard::exchange(SerialLine& line, std::span<std::uint8_t> buffer,
                                  std::size_t count, std::size_t replyLength, int timeoutMs,
                                  bool (*accept)(std::span<const std::uint8_t>),
                                  std::vector<std::uint8_t>* behind) {
  const LineSettings& settings = line.settings();
  lastReply_.reset();
  const auto sent = Clock::now();
  line.write(buffer.first(count));
  // No reply can start before the request has reached the instrument: on a
  // wire, what is there once the request has left the port came earlier, and
  // nothing comes within the request's time on it. (A pseudo-terminal hands
  // the request over at once and may have the answer back as fast.)
  bool early = false;
  auto earliest = sent;
  if (line.wire()) {
    line.drain();
    earliest = sent + WireTime(count, settings);
    const std::vector<std::uint8_t> before = line.readAvailable();
    if (behind != nullptr) behind->assign(before.begin(), before.end());
    early = !before.empty();
  }
  const auto deadline = sent + std::chrono::milliseconds(timeoutMs);
  std::size_t got = 0;
  while (!early && got < replyLength) {
    const std::size_t n = line.readSome(buffer.subspan(got, replyLength - got), MsUntil(deadline));
    if (n == 0) break;
    early = got == 0 && Clock::now() < earliest;
    got += n;
  }
  if (early) {
    ++discarded_;
    unsettle(timeoutMs);
    return 0;
  }
  if (got < replyLength || replyLength == 0) {
    if (got < replyLength) unsettle(timeoutMs);
    return static_cast<std::int32_t>(got);
  }
  lastReply_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
  if (!suspect_) return static_cast<std::int32_t>(got);
  // Since the last failure replies may be queued on the line: this one
  // counts only with silence behind it.
  const auto settleTime =
      std::max<std::chrono::microseconds>(std::chrono::milliseconds(2), WireTime(7, settings) / 2);
  std::array<std::uint8_t, 64> after{};
  const std::size_t more = line.readSome(
      after, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(settleTime).count()));
  if (more > 0) {
    const std::span<const std::uint8_t> extra(after.data(), more);
    if (behind != nullptr) behind->assign(extra.begin(), extra.end());
    if (accept == nullptr || !accept(extra)) {
      ++discarded_;
      unsettle(timeoutMs);
      return 0;
    }
  }
  suspect_ = false;
  return static_cast<std::int32_t>(got);
}

Value ReplyTimeoutParent::invokeWithModes(std::string_view name, CallKind kind,
                                          std::span<Value> args, std::uint32_t byValue) {
  constexpr std::size_t kTimeoutArg = 5;
  if ((NamesEqual(name, "ComOutInDat") || NamesEqual(name, "ComOutInDatModem")) &&
      args.size() > kTimeoutArg) {
    args[kTimeoutArg] = Value(static_cast<std::int32_t>(timeoutMs_));
  }
  return inner_->invokeWithModes(name, kind, args, byValue);
}

bool ValidPhoneNumber(std::string_view number) {
  constexpr std::string_view kDialable = "0123456789*#";
  constexpr std::string_view kOthers = " +,-()WPT";
  if (number.size() > kMaxPhoneLength) return false;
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

// ---- a port opened again ----

std::unique_ptr<SerialLine> PortRecovery::tryAgain(std::string& fault) {
  if (!on() || Clock::now() < next_) return nullptr;
  try {
    auto line = std::make_unique<SerialLine>(path_, settings_);
    ++reopened_;
    pause_ = pauses_.first;
    return line;
  } catch (const std::exception& e) {
    fault = e.what();
    next_ = Clock::now() + pause_;
    pause_ = std::min(pause_ * 2, pauses_.longest);
    return nullptr;
  }
}

void PortRecovery::failed() {
  ++faults_;
  pause_ = pauses_.first;
  next_ = Clock::now() + pause_;
}

// ---- serial line ----

SerialParent::SerialParent(const std::string& path, const LineSettings& settings)
    : line_(std::make_unique<SerialLine>(path, settings)) {}

SerialParent::SerialParent(std::unique_ptr<SerialLine> line) : line_(std::move(line)) {}

Value SerialParent::invoke(std::string_view name, CallKind /*kind*/, std::span<Value> args) {
  if (NamesEqual(name, "ComOutInDat")) {
    const Exchange x = ExchangeArgs(args, 6, name);
    if (!fault_.empty()) {
      std::unique_ptr<SerialLine> again = recovery_.tryAgain(fault_);
      if (!again) return Value(std::int32_t{0});
      line_ = std::move(again);
      fault_.clear();
    }
    try {
      // A late reply to an earlier request must not pass for this one's.
      (void)guard_.settle(*line_, false);
      return Value(guard_.exchange(*line_, {x.buffer->data(), x.buffer->size()}, x.count,
                                   x.replyLength, x.timeoutMs));
    } catch (const std::exception& e) {
      fault_ = e.what();
      recovery_.failed();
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
  if (!ValidPhoneNumber(phone)) return 0;
  if (!fault_.empty()) {
    std::unique_ptr<SerialLine> again = recovery_.tryAgain(fault_);
    if (!again) return 0;
    line_ = std::move(again);
    fault_.clear();
  }
  try {
    // After a failed exchange the line is drained for the guard time; a
    // lost carrier may be among what comes meanwhile.
    if (carrierLost(guard_.settle(*line_, true))) connected_ = false;
    if (connected_ && number_ != phone) hangUp();
    if (!connected_) {
      if (!dial(phone)) return 0;
      checkCarrier();
      if (!connected_) return 0;
    }
    // Stale input goes immediately before the request.
    if (carrierLost(guard_.settle(*line_, true))) {
      connected_ = false;
      return 0;
    }
    std::vector<std::uint8_t> behind;
    const std::int32_t got = guard_.exchange(*line_, {x.buffer->data(), x.buffer->size()}, x.count,
                                             x.replyLength, x.timeoutMs, CarrierText, &behind);
    if (carrierLost({x.buffer->data(), static_cast<std::size_t>(got)}) || carrierLost(behind)) {
      connected_ = false;
    }
    return got;
  } catch (const std::exception& e) {
    // The port itself failed: start from a modem reset next time.
    fault_ = e.what();
    recovery_.failed();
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
