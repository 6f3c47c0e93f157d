// qzhost: the bench host. Runs the drivers exactly as the host runtime does
// (every member by name through the member table) against simulated
// instruments, a real serial line or a modem, and serves as the instrument
// simulator itself.
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "host/runner/DeviceRunner.h"
#include "host/runner/Render.h"
#include "host/runner/TraceView.h"
#include "host/gateway/Gateway.h"
#include "host/lines/Lines.h"
#include "host/qzhost/Options.h"
#include "host/scan/ScanCommand.h"

namespace {

using namespace qz;
using namespace qz::runner;
using namespace qz::qzhost;

std::atomic<bool> g_stop{false};
std::atomic<int> g_hangups{0};

extern "C" void OnSignal(int /*signal*/) {
  g_stop = true;
}

// The gateway's hang-up: counted, logged and otherwise ignored.
extern "C" void OnHangup(int /*signal*/) {
  g_hangups.fetch_add(1);
}

// Attaches a trace to the runner's device under `label` when asked for. The
// view must outlive the device: declare its holder before the runner.
std::unique_ptr<TraceView> AttachTrace(DeviceRunner& runner, const TraceOptions& t,
                                       const std::string& label) {
  auto view = MakeTrace(t, std::cerr, isatty(STDERR_FILENO) != 0);
  if (view) runner.setTrace(view.get(), label);
  return view;
}

void Pause(std::int64_t ms) {
  for (std::int64_t left = ms; left > 0 && !g_stop; left -= 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(left, 20)));
  }
}

// ---- subcommands ----

int Run(const DeviceOptions& o, std::int64_t cycles, std::int64_t interval, Format format,
        const TraceOptions& traceOptions) {
  std::unique_ptr<TraceView> trace;
  DeviceRunner runner(KindOf(o), MakeLine(o, std::cerr));
  const std::string name = runner.name();
  trace = AttachTrace(runner, traceOptions, name);
  runner.configure(ConfigOf(o));
  // A table redrawn in place would overwrite a trace on the same terminal:
  // then it scrolls as plain lines.
  const bool live = isatty(STDOUT_FILENO) != 0 && (trace == nullptr || isatty(STDERR_FILENO) == 0);
  Renderer renderer(format, std::cout, live, name, runner.channels());
  const LinkStats* stats = runner.exchangeStats();
  renderer.watch(stats);
  runner.start();
  for (std::int64_t n = 0; (cycles == 0 || n < cycles) && !g_stop; ++n) {
    renderer.cycle(runner.collect(), cycles);
    if (cycles == 0 || n + 1 < cycles) Pause(interval);
  }
  renderer.finish(runner.lastCycle());
  // CSV and JSON Lines keep standard output to their records.
  if (stats != nullptr)
    PrintSummary(format == Format::Table ? std::cout : std::cerr, {{name, stats}});
  return 0;
}

int Commands(const DeviceOptions& o, const std::vector<std::string>& commands,
             const std::vector<std::string>& sets, const TraceOptions& traceOptions) {
  std::unique_ptr<TraceView> trace;
  DeviceRunner runner(KindOf(o), MakeLine(o, std::cerr));
  trace = AttachTrace(runner, traceOptions, runner.name());
  runner.configure(ConfigOf(o));
  DefineSets(runner, sets);
  runner.start();
  return RunCommands(runner, o, commands, std::cout, std::cerr);
}

// ---- the embedded default ----

// Runs `cycles` cycles; `during` may change the line before a cycle.
void Demo(DeviceRunner& runner, const std::string& title, std::int64_t cycles, bool terminal,
          std::int64_t pauseMs, const std::function<void(std::int64_t)>& during = nullptr) {
  Renderer renderer(Format::Table, std::cout, terminal, title, runner.channels());
  renderer.watch(runner.exchangeStats());
  runner.start();
  for (std::int64_t n = 0; n < cycles && !g_stop; ++n) {
    if (during) during(n + 1);
    renderer.cycle(runner.collect(), cycles);
    if (terminal) Pause(pauseMs);
  }
  if (terminal) {
    renderer.finish(runner.lastCycle());
    Pause(400);
    std::cout << "\x1b[2J\x1b[H";
  } else {
    renderer.finish(runner.lastCycle());
  }
}

