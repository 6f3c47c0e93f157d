// Commands that arrive over the broker: the message, the device's policy and
// the answer. Pure text in, text out, so that every malformed message gets
// an answer saying why and never reaches a driver.
//
// Besides a command text, a message may write channels by name
// ({"set": {"H.AL(1)": 150}}): each becomes the WRITE that the device's kind
// names for the channel, checked and run like any command, then read back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/Value.h"
#include "host/gateway/config/Config.h"
#include "host/runner/DeviceRunner.h"

namespace qz::gateway {

// A published channel to write, by the name it is published under, with
// its new value in the channel's own unit.
struct ChannelSet {
  std::string channel;
  double value = 0;
};

// What a command or a write came to, as every road answers it, each part
// always there: the command text run (or received), its result (none: it
// did not run), why it was refused or failed ("" when it ran, and for a
// write, when the instrument reads back what was written) and the values
// it stored or read back.
struct CommandAnswer {
  std::string id;
  std::string command;
  std::optional<std::int32_t> result;
  std::string error;
  std::vector<runner::Stored> values;
};

struct CommandRequest {
  std::string id;       // echoed in the answer; may be empty
  std::string command;  // e.g. "READ(103,A,B,C,D)"; empty for channel writes
  // With a command: data objects defined before it runs, for WRITE
  // operands that name one: {"command": "WRITE(100,SETP)", "set": {"SETP": 150}}.
  std::vector<runner::Stored> set;
  // Without one: the channels to write, {"set": {"H.AL(1)": 150}}.
  std::vector<ChannelSet> writes;
  std::string error;  // set when the message is refused; the rest may be partial
  // Where the answer goes when the command came by another road than our
  // JSON command topic. Called on the line's thread.
  std::function<void(const CommandAnswer& answer)> answer;
};

// The longest value a channel write takes: the four digits of the
// instruments' displays, and their minus sign below zero.
inline constexpr double kLowestWrite = -1999;
inline constexpr double kHighestWrite = 9999;

// Parses `{"id": "...", "command": "...", "set": {...}}` and
// `{"id": "...", "set": {"<channel>": <number>, ...}}`. Never raises.
CommandRequest ParseCommandMessage(std::string_view payload);

// What the device's policy says to channel writes: empty when it may be
// written (read-write), else the reason, as for a WRITE command.
std::string WriteRefusal(CommandPolicy policy);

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

// Writes the channels of `request.writes` on the device: each by the WRITE
// its kind names for it (runner::Channel::writeOperand), checked by
// PolicyRefusal like any command text, then read back by a READ of the same
// parameter. Every write is checked before any runs, so one refused refuses
// the message. `published`: the channels the device publishes, by whose
// names the writes go. Raises what the device raises.
CommandAnswer RunWrites(runner::DeviceRunner& runner, const std::vector<runner::Channel>& published,
                        CommandPolicy policy, const runner::DeviceConfig& device,
                        const CommandRequest& request);

// The answers: of a command that ran, and of one refused or failed.
CommandAnswer Answered(const std::string& id, const runner::CommandOutcome& outcome);
CommandAnswer Refused(const std::string& id, std::string command, std::string error);
// As JSON: {"id", "command", "result", "error", "values": {...}}, every key
// always there (null result: it did not run; null error: none).
std::string AnswerMessage(const CommandAnswer& answer);

}  // namespace qz::gateway
