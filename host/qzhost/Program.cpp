#include "host/qzhost/Program.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/qzhost/Commands.h"
#include "host/qzhost/DoctorCommand.h"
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

std::vector<DoctorSection> Platform::doctorSections() {
  return {};
}

std::function<int(const Console&)> Platform::withoutSubcommand() {
  return {};
}

std::string VersionText(const ProgramHelp& help) {
  std::vector<std::string> libraries{
      fmt::format("fmt {}.{}.{}", FMT_VERSION / 10000, FMT_VERSION / 100 % 100, FMT_VERSION % 100),
      fmt::format("CLI11 {}", CLI11_VERSION),
      fmt::format("nlohmann-json {}.{}.{}", NLOHMANN_JSON_VERSION_MAJOR,
                  NLOHMANN_JSON_VERSION_MINOR, NLOHMANN_JSON_VERSION_PATCH)};
  libraries.insert(libraries.end(), help.libraries.begin(), help.libraries.end());
#if defined(__clang__)
  const std::string compiler =
      fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  const std::string compiler =
      fmt::format("GCC {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  const std::string compiler = "an unknown compiler";
#endif
  return fmt::format("qzhost {}\nbuild: {}, {}, {} bits\nlibraries: {}", QZ_VERSION, QZ_BUILD_TYPE,
                     compiler, sizeof(void*) * 8, fmt::join(libraries, ", "));
}

int Main(Platform& platform, int argc, const char* const* argv) {
  (void)std::signal(SIGINT, OnStop);
  (void)std::signal(SIGTERM, OnStop);
  const ProgramHelp help = platform.help();
  CLI::App app{help.description, help.name};
  if (!help.footer.empty()) app.footer(help.footer);
  app.set_version_flag(
      "--version", [&help] { return VersionText(help); },
      "print the version, the build and the libraries linked, and exit");
  const std::function<int(const Console&)> alone = platform.withoutSubcommand();
  app.require_subcommand(alone ? 0 : 1, 1);

  Subcommands subcommands;
  subcommands.push_back(std::make_unique<RunCommand>(app, platform));
  subcommands.push_back(std::make_unique<CmdCommand>(app, platform));
  subcommands.push_back(std::make_unique<ChannelsCommand>(app));
  subcommands.push_back(std::make_unique<scan::ScanCommand>(app));
  subcommands.push_back(std::make_unique<DoctorCommand>(app, platform));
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