int Default() {
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  const std::string phone = "0571-8765 4321";

  // A six-loop QZ34M at address 1 on a simulated serial line.
  DeviceOptions o34;
  const ObjectRef serialLine = MakeLine(o34, std::cerr);
  auto& instrument = dynamic_cast<sim::SimParent&>(*serialLine).instrument();
  DeviceRunner qz34m(DeviceKind::Qz34m, serialLine);
  qz34m.configure(ConfigOf(o34));
  // Loop 4 stops answering for a few cycles of the second rotation: the
  // status channel shows it, loops 4 to 6 keep their last values.
  Demo(qz34m, "QZ34M, six loops at address 1 (simulated serial line)", 28, terminal, 70,
       [&](std::int64_t n) { instrument.setSilent(4, n >= 18 && n <= 21); });

  // A QZ46 at address 1 behind a simulated modem.
  DeviceOptions o46;
  o46.device = "qz46";
  o46.phone = phone;
  o46.inputRange = 5;
  auto modemLine = MakeLine(o46, std::cerr);
  DeviceRunner qz46(DeviceKind::Qz46, modemLine);
  qz46.configure(ConfigOf(o46));
  Demo(qz46, "QZ46 at address 1, dialling " + phone + " (simulated modem)", 52, terminal, 40);

  // The setup tool on the same modem line, with a stored setup record.
  DeviceRunner tools(DeviceKind::QzTools, modemLine);
  tools.configure({DeviceKind::QzTools, 1, 0, 0, 0, {}});
  tools.savObj().items = {std::int32_t{15},  std::int32_t{2},          std::int32_t{0},
                          std::int32_t{0},   std::string("QZ46 site"), std::string("QZ46-1"),
                          Int32Array(16, 1), Int32Array(16, 0)};
  tools.start();

  std::cout << (terminal ? "\x1b[1m" : "") << "Commands" << (terminal ? "\x1b[0m" : "") << '\n';
  for (const char* c : {"READ(103,PV1,SV1,MV1,SN1)", "WRITE(100,150.5)",
                        "READ(100,PV1,SV1,MV1,HAL1)", "WRITE(111,70000)", "READ (103,A,B,C,D)"}) {
    std::cout << "QZ34M  ";
    PrintCommand(std::cout, qz34m.command(c));
  }
  for (const char* c : {"READ(11,PV,SV,MV,SN)", "WRITE(0,50.5)", "write(1ch,100)",
                        "READ(28,PV,SV,MV,P28)", "WRITE(257,1)"}) {
    std::cout << "QZ46   ";
    PrintCommand(std::cout, qz46.command(c));
  }
  fmt::print("QzTools  DevChannel after run start: {}\n", ToText(tools.get("DevChannel")));
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  (void)std::signal(SIGINT, OnSignal);
  (void)std::signal(SIGTERM, OnSignal);
  CLI::App app{
      "qzhost - the bench host of the QZ device drivers. Without a subcommand it runs "
      "the built-in demonstration on simulated instruments."};
  app.require_subcommand(0, 1);

  RunOptions runOptions;
  auto* run = AddRunCommand(app, runOptions);
  CmdOptions cmdOptions;
  auto* cmd = AddCmdCommand(app, cmdOptions);
  DeviceOptions mapOptions;
  auto* channels = AddChannelsCommand(app, mapOptions);

  lines::SimOptions simOptions;
  std::string simDevice = "qz34m";
  bool pty = false;
  std::string parity = "N";
  auto* simulate =
      app.add_subcommand("sim", "serve as the instrument on a pseudo-terminal or a serial port");
  simulate->add_option("--device", simDevice, "qz34m or qz46")
      ->check(CLI::IsMember({"qz34m", "qz46"}, CLI::ignore_case))
      ->capture_default_str();
  auto* simPty =
      simulate->add_flag("--pty", pty, "make a pseudo-terminal and print its path (default)");
  simulate->add_option("--port", simOptions.port, "serial port to serve on")->excludes(simPty);
  simulate->add_flag("--modem", simOptions.modem, "answer as a Hayes-compatible modem");
  std::string simAddresses = "1";
  simulate
      ->add_option("--address", simAddresses,
                   "address of the first loop; several, comma-separated (1,7,9), put that many "
                   "instruments on one line")
      ->capture_default_str();
  simulate->add_option("--loops", simOptions.loops, "QZ34M loops of each instrument (1..6)")
      ->check(LoopCountCheck())
      ->capture_default_str();
  simulate->add_option("--baud", simOptions.line.baud, "line speed")
      ->check(LineSpeedCheck())
      ->capture_default_str();
  simulate->add_option("--parity", parity, "N, E or O")
      ->check(CLI::IsMember({"N", "E", "O"}, CLI::ignore_case));
  simulate->add_option("--drop-rate", simOptions.dropRate, "share of requests left unanswered")
      ->check(CLI::Range(0.0, 1.0));
  simulate
      ->add_option("--bad-checksum-rate", simOptions.badChecksumRate,
                   "share of replies with a wrong checksum")
      ->check(CLI::Range(0.0, 1.0));
  simulate->add_option("--silent", simOptions.silent, "an address that never answers");
  simulate->add_option("--collide", simOptions.collide,
                       "an address set on two instruments: both answer, their replies garbled");
  simulate->add_option(
      "--misaddressed", simOptions.misaddressed,
      "ADDRESS CLAIMED: the loop at ADDRESS answers with replies made for CLAIMED");
  simulate->add_option("--delay", simOptions.delayMs, "reply delay in ms")
      ->check(CLI::NonNegativeNumber);
  simulate->add_option("--seed", simOptions.seed, "seed of values and faults")
      ->capture_default_str();
  bool trace = false;
  simulate->add_flag("--trace", trace, "print modem commands and line events on standard error");

  scan::ScanCommand scanCommand(app);
  std::string plant;
  bool checkOnly = false;
  auto* serve = app.add_subcommand("serve", "poll lines of devices and publish to an MQTT broker");
  serve->add_option("--config", plant, "the plant description (TOML)")->required();
  serve->add_flag("--check", checkOnly, "check the file, print the plan and exit");
  bool probe = false;
  serve
      ->add_flag("--probe", probe,
                 "with --check: ask every device once (answered, silent or bad reply); exit 0 "
                 "only when all answered; nothing is published")
      ->needs("--check");

  if (const auto exit = ParseCommandLine(app, argc, argv)) return *exit;

  try {
    if (run->parsed()) {
      return Run(runOptions.device, runOptions.cycles, runOptions.interval, FormatOf(runOptions),
                 runOptions.trace);
    }
    if (cmd->parsed()) {
      return Commands(cmdOptions.device, cmdOptions.commands, cmdOptions.sets, cmdOptions.trace);
    }
    if (channels->parsed()) return PrintChannelMap(mapOptions, std::cout);
    if (scanCommand.parsed()) {
      return scanCommand.run(std::cout, std::cerr, isatty(STDOUT_FILENO) != 0, g_stop);
    }
    if (serve->parsed()) {
      // A hang-up (the controlling terminal gone, or a reload asked for)
      // must not end the gateway and leave its devices' states behind.
      if (!checkOnly) (void)std::signal(SIGHUP, OnHangup);
      return gateway::Serve(plant, checkOnly, std::cout, std::cerr, g_stop, &g_hangups, probe);
    }
    if (simulate->parsed()) {
      std::string bad;
      simOptions.addresses = lines::ParseAddressList(simAddresses, bad);
      if (!bad.empty()) throw CLI::ValidationError("--address", bad);
      simOptions.model =
          CLI::detail::to_lower(simDevice) == "qz46" ? sim::Model::Qz46 : sim::Model::Qz34m;
      simOptions.line.parity =
          static_cast<char>(std::toupper(static_cast<unsigned char>(parity.front())));
      if (trace) simOptions.trace = &std::cerr;
      return lines::RunSimulator(simOptions, std::cout, std::cerr, g_stop);
    }
    return Default();
  } catch (const std::exception& e) {
    std::cerr << "qzhost: " << e.what() << '\n';
    return 2;
  }
}

int main(int argc, char** argv) {
  // Nothing escapes: building the command line can fail too (no memory).
  try {
    return Main(argc, argv);
  } catch (...) {
    return 2;
  }
}
