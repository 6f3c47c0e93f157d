#include "host/gateway/poll/Command.h"

#include <fmt/format.h>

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
  if (command == message.end() || !command->is_string()) {
    request.error = "\"command\" must be a string";
    return request;
  }
  request.command = command->get<std::string>();
  if (request.command.empty() || request.command.size() > kMaxCommand) {
    request.error = "\"command\" must hold 1 to " + std::to_string(kMaxCommand) + " characters";
    return request;
  }
  if (const auto set = message.find("set"); set != message.end()) {
    if (!set->is_object() || set->size() > kMaxSet) {
      request.error = "\"set\" must be an object of at most " + std::to_string(kMaxSet) + " names";
      return request;
    }
    for (const auto& [name, value] : set->items()) {
      if (name.empty() || name.size() > 64) {
        request.error = "\"set\" names must hold 1 to 64 characters";
        return request;
      }
      if (value.is_number()) {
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

runner::CommandOutcome RunCommand(runner::DeviceRunner& runner, const CommandRequest& request) {
  struct Forget {
    sim::SimDatObj& dat;
    ~Forget() { dat.clear(); }
  } forget{runner.datObj()};
  for (const runner::Stored& s : request.set) runner.datObj().define(s.name, s.value);
  return runner.command(request.command);
}

std::string ResultMessage(const std::string& id, const runner::CommandOutcome& outcome) {
  nlohmann::json values = nlohmann::json::object();
  for (const runner::Stored& s : outcome.stored) values[s.name] = runner::JsonValue(s.value);
  nlohmann::json answer;
  answer["id"] = id;
  answer["command"] = outcome.command;
  answer["result"] = outcome.result;
  answer["values"] = std::move(values);
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string RefusalMessage(const std::string& id, const std::string& error) {
  nlohmann::json answer;
  answer["id"] = id;
  answer["error"] = error;
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qz::gateway
