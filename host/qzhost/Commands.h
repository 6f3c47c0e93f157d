// What qzhost's options make and do on every system: the parent device of
// the chosen line, the device's settings, the trace; the subcommands run, cmd
// and channels; and the pause between cycles that an interrupt cuts short.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame/Dispatch.h"
#include "host/lines/Parents.h"
#include "host/qzhost/Options.h"
#include "host/qzhost/Program.h"
#include "host/qzhost/Subcommand.h"
#include "host/runner/DeviceRunner.h"
#include "host/runner/TraceView.h"

namespace CLI {
class App;
}  // namespace CLI

namespace qz::qzhost {

// The parent device that owns the chosen line: the serial line, the modem,
// or a simulated instrument. What the line could not take of the settings
// (a pseudo-terminal has no parity) is said on `err`.
ObjectRef MakeLine(const DeviceOptions& o, std::ostream& err);
runner::DeviceConfig ConfigOf(const DeviceOptions& o);
// The trace the options ask for on `out`, or nullptr.
std::unique_ptr<runner::TraceView> MakeTrace(const TraceOptions& t, std::ostream& out, bool colour);
// The data objects --set defines (NAME=VALUE, numbers as numbers); raises
// CLI::ValidationError for an entry without '='.
void DefineSets(runner::DeviceRunner& runner, const std::vector<std::string>& sets);
// Why a command failed, in words: what its result means, what went wrong
// on the way, and a telephone number the modem refuses to dial. Empty for
// a command that succeeded.
std::string WhyFailed(const runner::CommandOutcome& outcome, const DeviceOptions& o);
// Runs the commands in order, each printed with its result and stores on
// `out`, and why each that failed did on `err`; 0 when every result is 0,
// else 1.
int RunCommands(runner::DeviceRunner& runner, const DeviceOptions& o,
                const std::vector<std::string>& commands, std::ostream& out, std::ostream& err);
// The device's channel map on `out`.
int PrintChannelMap(const DeviceOptions& o, std::ostream& out);

// Waits `ms` milliseconds, or less when `stop` turns true.
void Pause(const std::atomic<bool>& stop, std::int64_t ms);

// What the bench host says of its port: each fault once, as it comes, and
// the port open again (the parent opens it again after growing pauses);
// at the end, how often.
class PortReport {
 public:
  PortReport(ObjectRef line, std::string port, std::ostream& err);
  // After each cycle or command.
  void check();
  void summary(std::ostream& out) const;
  [[nodiscard]] const std::string& lastFault() const { return last_; }
  // The port's fault now, "" while it is well (or the line is simulated).
  [[nodiscard]] std::string currentFault() const { return read().first; }

 private:
  std::pair<std::string, const lines::PortRecovery*> read() const;

  ObjectRef line_;
  std::string port_;
  std::ostream& err_;
  std::string said_;
  std::string last_;
};

// Why a run had no good exchange, in words a commissioning engineer acts on
// (empty for a simulated line).
[[nodiscard]] std::string NothingAnswered(const DeviceOptions& o, const PortReport& port,
                                          const LinkStats& stats);

// `run`: polls the device cycle after cycle.
class RunCommand final : public Subcommand {
 public:
  RunCommand(CLI::App& app, Platform& platform);
  [[nodiscard]] bool parsed() const override;
  int run(const Console& console) override;

 private:
  RunOptions options_;
  CLI::App* command_ = nullptr;
  std::unique_ptr<DeviceAccess> access_;
};

// `cmd`: runs READ and WRITE commands.
class CmdCommand final : public Subcommand {
 public:
  CmdCommand(CLI::App& app, Platform& platform);
  [[nodiscard]] bool parsed() const override;
  int run(const Console& console) override;

 private:
  CmdOptions options_;
  CLI::App* command_ = nullptr;
  std::unique_ptr<DeviceAccess> access_;
};

// `channels`: prints a device's channel map.
class ChannelsCommand final : public Subcommand {
 public:
  explicit ChannelsCommand(CLI::App& app);
  [[nodiscard]] bool parsed() const override;
  int run(const Console& console) override;

 private:
  DeviceOptions options_;
  CLI::App* command_ = nullptr;
};

}  // namespace qz::qzhost
