// Commands that arrive on `<prefix>/<device>/cmd`: each checked (the message,
// the device's policy) and queued on the line of the device it names, or
// answered at once with the reason it is refused.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/gateway/Log.h"
#include "host/gateway/Outbox.h"
#include "host/gateway/config/Topics.h"
#include "host/gateway/poll/LineWorker.h"

namespace qz::gateway {

class CommandRouter {
 public:
  // Names of unknown devices logged one by one; beyond this many, among the
  // lines limited in number.
  static constexpr std::size_t kUnknownNamesLogged = 256;

  CommandRouter(const Topics& topics, const std::vector<std::unique_ptr<LineWorker>>& workers,
                Outbox& out, Log& log)
      : topics_(topics), workers_(workers), out_(out), log_(log) {}

  // A message on a topic that Topics::commands() matched.
  void route(const std::string& topic, const std::string& payload);

 private:
  const Topics& topics_;
  const std::vector<std::unique_ptr<LineWorker>>& workers_;
  Outbox& out_;
  Log& log_;
  // Names of unknown devices already logged: each said once.
  std::set<std::string> unknown_;
};

}  // namespace qz::gateway
