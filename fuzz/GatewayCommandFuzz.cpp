// Command messages arriving over the broker. Input: the message payload.
//
// Parsing never raises; an accepted message holds a command of 1 to 256
// characters; `none` refuses everything, `read-write` nothing, and `read`
// lets through exactly the commands the drivers read as a READ; both answers are
// JSON that carries the request's id back.
#include <nlohmann/json.hpp>
#include <string>

#include "host/gateway/Command.h"
#include "link/CommandText.h"

using namespace qz::gateway;

namespace {

// What the drivers would run as a READ.
bool IsRead(const std::string& command) {
  qz::devbas::CommandParts parts;
  return qz::devbas::SplitCommand(command, parts) && parts.head == qz::devbas::CommandHead::Read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string payload(reinterpret_cast<const char*>(data), size);
  const CommandRequest r = ParseCommandMessage(payload);
  if (r.error.empty()) {
    if (r.command.empty() || r.command.size() > 256) __builtin_trap();
    if (PolicyRefusal(CommandPolicy::None, r.command).empty()) __builtin_trap();
    if (!PolicyRefusal(CommandPolicy::ReadWrite, r.command).empty()) __builtin_trap();
    if (PolicyRefusal(CommandPolicy::Read, r.command).empty() != IsRead(r.command)) {
      __builtin_trap();
    }
  }
  qz::bench::CommandOutcome outcome;
  outcome.command = r.command;
  outcome.stored = r.set;
  const auto answer = nlohmann::json::parse(ResultMessage(r.id, outcome), nullptr, false);
  const auto refusal = nlohmann::json::parse(RefusalMessage(r.id, r.error), nullptr, false);
  if (answer.is_discarded() || refusal.is_discarded()) __builtin_trap();
  return 0;
}
