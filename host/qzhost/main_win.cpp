// qzhost.exe: the bench host on Windows. Runs the drivers exactly as the host
// runtime does (every member by name) against the built-in simulated
// instrument, a COM port or a modem on a COM port; with --com it drives the
// registered component through COM instead of the driver linked in.
#include <windows.h>
// After windows.h, which they build on.
#include <io.h>
#include <shellapi.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "host/bench/Bench.h"
#include "host/bench/Render.h"
#include "host/lines/Lines.h"
#include "host/win/ComComponent.h"
#include "host/win/WinText.h"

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
  std::string port;   // a COM port
  std::string modem;  // a COM port with a modem on it
  lines::LineSettings line;
  std::string parity = "N";
  std::uint64_t seed = 7;
  bool com = false;  // the registered component instead of the linked driver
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
  auto* port = app->add_option("--port", o.port, "COM port to the instrument (COM3, COM12)");
  auto* modem = app->add_option("--modem", o.modem, "COM port to a Hayes-compatible modem (COM4)");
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
  app->add_flag("--com", o.com,
                "drive the registered component (QZ34M.DevObj, QZ46.DevObj) through COM");
}

DeviceKind KindOf(const DeviceOptions& o) {
  return CLI::detail::to_lower(o.device) == "qz46" ? DeviceKind::Qz46 : DeviceKind::Qz34m;
}

// The parent device that owns the chosen line.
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

// COM for the calling thread, as long as the scope lasts.
class ComScope {
 public:
  explicit ComScope(bool wanted) {
    if (!wanted) return;
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
      throw std::runtime_error("cannot start COM: " + win::ErrorText(static_cast<DWORD>(hr)));
    }
    active_ = true;
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (active_) CoUninitialize();
  }

 private:
  bool active_ = false;
};

// The device driven: the driver linked in, or with --com the registered
// component; `header` names the component used.
std::unique_ptr<Bench> MakeBench(const DeviceOptions& o, ObjectRef line, std::string& header) {
  const DeviceKind kind = KindOf(o);
  if (!o.com) {
    header = KindName(kind);
    return std::make_unique<Bench>(kind, std::move(line));
  }
  // The identity (ProgID, file name) of the driver linked in is the DLL's too.
  win::Component c = win::CreateComponent(MakeDevice(kind)->identity());
  header = std::string(KindName(kind)) + " via " + c.progId + " (" +
           (c.dllPath.empty() ? std::string("path not registered") : c.dllPath) +
           (c.version.empty() ? std::string() : ", file version " + c.version) + ")";
  return std::make_unique<Bench>(kind, std::move(line), c.object);
}

void Pause(std::int64_t ms) {
  for (std::int64_t left = ms; left > 0 && !g_stop; left -= 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(left, 20)));
  }
}

// A console that takes the table's escape sequences; false when the output
// goes to a file or a pipe, or the console cannot show them.
bool AnsiConsole() {
  if (_isatty(_fileno(stdout)) == 0) return false;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode) == 0) return false;
  constexpr DWORD kVirtualTerminal = 0x0004;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING
  return (mode & kVirtualTerminal) != 0 || SetConsoleMode(out, mode | kVirtualTerminal) != 0;
}

// ---- subcommands ----

int Run(const DeviceOptions& o, std::int64_t cycles, std::int64_t interval, Format format) {
  ComScope com(o.com);
  std::string header;
  auto bench = MakeBench(o, MakeLine(o), header);
  bench->configure(ConfigOf(o));
  // The table shows which component runs in its title; CSV and JSON Lines
  // keep their records as on Linux and say it on standard error.
  if (o.com && format != Format::Table) std::cerr << header << '\n';
  Renderer renderer(format, std::cout, AnsiConsole(),
                    format == Format::Table ? header : KindName(bench->kind()), bench->channels());
  bench->start();
  for (std::int64_t n = 0; (cycles == 0 || n < cycles) && !g_stop; ++n) {
    renderer.cycle(bench->collect(), cycles);
    if (cycles == 0 || n + 1 < cycles) Pause(interval);
  }
  renderer.finish(bench->lastCycle());
  return 0;
}

