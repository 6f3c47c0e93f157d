#include "host/qzhost/Program.h"

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <exception>
#include <iostream>

#include "host/qzhost/Commands.h"
#include "host/qzhost/ScanCommand.h"

namespace qz::qzhost {

namespace {

// Set by an interrupt (Ctrl-C) or a request to end: every subcommand ends
// soon with what it has done. A signal handler can reach no other state.
std::atomic<bool> g_stop{false};

extern "C" void OnStop(int /*signal*/) {
  g_stop = true;
}

}  // namespace

Driven DeviceAccess::open(runner::DeviceKind kind, ObjectRef line) {
  return {std::make_unique<runner::DeviceRunner>(kind, std::move(line)), {}};
}

std::unique_ptr<DeviceAccess> Platform::deviceAccess(CLI::App& /*command*/) {
  return std::make_unique<DeviceAccess>();
}

void Platform::addSubcommands(CLI::App& /*app*/, Subcommands& /*subcommands*/) {}

std::function<int(const Console&)> Platform::withoutSubcommand() {
  return {};
}

int Main(Platform& platform, int argc, const char* const* argv) {
  (void)std::signal(SIGINT, OnStop);
  (void)std::signal(SIGTERM, OnStop);
  const ProgramHelp help = platform.help();
  CLI::App app{help.description, help.name};
  if (!help.footer.empty()) app.footer(help.footer);
  const std::function<int(const Console&)> alone = platform.withoutSubcommand();
  app.require_subcommand(alone ? 0 : 1, 1);

  Subcommands subcommands;
  subcommands.push_back(std::make_unique<RunCommand>(app, platform));
  subcommands.push_back(std::make_unique<CmdCommand>(app, platform));
  subcommands.push_back(std::make_unique<ChannelsCommand>(app));
  subcommands.push_back(std::make_unique<scan::ScanCommand>(app));
  platform.addSubcommands(app, subcommands);

  if (const auto exit = ParseCommandLine(app, argc, argv)) return *exit;

  const Console console{std::cout, std::cerr, platform.outTerminal(), platform.errTerminal(),
                        g_stop};
  try {
    for (const auto& subcommand : subcommands) {
      if (subcommand->parsed()) return subcommand->run(console);
    }
    return alone ? alone(console) : 0;
  } catch (const std::exception& e) {
    // What was printed goes before the message.
    std::cout.flush();
    std::cerr << "qzhost: " << e.what() << '\n';
    return kExitUsage;
  }
}

}  // namespace qz::qzhost
