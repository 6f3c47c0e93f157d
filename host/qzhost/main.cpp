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

#include "host/bench/Bench.h"
#include "host/bench/Render.h"
#include "host/bench/TraceView.h"
#include "host/gateway/Gateway.h"
#include "host/lines/Lines.h"
#include "host/scan/ScanCommand.h"

namespace {

using namespace qz;
using namespace qz::bench;

std::atomic<bool> g_stop{false};

extern "C" void OnSignal(int /*signal*/) {
  g_stop = true;
}

struct DeviceOptions {
  std::string device = "qz34m";
  std::int32_t address = 1;
  std::int32_t loops = 6;
  std::int32_t setpoint = 1;
  std::int32_t inputRange = 0;
  std::string phone = "0571-8765 4321";
  std::string port;   // a serial line
  std::string modem;  // a serial line with a modem on it
  lines::LineSettings line;
  std::string parity = "N";
  std::uint64_t seed = 7;
};

void AddDeviceOptions(CLI::App* app, DeviceOptions& o) {
  app->add_option("--device", o.device, "qz34m or qz46")
      ->check(CLI::IsMember({"qz34m", "qz46"}, CLI::ignore_case))
      ->capture_default_str();
  app->add_option("--address", o.address, "bus address (DevNumber)")->capture_default_str();
  app->add_option("--loops", o.loops, "QZ34M loops polled (1..6)")->capture_default_str();
  app->add_option("--setpoint", o.setpoint, "decimal places (Setpoint)")->capture_default_str();
  app->add_option("--input-range", o.inputRange, "InputRange")->capture_default_str();
  app->add_option("--phone", o.phone, "telephone number (StrPhone)")->capture_default_str();
  auto* sim = app->add_flag_function(
      "--sim", [](std::int64_t) {}, "simulated instrument (default)");
  auto* port = app->add_option("--port", o.port, "serial line to the instrument");
  auto* modem = app->add_option("--modem", o.modem, "serial line to a Hayes-compatible modem");
  port->excludes(modem)->excludes(sim);
  modem->excludes(sim);
  app->add_option("--baud", o.line.baud, "line speed")->capture_default_str();
  app->add_option("--parity", o.parity, "N, E or O")
      ->check(CLI::IsMember({"N", "E", "O"}, CLI::ignore_case))
      ->capture_default_str();
  app->add_option("--data-bits", o.line.dataBits, "5..8")
      ->check(CLI::Range(5, 8))
      ->capture_default_str();
  app->add_option("--stop-bits", o.line.stopBits, "1 or 2")
      ->check(CLI::Range(1, 2))
      ->capture_default_str();
  app->add_option("--seed", o.seed, "simulator seed")->capture_default_str();
}

struct TraceOptions {
  bool on = false;
  std::string format = "text";
};

void AddTraceOptions(CLI::App* app, TraceOptions& t) {
  app->add_flag("--trace", t.on,
                "print every exchange (TX and RX bytes, outcome, duration), skipped step and "
                "run start on standard error, so that standard output stays as --format makes it");
  app->add_option_function<std::string>(
         "--trace-format",
         [&t](const std::string& value) {
           t.format = value;
           t.on = true;
         },
         "text (coloured on a terminal) or jsonl (one JSON object per event); implies --trace")
      ->check(CLI::IsMember({"text", "jsonl"}))
      ->default_str("text");
}

// Attaches a trace to the bench's device under `label` when asked for. The
// view must outlive the device: declare its holder before the bench.
std::unique_ptr<TraceView> AttachTrace(Bench& bench, const TraceOptions& t,
                                       const std::string& label) {
  if (!t.on) return nullptr;
  auto view = std::make_unique<TraceView>(
      std::cerr, t.format == "jsonl" ? TraceFormat::Jsonl : TraceFormat::Text,
      isatty(STDERR_FILENO) != 0);
  bench.device()->setTrace(view.get(), label);
  return view;
}

DeviceKind KindOf(const DeviceOptions& o) {
  return CLI::detail::to_lower(o.device) == "qz46" ? DeviceKind::Qz46 : DeviceKind::Qz34m;
}

// The parent device that owns the chosen line.
ObjectRef MakeLine(const DeviceOptions& o) {
  lines::LineSettings settings = o.line;
  settings.parity = static_cast<char>(std::toupper(static_cast<unsigned char>(o.parity.front())));
  if (!o.port.empty()) {
    return std::make_shared<lines::SerialParent>(o.port, settings);
  }
  if (!o.modem.empty()) {
    return std::make_shared<lines::ModemParent>(o.modem, settings);
  }
  const bool qz46 = KindOf(o) == DeviceKind::Qz46;
  auto instrument = std::make_shared<sim::Instrument>(sim::InstrumentConfig{
      qz46 ? sim::Model::Qz46 : sim::Model::Qz34m, o.address, o.loops, o.seed});
  auto parent =
      std::make_shared<sim::SimParent>(qz46 ? sim::Line::Modem : sim::Line::Serial, instrument);
  parent->record = false;
  if (qz46) parent->requiredPhone = o.phone;
  return parent;
}

DeviceConfig ConfigOf(const DeviceOptions& o) {
  return {KindOf(o), o.address, o.loops, o.setpoint, o.inputRange, o.phone};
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
  Bench bench(KindOf(o), MakeLine(o));
  const std::string name = bench.name();
  trace = AttachTrace(bench, traceOptions, name);
  bench.configure(ConfigOf(o));
  // A table redrawn in place would overwrite a trace on the same terminal:
  // then it scrolls as plain lines.
  const bool live = isatty(STDOUT_FILENO) != 0 && (trace == nullptr || isatty(STDERR_FILENO) == 0);
  Renderer renderer(format, std::cout, live, name, bench.channels());
  const LinkStats* stats = bench.device()->exchangeStats();
  renderer.watch(stats);
  bench.start();
  for (std::int64_t n = 0; (cycles == 0 || n < cycles) && !g_stop; ++n) {
    renderer.cycle(bench.collect(), cycles);
    if (cycles == 0 || n + 1 < cycles) Pause(interval);
  }
  renderer.finish(bench.lastCycle());
  // CSV and JSON Lines keep standard output to their records.
  if (stats != nullptr)
    PrintSummary(format == Format::Table ? std::cout : std::cerr, {{name, stats}});
  return 0;
}

int Commands(const DeviceOptions& o, const std::vector<std::string>& commands,
             const std::vector<std::string>& sets, const TraceOptions& traceOptions) {
  std::unique_ptr<TraceView> trace;
  Bench bench(KindOf(o), MakeLine(o));
  trace = AttachTrace(bench, traceOptions, bench.name());
  bench.configure(ConfigOf(o));
  for (const std::string& s : sets) {
    const auto eq = s.find('=');
    if (eq == std::string::npos) throw CLI::ValidationError("--set", "expects NAME=VALUE: " + s);
    const std::string value = s.substr(eq + 1);
    char* end = nullptr;
    const double d = std::strtod(value.c_str(), &end);
    bench.datObj().define(s.substr(0, eq), end != nullptr && *end == '\0' && !value.empty()
                                               ? Value(d)
                                               : Value(value));
  }
  bench.start();
  int worst = 0;
  for (const std::string& c : commands) {
    const CommandOutcome outcome = bench.command(c);
    PrintCommand(std::cout, outcome);
    if (outcome.result != 0) worst = 1;
  }
  return worst;
}

int Channels(const DeviceOptions& o) {
  Bench bench(KindOf(o),
              std::make_shared<sim::SimParent>(
                  sim::Line::Serial, std::make_shared<sim::Instrument>(sim::InstrumentConfig{})));
  bench.configure(ConfigOf(o));
  PrintChannels(std::cout, bench.channels());
  return 0;
}

// ---- the embedded default ----

// Runs `cycles` cycles; `during` may change the line before a cycle.
void Demo(Bench& bench, const std::string& title, std::int64_t cycles, bool terminal,
          std::int64_t pauseMs, const std::function<void(std::int64_t)>& during = nullptr) {
  Renderer renderer(Format::Table, std::cout, terminal, title, bench.channels());
  renderer.watch(bench.device()->exchangeStats());
  bench.start();
  for (std::int64_t n = 0; n < cycles && !g_stop; ++n) {
    if (during) during(n + 1);
    renderer.cycle(bench.collect(), cycles);
    if (terminal) Pause(pauseMs);
  }
  if (terminal) {
    renderer.finish(bench.lastCycle());
    Pause(400);
    std::cout << "\x1b[2J\x1b[H";
  } else {
    renderer.finish(bench.lastCycle());
  }
}

int Default() {
  const bool terminal = isatty(STDOUT_FILENO) != 0;
  const std::string phone = "0571-8765 4321";

  // A six-loop QZ34M at address 1 on a simulated serial line.
  DeviceOptions o34;
  const ObjectRef serialLine = MakeLine(o34);
  auto& instrument = dynamic_cast<sim::SimParent&>(*serialLine).instrument();
  Bench qz34m(DeviceKind::Qz34m, serialLine);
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
  auto modemLine = MakeLine(o46);
  Bench qz46(DeviceKind::Qz46, modemLine);
  qz46.configure(ConfigOf(o46));
  Demo(qz46, "QZ46 at address 1, dialling " + phone + " (simulated modem)", 52, terminal, 40);

  // The setup tool on the same modem line, with a stored setup record.
  Bench tools(DeviceKind::QzTools, modemLine);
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

  DeviceOptions runOptions;
  std::int64_t cycles = 0;
  std::int64_t interval = 500;
  std::string format = "table";
  auto* run = app.add_subcommand("run", "poll a device cycle after cycle");
  AddDeviceOptions(run, runOptions);
  run->add_option("--cycles", cycles, "cycles to run; 0 runs until interrupted")
      ->capture_default_str();
  run->add_option("--interval", interval, "pause between cycles in ms")->capture_default_str();
  run->add_option("--format", format,
                  "table, csv or jsonl on standard output; the summary of the exchanges at the "
                  "end follows a table there and goes to standard error with csv and jsonl")
      ->check(CLI::IsMember({"table", "csv", "jsonl"}))
      ->capture_default_str();
  TraceOptions runTrace;
  AddTraceOptions(run, runTrace);

  DeviceOptions cmdOptions;
  std::vector<std::string> commands;
  std::vector<std::string> sets;
  auto* cmd = app.add_subcommand("cmd", "run READ and WRITE commands");
  AddDeviceOptions(cmd, cmdOptions);
  cmd->add_option("--set", sets, "define a data object NAME=VALUE for WRITE operands");
  cmd->add_option("commands", commands, "commands such as 'READ(103,PV1,SV1,MV1,SN1)'")->required();
  TraceOptions cmdTrace;
  AddTraceOptions(cmd, cmdTrace);

  DeviceOptions mapOptions;
  auto* channels = app.add_subcommand("channels", "print a device's channel map");
  channels->add_option("--device", mapOptions.device, "qz34m or qz46")
      ->check(CLI::IsMember({"qz34m", "qz46"}, CLI::ignore_case));
  channels->add_option("--loops", mapOptions.loops, "QZ34M loops polled");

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
  simulate->add_option("--loops", simOptions.loops, "QZ34M loops of each instrument")
      ->capture_default_str();
  simulate->add_option("--baud", simOptions.line.baud, "line speed")->capture_default_str();
  simulate->add_option("--parity", parity, "N, E or O")
      ->check(CLI::IsMember({"N", "E", "O"}, CLI::ignore_case));
  simulate->add_option("--drop-rate", simOptions.dropRate, "share of requests left unanswered")
      ->check(CLI::Range(0.0, 1.0));
  simulate
      ->add_option("--bad-checksum-rate", simOptions.badChecksumRate,
                   "share of replies with a wrong checksum")
      ->check(CLI::Range(0.0, 1.0));
  simulate->add_option("--silent", simOptions.silent, "an address that never answers");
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

  CLI11_PARSE(app, argc, argv);

  try {
    if (run->parsed()) {
      const Format f = format == "csv"     ? Format::Csv
                       : format == "jsonl" ? Format::Jsonl
                                           : Format::Table;
      return Run(runOptions, cycles, interval, f, runTrace);
    }
    if (cmd->parsed()) return Commands(cmdOptions, commands, sets, cmdTrace);
    if (channels->parsed()) return Channels(mapOptions);
    if (scanCommand.parsed()) {
      return scanCommand.run(std::cout, std::cerr, isatty(STDOUT_FILENO) != 0, g_stop);
    }
    if (serve->parsed()) return gateway::Serve(plant, checkOnly, std::cout, std::cerr, g_stop);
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
