#include "host/scan/Scan.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "link/Devbas.h"

namespace qz::scan {

namespace {

using Clock = std::chrono::steady_clock;

// Line speeds the serial layer can set.
constexpr std::array<int, 15> kBauds{300,   600,    1200,   2400,   4800,   9600,   19200,  38400,
                                     57600, 115200, 230400, 460800, 500000, 921600, 1000000};

std::string Quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// The parent of the line, with the reply timeout of the scan in place of
// the one the link passes for polling: the exchange's sixth argument.
class ReplyTimeoutParent final : public Dispatch {
 public:
  ReplyTimeoutParent(ObjectRef inner, int timeoutMs)
      : inner_(std::move(inner)), timeoutMs_(timeoutMs) {}

  Value invoke(std::string_view name, CallKind kind, std::span<Value> args) override {
    return invokeWithModes(name, kind, args, 0);
  }
  Value invokeWithModes(std::string_view name, CallKind kind, std::span<Value> args,
                        std::uint32_t byValue) override {
    constexpr std::size_t kTimeoutArg = 5;
    if ((NamesEqual(name, "ComOutInDat") || NamesEqual(name, "ComOutInDatModem")) &&
        args.size() > kTimeoutArg) {
      args[kTimeoutArg] = Value(static_cast<std::int32_t>(timeoutMs_));
    }
    return inner_->invokeWithModes(name, kind, args, byValue);
  }

 private:
  ObjectRef inner_;
  int timeoutMs_;
};

struct Asked {
  devbas::Exchange exchange;
  double ms = 0;  // of the last request
  int garbled = 0;
};

// A read of `code` at the link's address. A refused reply means something
// answered but the bytes did not survive (noise, or a line setting that
// garbles them): asked once more. No reply at all is not asked again.
Asked Ask(devbas::Link& link, std::int32_t code, std::size_t& requests) {
  Asked a;
  const devbas::RequestFrame frame = devbas::MakeReadFrame(link.address(), code);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto start = Clock::now();
    a.exchange = link.SendRecvFrame(frame, 1);
    a.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ++requests;
    const devbas::Outcome o = a.exchange.outcome;
    const bool refused = o == devbas::Outcome::BadReply || o == devbas::Outcome::ShortBuffer ||
                         (o == devbas::Outcome::HostResult && a.exchange.hostResult > 0);
    if (!refused) break;
    ++a.garbled;
  }
  return a;
}

}  // namespace

std::string SettingName(const lines::LineSettings& s) {
  return std::to_string(s.baud) + ' ' + std::to_string(s.dataBits) + s.parity +
         std::to_string(s.stopBits);
}

int ReplyTimeoutMs(const lines::LineSettings& s, int turnaroundMs) {
  const std::int64_t bitsPerByte = 1 + s.dataBits + (s.parity == 'N' ? 0 : 1) + s.stopBits;
  const std::int64_t bits =
      bitsPerByte * static_cast<std::int64_t>(devbas::kRequestLength + devbas::kReplyLength);
  const std::int64_t baud = s.baud > 0 ? s.baud : 1;
  return turnaroundMs + static_cast<int>((bits * 1000 + baud - 1) / baud);
}

std::vector<int> ParseBauds(std::string_view text, std::string& error) {
  error.clear();
  std::vector<int> bauds;
  for (const std::string_view item : lines::ListItems(text)) {
    const auto baud = lines::UnsignedNumber(item);
    if (!baud || std::find(kBauds.begin(), kBauds.end(), *baud) == kBauds.end()) {
      std::string known;
      for (const int b : kBauds) known += (known.empty() ? "" : ",") + std::to_string(b);
      error = "not a line speed: " + Quoted(item) + " (one of " + known + ")";
      return {};
    }
    if (std::find(bauds.begin(), bauds.end(), *baud) == bauds.end()) {
      bauds.push_back(static_cast<int>(*baud));
    }
  }
  return bauds;
}

std::vector<char> ParseParities(std::string_view text, std::string& error) {
  error.clear();
  std::vector<char> parities;
  for (const std::string_view item : lines::ListItems(text)) {
    const char p = item.size() == 1 ? item.front() : '\0';
    const char upper = p == 'n' ? 'N' : p == 'e' ? 'E' : p == 'o' ? 'O' : p;
    if (upper != 'N' && upper != 'E' && upper != 'O') {
      error = "not a parity: " + Quoted(item) + " (N, E or O)";
      return {};
    }
    if (std::find(parities.begin(), parities.end(), upper) == parities.end()) {
      parities.push_back(upper);
    }
  }
  return parities;
}

ScanResult Scan(const ScanPlan& plan, const LineOpener& open, Observer& observer,
                const std::atomic<bool>& stop) {
  ScanResult result;
  Progress where;
  where.settings = plan.settings.size();
  where.addresses = plan.addresses.size();
  for (std::size_t s = 0; s < plan.settings.size() && !stop; ++s) {
    const lines::LineSettings& setting = plan.settings[s];
    where.setting = s;
    where.addressIndex = 0;
    OpenedLine line;
    try {
      line = open(setting);
    } catch (const std::exception& e) {
      observer.note(setting, e.what());
      continue;
    }
    ++result.linesOpened;
    const int timeoutMs = ReplyTimeoutMs(setting, plan.turnaroundMs);
    observer.settingStarted(setting, timeoutMs);

    devbas::Link link(plan.modem ? devbas::LinkVariant::Modem : devbas::LinkVariant::Serial);
    link.parentSlot() = std::make_shared<ReplyTimeoutParent>(line.parent, timeoutMs);
    link.setPhone(plan.phone);
    for (std::size_t k = 0; k < plan.addresses.size() && !stop; ++k) {
      const std::int32_t address = plan.addresses[k];
      where.addressIndex = k;
      where.address = address;
      where.found = result.found.size();
      observer.progress(where);

      link.setAddress(address);
      const Asked spec = Ask(link, kInputSpecCode, result.requests);
      result.garbled += static_cast<std::size_t>(spec.garbled);
      if (spec.exchange.ok()) {
        Found f;
        f.setting = setting;
        f.address = address;
        f.replyMs = spec.ms;
        f.tries = spec.exchange.tries + spec.garbled;
        const devbas::Reply& r = spec.exchange.reply;
        f.pv = r.word(0);
        f.sv = r.word(2);
        f.mv = r.byte(4);
        f.alarm = r.byte(5);
        f.inputSpec = r.word(6);
        if (!stop) {
          const Asked addr = Ask(link, kAddressCode, result.requests);
          result.garbled += static_cast<std::size_t>(addr.garbled);
          if (addr.exchange.ok()) f.addressParam = addr.exchange.reply.word(6);
        }
        result.found.push_back(f);
        observer.found(f);
      }
      if (line.trouble) {
        const std::string trouble = line.trouble();
        if (!trouble.empty()) {
          observer.note(setting, trouble);
          break;
        }
      }
    }
    if (!stop) {
      where.addressIndex = plan.addresses.size();
      where.found = result.found.size();
      observer.progress(where);
    }
  }
  result.interrupted = stop.load();
  return result;
}

}  // namespace qz::scan
