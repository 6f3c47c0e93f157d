// Command messages arriving over the broker. Input: two bytes that choose the
// device (its kind, address and loop count), then the message payload.
//
// Parsing never raises; an accepted message holds a command of 1 to 256
// characters; `none` refuses everything; `read-write` lets through exactly
// one whole READ or WRITE (nothing after its closing parenthesis, no operand
// folded into the last) that reaches only the device's own addresses, as the
// driver computes the address from the selector's loop digit; `read` lets
// through the same, READs only. A command that passes runs on a device over
// a simulated line, its `set` names defined first, and leaves no data object
// behind. A message that writes channels by name holds only numbers the
// instruments can take; each write runs and is read back, leaving nothing
// behind. Both answers are JSON that carries the request's id back.
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "host/gateway/poll/Command.h"
#include "link/CommandText.h"
#include "qz34m/Qz34mDevObj.h"

using namespace qz::gateway;

namespace {

// What the drivers would run, and whether it stays on the device's own
// addresses: the oracle of the policies.
bool WholeAndOwn(const std::string& command, const qz::runner::DeviceConfig& device, bool& read) {
  qz::devbas::CommandParts parts;
  if (!qz::devbas::SplitCommand(command, parts) || !parts.after.empty()) return false;
  read = parts.head == qz::devbas::CommandHead::Read;
  if (parts.operands[read ? 4 : 1].find(',') != std::string::npos) return false;
  if (device.kind != qz::runner::DeviceKind::Qz34m) return true;
  const std::int64_t address = qz::qz34m::SelectorAddress(device.address, parts.operands[0]);
  return address >= device.address && address < device.address + device.loops;
}

// One device for each kind, address and loop count, on a simulated line,
// kept across inputs so that a data object left behind by one command would
// be found by the next.
qz::runner::DeviceRunner& DeviceOf(const qz::runner::DeviceConfig& config) {
  static std::map<std::tuple<bool, int, int>, std::unique_ptr<qz::runner::DeviceRunner>> benches;
  const bool qz46 = config.kind == qz::runner::DeviceKind::Qz46;
  auto& runner = benches[{qz46, config.address, config.loops}];
  if (!runner) {
    auto instrument = std::make_shared<qz::sim::Instrument>(qz::sim::InstrumentConfig{
        qz46 ? qz::sim::Model::Qz46 : qz::sim::Model::Qz34m, config.address, config.loops, 1});
    auto line = std::make_shared<qz::sim::SimParent>(
        qz46 ? qz::sim::Line::Modem : qz::sim::Line::Serial, instrument);
    line->record = false;
    runner = std::make_unique<qz::runner::DeviceRunner>(config.kind, line);
    runner->configure(config);
    runner->start();
  }
  return *runner;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  qz::runner::DeviceConfig device;
  device.kind = (data[0] & 1U) != 0 ? qz::runner::DeviceKind::Qz46 : qz::runner::DeviceKind::Qz34m;
  device.address = data[1] % 8;
  device.loops = (data[0] >> 1U) % 6 + 1;
  if (device.kind == qz::runner::DeviceKind::Qz46) {
    device.address = 1;
    device.phone = "1";
  }
  const std::string payload(reinterpret_cast<const char*>(data + 2), size - 2);
  const CommandRequest r = ParseCommandMessage(payload);
  if (r.error.empty() && !r.writes.empty()) {
    // Channel writes: numbers the instruments hold, each run (if its name is
    // a channel in use) as its WRITE and read back, leaving nothing behind.
    if (!r.command.empty() || r.writes.size() > 32) __builtin_trap();
    for (const ChannelSet& w : r.writes) {
      if (!(w.value >= kLowestWrite && w.value <= kHighestWrite)) __builtin_trap();
    }
    qz::runner::DeviceRunner& runner = DeviceOf(device);
    try {
      const CommandAnswer a =
          RunWrites(runner, runner.channels(), CommandPolicy::ReadWrite, device, r);
      if (a.result && a.values.size() != r.writes.size()) __builtin_trap();
    } catch (const std::exception&) {
      // The gateway answers what the device raised.
    }
    if (runner.datObj().size() != 0) __builtin_trap();
  } else if (r.error.empty()) {
    if (r.command.empty() || r.command.size() > 256) __builtin_trap();
    bool read = false;
    const bool allowed = WholeAndOwn(r.command, device, read);
    if (PolicyRefusal(CommandPolicy::None, device, r.command).empty()) __builtin_trap();
    if (PolicyRefusal(CommandPolicy::ReadWrite, device, r.command).empty() != allowed) {
      __builtin_trap();
    }
    if (PolicyRefusal(CommandPolicy::Read, device, r.command).empty() != (allowed && read)) {
      __builtin_trap();
    }
    if (allowed) {
      qz::runner::DeviceRunner& runner = DeviceOf(device);
      try {
        (void)RunCommand(runner, r);
      } catch (const std::exception&) {
        // The gateway answers what the device raised.
      }
      if (runner.datObj().size() != 0) __builtin_trap();
    }
  }
  qz::runner::CommandOutcome outcome;
  outcome.command = r.command;
  outcome.stored = r.set;
  const auto answer = nlohmann::json::parse(AnswerMessage(Answered(r.id, outcome)), nullptr, false);
  const auto refusal =
      nlohmann::json::parse(AnswerMessage(Refused(r.id, r.command, r.error)), nullptr, false);
  if (answer.is_discarded() || refusal.is_discarded()) __builtin_trap();
  return 0;
}
