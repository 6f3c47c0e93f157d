// The subcommands only qzhost on Linux has: `sim`, the instrument on a
// pseudo-terminal or a serial port, and `serve`, the gateway. The signals
// that reach them (SIGUSR2 toggles the simulator's silent addresses, SIGHUP
// reloads the gateway's plant) are caught by the program and handed in.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host/lines/SimulatorOptions.h"
#include "host/qzhost/Subcommand.h"

namespace CLI {
class App;
}  // namespace CLI

namespace qz::qzhost {

class SimCommand final : public Subcommand {
 public:
  // `toggleSilent` is set by the program's SIGUSR2 handler.
  SimCommand(CLI::App& app, std::atomic<bool>& toggleSilent);
  [[nodiscard]] bool parsed() const override;
  int run(const Console& console) override;

 private:
  CLI::App* command_ = nullptr;
  std::atomic<bool>& toggleSilent_;
  lines::SimOptions options_;
  std::string device_;
  bool pty_ = false;
  std::string addresses_ = "1";
  std::vector<std::int32_t> misaddressed_;  // ADDRESS CLAIMED, ADDRESS CLAIMED, ...
  std::string parity_ = "N";
  bool trace_ = false;
};

class ServeCommand final : public Subcommand {
 public:
  // `hangups` counts the SIGHUPs the program caught: each reloads the plant.
  ServeCommand(CLI::App& app, std::atomic<int>* hangups);
  [[nodiscard]] bool parsed() const override;
  // Whether this run serves (hang-ups reload the plant) rather than checks.
  [[nodiscard]] bool serving() const { return parsed() && !checkOnly_; }
  int run(const Console& console) override;

 private:
  CLI::App* command_ = nullptr;
  std::atomic<int>* hangups_;
  std::string plant_;
  bool checkOnly_ = false;
  bool probe_ = false;
};

}  // namespace qz::qzhost