int Commands(const DeviceOptions& o, const std::vector<std::string>& commands,
             const std::vector<std::string>& sets) {
  ComScope com(o.com);
  std::string header;
  auto bench = MakeBench(o, MakeLine(o), header);
  if (o.com) std::cerr << header << '\n';
  bench->configure(ConfigOf(o));
  for (const std::string& s : sets) {
    const auto eq = s.find('=');
    if (eq == std::string::npos) throw CLI::ValidationError("--set", "expects NAME=VALUE: " + s);
    const std::string value = s.substr(eq + 1);
    char* end = nullptr;
    const double d = std::strtod(value.c_str(), &end);
    bench->datObj().define(s.substr(0, eq), end != nullptr && *end == '\0' && !value.empty()
                                                ? Value(d)
                                                : Value(value));
  }
  bench->start();
  int worst = 0;
  for (const std::string& c : commands) {
    const CommandOutcome outcome = bench->command(c);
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

// The command line as UTF-8, whatever the console's code page: Chinese data
// object names and commands arrive intact.
std::vector<std::string> Utf8Arguments() {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; wide != nullptr && i < n; ++i) out.push_back(win::Utf8Of(wide[i]));
  if (wide != nullptr) LocalFree(wide);
  return out;
}

}  // namespace

int Main() {
  (void)std::signal(SIGINT, OnSignal);
  (void)std::signal(SIGTERM, OnSignal);
  SetConsoleOutputCP(CP_UTF8);
  CLI::App app{"qzhost - the bench host of the QZ device drivers (Windows).", "qzhost"};
  app.footer(
      "The subcommands sim, scan and serve, and the built-in demonstration, are in the Linux "
      "build only.");
  app.require_subcommand(1, 1);

  DeviceOptions runOptions;
  std::int64_t cycles = 0;
  std::int64_t interval = 500;
  std::string format = "table";
  auto* run = app.add_subcommand("run", "poll a device cycle after cycle");
  AddDeviceOptions(run, runOptions);
  run->add_option("--cycles", cycles, "cycles to run; 0 runs until interrupted")
      ->capture_default_str();
  run->add_option("--interval", interval, "pause between cycles in ms")->capture_default_str();
  run->add_option("--format", format, "table, csv or jsonl")
      ->check(CLI::IsMember({"table", "csv", "jsonl"}))
      ->capture_default_str();

  DeviceOptions cmdOptions;
  std::vector<std::string> commands;
  std::vector<std::string> sets;
  auto* cmd = app.add_subcommand("cmd", "run READ and WRITE commands");
  AddDeviceOptions(cmd, cmdOptions);
  cmd->add_option("--set", sets, "define a data object NAME=VALUE for WRITE operands");
  cmd->add_option("commands", commands, "commands such as 'READ(103,PV1,SV1,MV1,SN1)'")->required();

  DeviceOptions mapOptions;
  auto* channels = app.add_subcommand("channels", "print a device's channel map");
  channels->add_option("--device", mapOptions.device, "qz34m or qz46")
      ->check(CLI::IsMember({"qz34m", "qz46"}, CLI::ignore_case));
  channels->add_option("--loops", mapOptions.loops, "QZ34M loops polled");

  std::vector<std::string> arguments = Utf8Arguments();
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  if (argv.empty()) argv.push_back(nullptr);
  CLI11_PARSE(app, static_cast<int>(arguments.size()), argv.data());

  try {
    if (run->parsed()) {
      const Format f = format == "csv"     ? Format::Csv
                       : format == "jsonl" ? Format::Jsonl
                                           : Format::Table;
      return Run(runOptions, cycles, interval, f);
    }
    if (cmd->parsed()) return Commands(cmdOptions, commands, sets);
    if (channels->parsed()) return Channels(mapOptions);
    return 0;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "qzhost: " << e.what() << '\n';
    return 2;
  }
}

int main() {
  // Nothing escapes: building the command line can fail too (no memory).
  try {
    return Main();
  } catch (...) {
    return 2;
  }
}
