// The gateway as `qzhost serve` runs it: the plant's configuration, one
// broker client, a line worker per line (LineWorker.h), the routing of
// commands to them (CommandRouter.h) and the gateway's own statistics.
#pragma once

#include <atomic>
#include <iosfwd>
#include <optional>
#include <string>

#include "host/gateway/config/Config.h"
#include "host/gateway/poll/LineWorker.h"
#include "host/gateway/session/Mqtt.h"

namespace qz::gateway {

// The gateway as `qzhost serve` runs it. With `check` it prints the plan on
// `out` and returns; otherwise it serves until `stop` turns true, then
// publishes every device and the gateway offline, hangs modems up and waits
// a few seconds for the broker to take what is queued. Faults in the file go
// to `err` as file:line:column lines and nothing starts (exit code 2).
// `hangups`, when given, counts hang-up signals: each reloads the file
// (lines unchanged in it run on, changed ones start anew, a file with
// faults is refused and the plant runs on).
// With `check` and `probe`, once the file checks out every device is asked
// once (Probe.h) and the exit code is 0 only when all answered.
int Serve(const std::string& configPath, bool check, std::ostream& out, std::ostream& err,
          const std::atomic<bool>& stop, std::atomic<int>* hangups = nullptr, bool probe = false);

// The broker password: the password file's first line, or QZ_MQTT_PASSWORD
// when no file is named; none without a user name.
std::optional<std::string> BrokerPassword(const BrokerSpec& broker);

}  // namespace qz::gateway
