#include "host/gateway/poll/Command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "frame/HostError.h"
#include "host/gateway/Utf8.h"
#include "host/kinds/Kinds.h"
#include "host/runner/Wire.h"
#include "link/CommandText.h"

namespace qz::gateway {

namespace {

constexpr std::size_t kMaxMessage = 4096;
constexpr std::size_t kMaxCommand = 256;
constexpr std::size_t kMaxSet = 32;

// "not valid JSON at byte 7: ..." with the parser's own words for what it
// met there, without its exception's name and position prefix.
std::string NotJson(const nlohmann::json::parse_error& e) {
  std::string what = e.what();
  if (const auto colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
  return "not valid JSON at byte " + std::to_string(e.byte) + ": " + what;
}

// Where the plant file allows more: the device's `commands` key, with the
// values it takes.
std::string PolicyHint(CommandPolicy allowing) {
  std::string values;
  for (const CommandPolicy p :
       {CommandPolicy::None, CommandPolicy::Read, CommandPolicy::ReadWrite}) {
    values += fmt::format("{}\"{}\"", values.empty() ? "" : ", ", PolicyName(p));
  }
  return fmt::format(
      "set the device's 'commands' in the plant file to \"{}\" to allow it "
      "(one of {}), then reload the gateway (SIGHUP)",
      PolicyName(allowing), values);
}

}  // namespace

CommandRequest ParseCommandMessage(std::string_view payload) {
  CommandRequest request;
  if (payload.size() > kMaxMessage) {
    request.error = "message longer than " + std::to_string(kMaxMessage) + " bytes";
    return request;
  }
  // Refused before the parser sees it: its error would quote the bytes.
  if (std::size_t at = 0; !ValidUtf8(payload, &at)) {
    request.error = "not UTF-8 text (byte " + std::to_string(at) + ")";
    return request;
  }
  nlohmann::json message;
  try {
    message = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::parse_error& e) {
    request.error = NotJson(e);
    return request;
  } catch (const nlohmann::json::exception& e) {
    // A number beyond the range of a double, for instance.
    request.error = std::string("not valid JSON: ") + e.what();
    return request;
  }
  if (!message.is_object()) {
    request.error = "not a JSON object";
    return request;
  }
  if (const auto id = message.find("id"); id != message.end()) {
    if (id->is_string()) {
      request.id = id->get<std::string>();
    } else if (id->is_number_integer()) {
      request.id = id->dump();
    } else {
      request.error = "\"id\" must be a string or an integer";
      return request;
    }
  }
  const auto command = message.find("command");
  const auto set = message.find("set");
  const bool writes = command == message.end() && set != message.end();
  if (!writes && (command == message.end() || !command->is_string())) {
    request.error =
        "\"command\" must be a string (or, to write channels, give \"set\" without it: "
        "{\"set\": {\"<channel>\": <number>}})";
    return request;
  }
  if (!writes) {
    request.command = command->get<std::string>();
    if (request.command.empty() || request.command.size() > kMaxCommand) {
      request.error = "\"command\" must hold 1 to " + std::to_string(kMaxCommand) + " characters";
      return request;
    }
  }
  if (set != message.end()) {
    if (!set->is_object() || set->empty() || set->size() > kMaxSet) {
      request.error = "\"set\" must be an object of 1 to " + std::to_string(kMaxSet) + " names";
      return request;
    }
    for (const auto& [name, value] : set->items()) {
      if (name.empty() || name.size() > 64) {
        request.error = "\"set\" names must hold 1 to 64 characters";
        return request;
      }
      if (writes) {
        // A channel's new value: a number the instrument can hold.
        const double v = value.is_number() ? value.get<double>() : std::nan("");
        if (!value.is_number() || !std::isfinite(v) || v < kLowestWrite || v > kHighestWrite) {
          request.error =
              fmt::format("\"set\": the value for \"{}\" must be a number from {} to {}", name,
                          kLowestWrite, kHighestWrite);
          return request;
        }
        request.writes.push_back({name, v});
      } else if (value.is_number()) {
        request.set.push_back({name, Value(value.get<double>())});
      } else if (value.is_string()) {
        request.set.push_back({name, Value(value.get<std::string>())});
      } else {
        request.error = "\"set\" values must be numbers or strings";
        return request;
      }
    }
  }
  for (const auto& [key, value] : message.items()) {
    (void)value;
    if (key != "id" && key != "command" && key != "set") {
      request.error = "unknown key \"" + key + "\"";
      return request;
    }
  }
  return request;
}

std::string PolicyRefusal(CommandPolicy policy, const runner::DeviceConfig& device,
                          std::string_view command) {
  if (policy == CommandPolicy::None) {
    return "refused: this device takes no commands; " + PolicyHint(CommandPolicy::Read);
  }
  // Decided on the command as the drivers read it, with their own grammar:
  // what passes here is what they will run.
  devbas::CommandParts parts;
  if (!devbas::SplitCommand(command, parts)) {
    return policy == CommandPolicy::Read
               ? "refused: this device takes READ only, and this is no READ(...) command"
               : "refused: this is no READ(...) or WRITE(...) command";
  }
  if (policy == CommandPolicy::Read && parts.head == devbas::CommandHead::Write) {
    return "refused: this device takes READ only, not WRITE; " +
           PolicyHint(CommandPolicy::ReadWrite);
  }
  // The drivers ignore what follows the closing parenthesis and take further
  // commas into the last operand: either would run something other than
  // what the text seems to say.
  if (!parts.after.empty()) return "refused: text after the command's closing parenthesis";
  const std::size_t lastOperand = parts.head == devbas::CommandHead::Read ? 4 : 1;
  if (parts.operands[lastOperand].find(',') != std::string::npos) {
    return parts.head == devbas::CommandHead::Read
               ? "refused: READ takes a selector and four target names, no more"
               : "refused: WRITE takes a selector and one value, no more";
  }
  // A command goes to the address its kind takes from the selector (a
  // QZ34M's: the loop it names, configured or not); only the device's own
  // addresses are its to command.
  const std::int64_t address =
      kinds::KindOf(device.kind).commandAddress(device.address, parts.operands[0]);
  const std::int64_t first = device.address;
  const std::int64_t highest = first + kinds::AddressSpan(device.kind, device.loops) - 1;
  if (address < first || address > highest) {
    return fmt::format(
        "refused: loop {} of this device would be bus address {}, outside its own "
        "addresses {} to {} (loops 1 to {})",
        address - first + 1, address, first, highest, highest - first + 1);
  }
  return {};
}

std::string WriteRefusal(CommandPolicy policy) {
  switch (policy) {
    case CommandPolicy::ReadWrite:
      return {};
    case CommandPolicy::Read:
      return "refused: this device takes READ only, so no channel of it is written; " +
             PolicyHint(CommandPolicy::ReadWrite);
    default:
      return "refused: this device takes no commands, so no channel of it is written; " +
             PolicyHint(CommandPolicy::ReadWrite);
  }
}

namespace {

// Every data object of the device gone once a command has been answered,
// whether it ran or raised: their names come from the message, so kept they
// would pile up with every new name.
struct ForgetDataObjects {
  sim::SimDatObj& dat;
  explicit ForgetDataObjects(sim::SimDatObj& d) : dat(d) {}
  ForgetDataObjects(const ForgetDataObjects&) = delete;
  ForgetDataObjects& operator=(const ForgetDataObjects&) = delete;
  ~ForgetDataObjects() { dat.clear(); }
};

// A value as a WRITE operand the drivers read: plain decimals, no exponent,
// no trailing zeros ("150", "25.5", "-0.25").
std::string OperandText(double value) {
  std::string text = fmt::format("{:.4f}", value);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  if (text == "-0") text = "0";
  return text;
}

// Within the rounding of the instrument's decimal places (at least one
// unit's half): the instrument holds what was written.
bool ReadsBackAs(const Value& read, double written) {
  if (!read.isNumeric()) return false;
  try {
    return std::fabs(ToDouble(read) - written) <= 0.5;
  } catch (const HostError&) {
    return false;
  }
}

}  // namespace

CommandAnswer RunWrites(runner::DeviceRunner& runner, const std::vector<runner::Channel>& published,
                        CommandPolicy policy, const runner::DeviceConfig& device,
                        const CommandRequest& request) {
  struct Planned {
    const ChannelSet* set;
    std::string write;
    std::string readBack;
  };
  std::vector<Planned> plan;
  std::string commands;
  for (const ChannelSet& s : request.writes) {
    const auto channel =
        std::find_if(published.begin(), published.end(),
                     [&](const runner::Channel& c) { return c.name == s.channel; });
    if (channel == published.end()) {
      return Refused(
          request.id, {},
          fmt::format("refused: '{}' is not a channel this device publishes", s.channel));
    }
    if (channel->writeOperand.empty()) {
      return Refused(request.id, {},
                     fmt::format("refused: '{}' is not written from the plant: the gateway writes "
                                 "the set value and the parameters, not measured values, flags or "
                                 "the instrument's baud rate and address",
                                 s.channel));
    }
    Planned p{&s, fmt::format("WRITE({},{})", channel->writeOperand, OperandText(s.value)),
              fmt::format("READ({},PV,SV,MV,VALUE)", channel->writeOperand)};
    if (const std::string why = PolicyRefusal(policy, device, p.write); !why.empty()) {
      return Refused(request.id, p.write, why);
    }
    commands += (commands.empty() ? "" : "; ") + p.write;
    plan.push_back(std::move(p));
  }
  CommandAnswer answer{request.id, commands, 0, {}, {}};
  std::vector<std::string> errors;
  const ForgetDataObjects forget{runner.datObj()};
  for (const Planned& p : plan) {
    const runner::CommandOutcome written = runner.command(p.write);
    runner::Stored& value = answer.values.emplace_back(runner::Stored{p.set->channel, Value()});
    if (written.result != 0) {
      if (*answer.result == 0) answer.result = written.result;
      errors.push_back(
          fmt::format("'{}' not written: {} answered {}{}", p.set->channel, p.write, written.result,
                      written.trouble.empty() ? "" : " (" + written.trouble.back() + ")"));
      continue;
    }
    const runner::CommandOutcome read = runner.command(p.readBack);
    runner.datObj().clear();
    if (read.result == 0 && read.stored.size() == 4) value.value = read.stored[3].value;
    if (read.result != 0 || read.stored.size() != 4) {
      errors.push_back(fmt::format("'{}' written, but reading it back failed ({} answered {})",
                                   p.set->channel, p.readBack, read.result));
    } else if (!ReadsBackAs(value.value, p.set->value)) {
      errors.push_back(fmt::format("'{}' written, but the instrument reads back {}, not {}",
                                   p.set->channel, runner::JsonValue(value.value).dump(),
                                   OperandText(p.set->value)));
    }
  }
  for (const std::string& e : errors) answer.error += (answer.error.empty() ? "" : "; ") + e;
  return answer;
}

runner::CommandOutcome RunCommand(runner::DeviceRunner& runner, const CommandRequest& request) {
  const ForgetDataObjects forget{runner.datObj()};
  for (const runner::Stored& s : request.set) runner.datObj().define(s.name, s.value);
  return runner.command(request.command);
}

CommandAnswer Answered(const std::string& id, const runner::CommandOutcome& outcome) {
  return {id, outcome.command, outcome.result, {}, outcome.stored};
}

CommandAnswer Refused(const std::string& id, std::string command, std::string error) {
  return {id, std::move(command), std::nullopt, std::move(error), {}};
}

std::string AnswerMessage(const CommandAnswer& a) {
  nlohmann::json values = nlohmann::json::object();
  for (const runner::Stored& s : a.values) values[s.name] = runner::JsonValue(s.value);
  nlohmann::json answer;
  answer["id"] = a.id;
  answer["command"] = a.command;
  answer["result"] = a.result ? nlohmann::json(*a.result) : nlohmann::json();
  answer["error"] = a.error.empty() ? nlohmann::json() : nlohmann::json(a.error);
  answer["values"] = std::move(values);
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qz::gateway
