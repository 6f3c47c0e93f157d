// The plant's devices asked once each before the gateway is trusted with
// them: one read exchange per device over its line, as `qzhost serve --check
// --probe` makes it. Nothing is published and no broker is contacted.
#pragma once

#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/gateway/config/Config.h"

namespace qz::gateway {

enum class ProbeVerdict : std::uint8_t {
  Answered,   // a reply whose checksum matches the device's address
  Silent,     // nothing within the reply timeout
  BadReply,   // bytes came back, but no good reply for this address
  NoLine,     // the line could not be opened
  Simulated,  // a simulated line: nothing to ask
};

struct ProbeResult {
  std::string device;
  std::string line;
  std::int32_t address = 0;
  ProbeVerdict verdict = ProbeVerdict::Silent;
  double ms = 0;                        // request sent to reply received (Answered)
  int timeoutMs = 0;                    // the reply timeout the exchange had
  std::optional<std::int32_t> claimed;  // BadReply: the address its checksum was made for
  int bytes = 0;                        // BadReply: how many came
  std::string why;                      // NoLine: the port's reason
};

// Asks every device of `config` for its sensor input type (a read, which
// changes nothing) at its first address, line after line; stops early when
// `stop` turns true.
std::vector<ProbeResult> ProbeDevices(const GatewayConfig& config, const std::atomic<bool>& stop);

// One line per device ("oven1 on line bus at address 1: answered in 12.4 ms",
// "... silent: no reply within 300 ms", "... bad reply: claims address 9",
// "... line cannot be opened: why"), then a summary.
void WriteProbe(const std::vector<ProbeResult>& results, std::ostream& out);

// Exit code of a probe: 0 when every device answered (a simulated line
// counts as answering), else 1.
[[nodiscard]] int ProbeExitCode(const std::vector<ProbeResult>& results);

}  // namespace qz::gateway
