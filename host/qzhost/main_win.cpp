// qzhost.exe: the bench host on Windows. Runs the drivers exactly as the host
// runtime does (every member by name) against the built-in simulated
// instrument, a COM port or a modem on a COM port; with --com it drives the
// registered component through COM instead of the driver linked in. Scans a
// line for instruments as on Linux.
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "host/runner/DeviceRunner.h"
#include "host/runner/Render.h"
#include "host/runner/TraceView.h"
#include "host/lines/Lines.h"
#include "host/qzhost/Options.h"
#include "host/scan/ScanCommand.h"
#include "host/win/ComComponent.h"
#include "host/win/Console.h"
#include "host/win/WinText.h"

namespace {

using namespace qz;
using namespace qz::runner;
using namespace qz::qzhost;

std::atomic<bool> g_stop{false};

extern "C" void OnSignal(int /*signal*/) {
  g_stop = true;
}

// The lines as Windows names them.
LineHelp WindowsLines() {
  return {"COM port to the instrument (COM3, COM12)",
          "COM port to a Hayes-compatible modem (COM4)"};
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
// component. `header` is the device's name as its GetDevName returns it,
// as on Linux, and with --com the component used.
std::unique_ptr<DeviceRunner> MakeBench(const DeviceOptions& o, bool com, ObjectRef line,
                                 std::string& header) {
  const DeviceKind kind = KindOf(o);
  if (!com) {
    auto runner = std::make_unique<DeviceRunner>(kind, std::move(line));
    header = runner->name();
    return runner;
  }
  // The identity (ProgID, file name) of the driver linked in is the DLL's too.
  win::Component c = win::CreateComponent(MakeDevice(kind)->identity());
  auto runner = std::make_unique<DeviceRunner>(kind, std::move(line), c.object);
  header = runner->name() + " via " + c.progId + " (" +
           (c.dllPath.empty() ? std::string("path not registered") : c.dllPath) +
           (c.version.empty() ? std::string() : ", file version " + c.version) + ")";
  return runner;
}

void Pause(std::int64_t ms) {
  for (std::int64_t left = ms; left > 0 && !g_stop; left -= 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(left, 20)));
  }
}

// ---- subcommands ----

// Attaches a trace to the runner under `label` when asked for: the linked
// driver's own, or with --com what the parent device sees of the
// component's exchanges. The view must outlive the runner: declare its holder
// first.
std::unique_ptr<TraceView> AttachTrace(DeviceRunner& runner, const TraceOptions& t,
                                       const std::string& label,
                                       const win::ConsoleStreams& console) {
  auto view = MakeTrace(t, std::cerr, console.errAnsi());
  if (view) runner.setTrace(view.get(), label);
  return view;
}

int Run(const RunOptions& r, bool com, const win::ConsoleStreams& console) {
  const DeviceOptions& o = r.device;
  const Format format = FormatOf(r);
  ComScope scope(com);
  std::unique_ptr<TraceView> trace;
  std::string header;
  auto runner = MakeBench(o, com, MakeLine(o, std::cerr), header);
  const std::string name = runner->name();
  trace = AttachTrace(*runner, r.trace, name, console);
  runner->configure(ConfigOf(o));
  // The table shows which component runs in its title; CSV and JSON Lines
  // keep their records as on Linux and say it on standard error.
  if (com && format != Format::Table) std::cerr << header << '\n';
  // A table redrawn in place would overwrite a trace on the same console:
  // then it scrolls as plain lines.
  const bool live = console.outAnsi() && (trace == nullptr || !console.errAnsi());
  Renderer renderer(format, std::cout, live, format == Format::Table ? header : name,
                    runner->channels());
  const LinkStats* stats = runner->exchangeStats();
  renderer.watch(stats);
  runner->start();
  for (std::int64_t n = 0; (r.cycles == 0 || n < r.cycles) && !g_stop; ++n) {
    renderer.cycle(runner->collect(), r.cycles);
    if (r.cycles == 0 || n + 1 < r.cycles) Pause(r.interval);
  }
  renderer.finish(runner->lastCycle());
  // CSV and JSON Lines keep standard output to their records.
  if (stats != nullptr) {
    PrintSummary(format == Format::Table ? std::cout : std::cerr, {{name, stats}});
  }
  return 0;
}

int Commands(const CmdOptions& c, bool com, const win::ConsoleStreams& console) {
  const DeviceOptions& o = c.device;
  ComScope scope(com);
  std::unique_ptr<TraceView> trace;
  std::string header;
  auto runner = MakeBench(o, com, MakeLine(o, std::cerr), header);
  if (com) std::cerr << header << '\n';
  trace = AttachTrace(*runner, c.trace, runner->name(), console);
  runner->configure(ConfigOf(o));
  DefineSets(*runner, c.sets);
  runner->start();
  return RunCommands(*runner, o, c.commands, std::cout, std::cerr);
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
  const win::ConsoleStreams console;
  CLI::App app{"qzhost - the bench host of the QZ device drivers (Windows).", "qzhost"};
  app.footer(
      "The subcommands sim and serve, and the built-in demonstration, are in the Linux build "
      "only.");
  app.require_subcommand(1, 1);

  const std::string comHelp =
      "drive the registered component (QZ34M.DevObj, QZ46.DevObj) through COM; --trace and the "
      "statistics then show the exchanges its parent device sees";
  RunOptions runOptions;
  bool runCom = false;
  auto* run = AddRunCommand(app, runOptions, WindowsLines());
  run->add_flag("--com", runCom, comHelp);
  CmdOptions cmdOptions;
  bool cmdCom = false;
  auto* cmd = AddCmdCommand(app, cmdOptions, WindowsLines());
  cmd->add_flag("--com", cmdCom, comHelp);
  DeviceOptions mapOptions;
  auto* channels = AddChannelsCommand(app, mapOptions);
  scan::ScanCommand scanCommand(app);

  std::vector<std::string> arguments = Utf8Arguments();
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  if (argv.empty()) argv.push_back(nullptr);
  if (const auto exit = ParseCommandLine(app, static_cast<int>(arguments.size()), argv.data())) {
    return *exit;
  }

  try {
    if (run->parsed()) return Run(runOptions, runCom, console);
    if (cmd->parsed()) return Commands(cmdOptions, cmdCom, console);
    if (channels->parsed()) return PrintChannelMap(mapOptions, std::cout);
    if (scanCommand.parsed())
      return scanCommand.run(std::cout, std::cerr, console.outAnsi(), g_stop);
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
