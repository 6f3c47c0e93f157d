#include "host/gateway/poll/Probe.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <memory>

#include "frame/HostObjects.h"
#include "link/Devbas.h"

namespace qz::gateway {

namespace {

using Clock = std::chrono::steady_clock;

// The sensor input type: a read every instrument of the family answers.
constexpr std::int32_t kProbeCode = 11;

}  // namespace

std::vector<ProbeResult> ProbeDevices(const GatewayConfig& config, const std::atomic<bool>& stop) {
  std::vector<ProbeResult> results;
  for (const LineSpec& line : config.lines) {
    const bool modem = line.kind == LineKind::Modem;
    const int timeoutMs = line.replyTimeoutMs > 0 ? line.replyTimeoutMs
                          : modem                 ? host::kModemTimeout
                                                  : host::kSerialTimeout;
    ObjectRef parent;
    std::string why;
    if (line.kind != LineKind::Sim) {
      try {
        if (modem) {
          parent = std::make_shared<lines::ModemParent>(line.path, line.settings);
        } else {
          parent = std::make_shared<lines::SerialParent>(line.path, line.settings);
        }
        parent = std::make_shared<lines::ReplyTimeoutParent>(parent, timeoutMs);
      } catch (const std::exception& e) {
        why = e.what();
      }
    }
    for (const DeviceSpec& d : line.devices) {
      if (stop) return results;
      ProbeResult r;
      r.device = d.name;
      r.line = line.name;
      r.address = d.config.address;
      r.timeoutMs = timeoutMs;
      if (line.kind == LineKind::Sim) {
        r.verdict = ProbeVerdict::Simulated;
      } else if (!parent) {
        r.verdict = ProbeVerdict::NoLine;
        r.why = why;
      } else {
        devbas::Link link(modem ? devbas::LinkVariant::Modem : devbas::LinkVariant::Serial);
        link.parentSlot() = parent;
        link.setAddress(d.config.address);
        link.setPhone(d.config.phone);
        const auto start = Clock::now();
        const devbas::Exchange x =
            link.SendRecvFrame(devbas::MakeReadFrame(d.config.address, kProbeCode), 1);
        r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (x.ok()) {
          r.verdict = ProbeVerdict::Answered;
        } else if (x.outcome == ExchangeOutcome::BadReply ||
                   x.outcome == ExchangeOutcome::ShortBuffer || x.hostResult > 0) {
          r.verdict = ProbeVerdict::BadReply;
          r.bytes = x.hostResult;
          if (x.hostResult == static_cast<std::int32_t>(devbas::kReplyLength)) {
            r.claimed = devbas::ClaimedAddress(link.buffer(), d.config.address);
          }
        } else {
          r.verdict = ProbeVerdict::Silent;
        }
      }
      results.push_back(std::move(r));
    }
  }
  return results;
}

void WriteProbe(const std::vector<ProbeResult>& results, std::ostream& out) {
  std::size_t answered = 0;
  for (const ProbeResult& r : results) {
    out << fmt::format("{} on line {} at address {}: ", r.device, r.line, r.address);
    switch (r.verdict) {
      case ProbeVerdict::Answered:
        ++answered;
        out << fmt::format("answered in {:.1f} ms\n", r.ms);
        break;
      case ProbeVerdict::Silent:
        out << fmt::format("silent: no reply within {} ms\n", r.timeoutMs);
        break;
      case ProbeVerdict::BadReply:
        if (r.claimed) {
          out << fmt::format("bad reply: claims address {}\n", *r.claimed);
        } else if (r.bytes != static_cast<int>(devbas::kReplyLength)) {
          out << fmt::format("bad reply: {} of {} bytes\n", r.bytes, devbas::kReplyLength);
        } else {
          out << "bad reply: its checksum matches no address (noise, a line setting, or two "
                 "instruments answering together)\n";
        }
        break;
      case ProbeVerdict::NoLine:
        out << "line cannot be opened: " << r.why << '\n';
        break;
      case ProbeVerdict::Simulated:
        ++answered;
        out << "simulated line, nothing to ask\n";
        break;
    }
  }
  out << fmt::format("probe: {} of {} devices answered\n", answered, results.size());
}

int ProbeExitCode(const std::vector<ProbeResult>& results) {
  for (const ProbeResult& r : results) {
    if (r.verdict != ProbeVerdict::Answered && r.verdict != ProbeVerdict::Simulated) return 1;
  }
  return 0;
}

}  // namespace qz::gateway
