#include "host/gateway/poll/CommandRouter.h"

#include <fmt/format.h>

#include <string_view>

#include "host/gateway/poll/Command.h"

namespace qz::gateway {

void CommandRouter::route(const std::string& topic, const std::string& payload) {
  const std::string name = topics_.deviceOfCommand(topic);
  for (const auto& w : workers_) {
    const int index = w->find(name);
    if (index < 0) continue;
    const std::string answer = topics_.commandResult(name);
    CommandRequest request = ParseCommandMessage(payload);
    if (request.error.empty()) {
      const DeviceSpec& device = w->spec().devices[static_cast<std::size_t>(index)];
      // Channel writes are checked further on the line, where the channels
      // the device publishes are known.
      request.error = request.writes.empty()
                          ? PolicyRefusal(device.commands, device.config, request.command)
                          : WriteRefusal(device.commands);
    }
    if (!request.error.empty()) {
      // The answer says "refused: why"; the log line says "refused" once.
      std::string_view why = request.error;
      if (why.starts_with("refused: ")) why.remove_prefix(std::string_view("refused: ").size());
      log_.limited("refused command", fmt::format("{} command refused: {}", name, why));
      out_.transient(answer, AnswerMessage(Refused(request.id, request.command, request.error)));
    } else if (const CommandAnswer busy =
                   Refused(request.id, request.command, "refused: too many commands waiting");
               !w->submit(index, std::move(request))) {
      out_.transient(answer, AnswerMessage(busy));
    }
    return;
  }
  // Answered where the sender waits for it, when that is a topic of ours;
  // logged once per name.
  const bool answerable = SafeTopicLevel(name);
  if (answerable) {
    const CommandRequest request = ParseCommandMessage(payload);
    out_.transient(topics_.commandResult(name),
                   AnswerMessage(Refused(request.id, request.command,
                                         "refused: no device of that name on this gateway")));
  }
  const std::string what =
      fmt::format("command for unknown device '{}' {}", name, answerable ? "refused" : "ignored");
  if (unknown_.size() < kUnknownNamesLogged) {
    if (unknown_.insert(name).second) log_.line(what);
  } else if (unknown_.count(name) == 0) {
    log_.limited("unknown device", what);
  }
}

}  // namespace qz::gateway
