// qzhost: the bench host on Linux. Runs the drivers exactly as the host
// runtime does (every member by name through the member table) against
// simulated instruments, a real serial line or a modem, and serves as the
// instrument simulator itself (`sim`) and as the gateway (`serve`), both in
// LinuxCommands.cpp. Without a subcommand it runs the built-in
// demonstration. What it shares with qzhost.exe is in Program.cpp; here are
// the edges of Linux: its signals and its terminal.
#include <fmt/format.h>
#include <google/protobuf/stubs/common.h>
#include <mosquitto.h>
#include <sqlite3.h>
#include <toml++/impl/version.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "host/qzhost/Commands.h"
#include "host/qzhost/LinuxCommands.h"
#include "host/qzhost/LinuxDoctor.h"
#include "host/qzhost/Options.h"
#include "host/qzhost/Program.h"
#include "host/runner/DeviceRunner.h"
#include "host/runner/Render.h"

namespace {

using namespace qz;
using namespace qz::runner;
using namespace qz::qzhost;

// Hang-ups the gateway has had: counted, logged and otherwise ignored. A
// signal handler can reach no other state.
std::atomic<int> g_hangups{0};
// Asks the simulator to toggle its silent addresses.
std::atomic<bool> g_toggleSilent{false};

extern "C" void OnHangup(int /*signal*/) {
  g_hangups.fetch_add(1);
}

// The simulator's silent addresses answer again, or fall silent again.
extern "C" void OnToggleSilent(int /*signal*/) {
  g_toggleSilent = true;
}

// ---- the built-in demonstration ----

// Runs `cycles` cycles; `during` may change the line before a cycle.
void Demo(const Console& console, DeviceRunner& runner, const std::string& title,
          std::int64_t cycles, std::int64_t pauseMs,
          const std::function<void(std::int64_t)>& during = nullptr) {
  const bool terminal = console.outTerminal;
  Renderer renderer(Format::Table, console.out, terminal, title, runner.channels());
  renderer.watch(runner.exchangeStats());
  runner.start();
  for (std::int64_t n = 0; n < cycles && !console.stop; ++n) {
    if (during) during(n + 1);
    renderer.cycle(runner.collect(), cycles);
    if (terminal) Pause(console.stop, pauseMs);
  }
  renderer.finish(runner.lastCycle());
  if (terminal) {
    Pause(console.stop, 400);
    console.out << "\x1b[2J\x1b[H";
  }
}

int Demonstration(const Console& console) {
  std::ostream& out = console.out;
  const bool terminal = console.outTerminal;
  const std::string phone = "0571-8765 4321";

  // A six-loop QZ34M at address 1 on a simulated serial line.
  DeviceOptions o34;
  const ObjectRef serialLine = MakeLine(o34, console.err);
  auto& instrument = dynamic_cast<sim::SimParent&>(*serialLine).instrument();
  DeviceRunner qz34m(DeviceKind::Qz34m, serialLine);
  qz34m.configure(ConfigOf(o34));
  // Loop 4 stops answering for a few cycles of the second rotation: the
  // status channel shows it, loops 4 to 6 keep their last values.
  Demo(console, qz34m, "QZ34M, six loops at address 1 (simulated serial line)", 28, 70,
       [&](std::int64_t n) { instrument.setSilent(4, n >= 18 && n <= 21); });

  // A QZ46 at address 1 behind a simulated modem.
  DeviceOptions o46;
  o46.device = "qz46";
  o46.phone = phone;
  o46.inputRange = 5;
  auto modemLine = MakeLine(o46, console.err);
  DeviceRunner qz46(DeviceKind::Qz46, modemLine);
  qz46.configure(ConfigOf(o46));
  Demo(console, qz46, "QZ46 at address 1, dialling " + phone + " (simulated modem)", 52, 40);

  // The setup tool on the same modem line, with a stored setup record.
  DeviceRunner tools(DeviceKind::QzTools, modemLine);
  tools.configure({DeviceKind::QzTools, 1, 0, 0, 0, {}});
  tools.savObj().items = {std::int32_t{15},  std::int32_t{2},          std::int32_t{0},
                          std::int32_t{0},   std::string("QZ46 site"), std::string("QZ46-1"),
                          Int32Array(16, 1), Int32Array(16, 0)};
  tools.start();

  out << (terminal ? "\x1b[1m" : "") << "Commands" << (terminal ? "\x1b[0m" : "") << '\n';
  for (const char* c : {"READ(103,PV1,SV1,MV1,SN1)", "WRITE(100,150.5)",
                        "READ(100,PV1,SV1,MV1,HAL1)", "WRITE(111,70000)", "READ (103,A,B,C,D)"}) {
    out << "QZ34M  ";
    PrintCommand(out, qz34m.command(c));
  }
  for (const char* c : {"READ(11,PV,SV,MV,SN)", "WRITE(0,50.5)", "write(1ch,100)",
                        "READ(28,PV,SV,MV,P28)", "WRITE(257,1)"}) {
    out << "QZ46   ";
    PrintCommand(out, qz46.command(c));
  }
  out << fmt::format("QzTools  DevChannel after run start: {}\n", ToText(tools.get("DevChannel")));
  return 0;
}

class Linux final : public Platform {
 public:
  [[nodiscard]] ProgramHelp help() const override {
    int major = 0;
    int minor = 0;
    int revision = 0;
    (void)mosquitto_lib_version(&major, &minor, &revision);
    return {{},
            "qzhost - the bench host of the QZ device drivers. Without a subcommand it runs "
            "the built-in demonstration on simulated instruments.",
            {},
            {},
            {fmt::format("libmosquitto {}.{}.{}", major, minor, revision),
             fmt::format("SQLite {}", sqlite3_libversion()),
             fmt::format("protobuf {}.{}.{}", GOOGLE_PROTOBUF_VERSION / 1000000,
                         GOOGLE_PROTOBUF_VERSION / 1000 % 1000, GOOGLE_PROTOBUF_VERSION % 1000),
             fmt::format("toml++ {}.{}.{}", TOML_LIB_MAJOR, TOML_LIB_MINOR, TOML_LIB_PATCH)}};
  }
  [[nodiscard]] bool outTerminal() const override { return isatty(STDOUT_FILENO) != 0; }
  [[nodiscard]] bool errTerminal() const override { return isatty(STDERR_FILENO) != 0; }
  void addSubcommands(CLI::App& app, Subcommands& subcommands) override {
    auto sim = std::make_unique<SimCommand>(app, g_toggleSilent);
    auto serve = std::make_unique<ServeCommand>(app, &g_hangups);
    // Hang-ups are counted from main's first instruction. Once the command
    // line is read: a gateway keeps counting them (each reloads the plant,
    // none ends it and leaves its devices' states behind); every other
    // command ends on one as it always did, also on one that came before.
    app.parse_complete_callback([&sim = *sim, &serve = *serve] {
      if (sim.parsed()) (void)std::signal(SIGUSR2, OnToggleSilent);
      if (serve.serving()) return;
      (void)std::signal(SIGHUP, SIG_DFL);
      if (g_hangups.load() > 0) (void)std::raise(SIGHUP);
    });
    subcommands.push_back(std::move(sim));
    subcommands.push_back(std::move(serve));
  }
  [[nodiscard]] std::vector<DoctorSection> doctorSections() override {
    return LinuxDoctorSections();
  }
  [[nodiscard]] std::function<int(const Console&)> withoutSubcommand() override {
    return Demonstration;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // First: a hang-up in the first milliseconds of a gateway's start (a
  // reload asked for too early) must not end it.
  (void)std::signal(SIGHUP, OnHangup);
  // Nothing escapes: building the command line can fail too (no memory).
  try {
    Linux platform;
    return qz::qzhost::Main(platform, argc, argv);
  } catch (...) {
    return 2;
  }
}
