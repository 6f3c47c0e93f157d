#include "host/qzhost/Options.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdlib>

namespace qz::qzhost {

using namespace qz::bench;

void AddDeviceOptions(CLI::App* app, DeviceOptions& o, const LineHelp& help) {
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
  auto* port = app->add_option("--port", o.port, help.port);
  auto* modem = app->add_option("--modem", o.modem, help.modem);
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

std::unique_ptr<TraceView> MakeTrace(const TraceOptions& t, std::ostream& out, bool colour) {
  if (!t.on) return nullptr;
  return std::make_unique<TraceView>(
      out, t.format == "jsonl" ? TraceFormat::Jsonl : TraceFormat::Text, colour);
}

CLI::App* AddRunCommand(CLI::App& app, RunOptions& o, const LineHelp& help) {
  auto* run = app.add_subcommand("run", "poll a device cycle after cycle");
  AddDeviceOptions(run, o.device, help);
  run->add_option("--cycles", o.cycles, "cycles to run; 0 runs until interrupted")
      ->capture_default_str();
  run->add_option("--interval", o.interval, "pause between cycles in ms")->capture_default_str();
  run->add_option("--format", o.format,
                  "table, csv or jsonl on standard output; the summary of the exchanges at the "
                  "end follows a table there and goes to standard error with csv and jsonl")
      ->check(CLI::IsMember({"table", "csv", "jsonl"}))
      ->capture_default_str();
  AddTraceOptions(run, o.trace);
  return run;
}

CLI::App* AddCmdCommand(CLI::App& app, CmdOptions& o, const LineHelp& help) {
  auto* cmd = app.add_subcommand("cmd", "run READ and WRITE commands");
  AddDeviceOptions(cmd, o.device, help);
  // One NAME=VALUE per --set (repeat it for more), so that the commands
  // after it stay commands.
  cmd->add_option("--set", o.sets,
                  "define a data object NAME=VALUE for WRITE operands (repeat for more)")
      ->allow_extra_args(false);
  cmd->add_option("commands", o.commands, "commands such as 'READ(103,PV1,SV1,MV1,SN1)'")
      ->required();
  AddTraceOptions(cmd, o.trace);
  return cmd;
}

CLI::App* AddChannelsCommand(CLI::App& app, DeviceOptions& o) {
  auto* channels = app.add_subcommand("channels", "print a device's channel map");
  channels->add_option("--device", o.device, "qz34m or qz46")
      ->check(CLI::IsMember({"qz34m", "qz46"}, CLI::ignore_case));
  channels->add_option("--loops", o.loops, "QZ34M loops polled");
  return channels;
}

Format FormatOf(const RunOptions& o) {
  return o.format == "csv" ? Format::Csv : o.format == "jsonl" ? Format::Jsonl : Format::Table;
}

DeviceKind KindOf(const DeviceOptions& o) {
  return CLI::detail::to_lower(o.device) == "qz46" ? DeviceKind::Qz46 : DeviceKind::Qz34m;
}

ObjectRef MakeLine(const DeviceOptions& o) {
  lines::LineSettings settings = o.line;
  settings.parity = static_cast<char>(std::toupper(static_cast<unsigned char>(o.parity.front())));
  if (!o.port.empty()) return std::make_shared<lines::SerialParent>(o.port, settings);
  if (!o.modem.empty()) return std::make_shared<lines::ModemParent>(o.modem, settings);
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

void DefineSets(Bench& bench, const std::vector<std::string>& sets) {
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
}

int RunCommands(bench::Bench& bench, const std::vector<std::string>& commands, std::ostream& out) {
  int worst = 0;
  for (const std::string& c : commands) {
    const CommandOutcome outcome = bench.command(c);
    PrintCommand(out, outcome);
    if (outcome.result != 0) worst = 1;
  }
  return worst;
}

int PrintChannelMap(const DeviceOptions& o, std::ostream& out) {
  Bench bench(KindOf(o),
              std::make_shared<sim::SimParent>(
                  sim::Line::Serial, std::make_shared<sim::Instrument>(sim::InstrumentConfig{})));
  bench.configure(ConfigOf(o));
  PrintChannels(out, bench.channels());
  return 0;
}

}  // namespace qz::qzhost
