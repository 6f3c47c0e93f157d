#include "host/scan/Scan.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "link/Devbas.h"

namespace qz::scan {

namespace {

using Clock = std::chrono::steady_clock;

std::string Quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

bool SameSetting(const lines::LineSettings& a, const lines::LineSettings& b) {
  return a.baud == b.baud && a.parity == b.parity && a.dataBits == b.dataBits &&
         a.stopBits == b.stopBits;
}

struct Asked {
  devbas::Exchange exchange;
  double ms = 0;  // of the last request
  int garbled = 0;
};

// A read of `code` at the link's address. A refused reply means something
// answered but the bytes did not survive (noise, or a line setting that
// garbles them): asked once more. No reply at all is not asked again.
// Each reply is timed from its own request: the parent's measure when it
// has one, so that the draining after a silent address is not counted.
Asked Ask(devbas::Link& link, std::int32_t code, std::size_t& requests,
          const std::function<std::optional<double>()>& replyMs) {
  Asked a;
  const devbas::RequestFrame frame = devbas::MakeReadFrame(link.address(), code);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto start = Clock::now();
    a.exchange = link.SendRecvFrame(frame, 1);
    a.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (replyMs) {
      if (const auto measured = replyMs()) a.ms = *measured;
    }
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

OpenedLine SerialOpened(std::shared_ptr<lines::SerialParent> parent) {
  OpenedLine line;
  line.replyMs = [raw = parent.get()]() -> std::optional<double> {
    const auto reply = raw->lastReply();
    if (!reply) return std::nullopt;
    return static_cast<double>(reply->count()) / 1000.0;
  };
  // A port that failed (an adapter pulled out) answers nothing more: the
  // setting's other addresses are not asked as if they were silent, and the
  // next setting opens the port again.
  line.trouble = [raw = parent.get()] {
    const std::string& fault = raw->lineFault();
    return fault.empty() ? std::string()
                         : "the port failed (" + fault +
                               "): the rest of this setting was not asked; the next setting "
                               "opens the port again";
  };
  line.parent = std::move(parent);
  return line;
}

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
    if (std::string problem = lines::LineSpeedProblem(item); !baud || !problem.empty()) {
      error = problem.empty() ? "not a line speed: " + Quoted(item) : std::move(problem);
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

    // Addresses garbled twice at this setting, with the address their last
    // reply's checksum named, if any.
    std::vector<std::pair<std::int32_t, std::optional<std::int32_t>>> candidates;
    devbas::Link link(plan.modem ? devbas::LinkVariant::Modem : devbas::LinkVariant::Serial);
    link.parentSlot() = std::make_shared<lines::ReplyTimeoutParent>(line.parent, timeoutMs);
    link.setPhone(plan.phone);
    for (std::size_t k = 0; k < plan.addresses.size() && !stop; ++k) {
      const std::int32_t address = plan.addresses[k];
      where.addressIndex = k;
      where.address = address;
      where.found = result.found.size();
      observer.progress(where);

      link.setAddress(address);
      const Asked spec = Ask(link, kInputSpecCode, result.requests, line.replyMs);
      result.garbled += static_cast<std::size_t>(spec.garbled);
      // Garbled twice: perhaps two instruments answering together, judged
      // once the setting is done.
      if (!spec.exchange.ok() && spec.garbled >= 2) {
        candidates.emplace_back(address, devbas::ClaimedAddress(link.buffer(), address));
      }
      if (spec.exchange.ok()) {
        Found f;
        f.setting = setting;
        f.address = address;
        f.replyMs = spec.ms;
        f.tries = spec.exchange.tries + spec.garbled;
        f.samplesMs.push_back(spec.ms);
        for (int i = 0; i < plan.timingSamples && !stop; ++i) {
          const Asked again = Ask(link, kInputSpecCode, result.requests, line.replyMs);
          result.garbled += static_cast<std::size_t>(again.garbled);
          if (again.exchange.ok()) f.samplesMs.push_back(again.ms);
        }
        const devbas::Reply& r = spec.exchange.reply;
        f.pv = r.word(0);
        f.sv = r.word(2);
        f.mv = r.byte(4);
        f.alarm = r.byte(5);
        f.inputSpec = r.word(6);
        if (!stop) {
          const Asked addr = Ask(link, kAddressCode, result.requests, line.replyMs);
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
    // Garbled replies at one address while others answer cleanly point at
    // that address, not at the line's setting: each such address is asked a
    // few times more, to tell two instruments answering together from a
    // burst of noise.
    const bool clean = std::any_of(result.found.begin(), result.found.end(), [&](const Found& f) {
      return SameSetting(f.setting, setting) && f.tries == 1;
    });
    for (const auto& [address, claimed] : candidates) {
      // A clean reply of an instrument found here, come when another was
      // asked, is a stray reply, not a collision.
      const bool stray =
          claimed &&
          std::any_of(result.found.begin(), result.found.end(), [&, &a = claimed](const Found& f) {
            return SameSetting(f.setting, setting) && f.address == *a;
          });
      if (!clean || stray) continue;
      Collision c{setting, address, 0, 0};
      link.setAddress(address);
      for (int i = 0; i < kCollisionRequests && !stop; ++i) {
        ++c.asked;
        ++result.requests;
        const devbas::Exchange x =
            link.SendRecvFrame(devbas::MakeReadFrame(address, kInputSpecCode), 1);
        if (x.outcome == devbas::Outcome::BadReply || x.outcome == devbas::Outcome::ShortBuffer ||
            (x.outcome == devbas::Outcome::HostResult && x.hostResult > 0)) {
          ++c.garbled;
        }
      }
      result.garbled += static_cast<std::size_t>(c.garbled);
      if (c.garbled >= kCollisionGarbled) {
        result.collisions.push_back(c);
        observer.collision(c);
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
