// Commands that arrive over the broker: the message, the device's policy and
// the answer. Pure text in, text out, so that every malformed message gets
// an answer saying why and never reaches a driver.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/Value.h"
#include "host/gateway/config/Config.h"
#include "host/runner/DeviceRunner.h"

namespace qz::gateway {

struct CommandRequest {
  std::string id;       // echoed in the answer; may be empty
  std::string command;  // e.g. "READ(103,A,B,C,D)"
  // Data objects defined before the command runs, for WRITE operands that
  // name one: {"set": {"SETP": 150}}.
  std::vector<runner::Stored> set;
  std::string error;  // set when the message is refused; the rest may be partial
  // Where the answer goes when the command came by another road than our
  // JSON command topic: the outcome of a command that ran, or why it did
  // not. Called on the line's thread.
  std::function<void(const runner::CommandOutcome* outcome, const std::string& error)> answer;
};

// Parses `{"id": "...", "command": "...", "set": {...}}`. Never raises.
CommandRequest ParseCommandMessage(std::string_view payload);

// Why `policy` refuses `command` on `device`; empty when it may run. `read`
// lets READ through only; anything that is not plainly one READ or WRITE is
// refused rather than guessed at, and so is a command to an address the
// device does not own (another device's loop), whatever the policy.
std::string PolicyRefusal(CommandPolicy policy, const runner::DeviceConfig& device,
                          std::string_view command);

// Runs the command on the device: the data objects of its `set` defined,
// the command run, and then every data object gone again, those the command
// stored too. Their names come from the message, so kept they would pile up
// with every new name. Raises what the device raises.
runner::CommandOutcome RunCommand(runner::DeviceRunner& runner, const CommandRequest& request);

// The answer: {"id", "result", "values": {...}} for a command that ran,
// {"id", "error"} for one that did not.
std::string ResultMessage(const std::string& id, const runner::CommandOutcome& outcome);
std::string RefusalMessage(const std::string& id, const std::string& error);

}  // namespace qz::gateway
