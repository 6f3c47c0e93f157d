#include "host/qzhost/Commands.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <thread>

#include "host/kinds/Kinds.h"
#include "host/lines/Lines.h"
#include "host/runner/Render.h"

namespace qz::qzhost {

using namespace qz::runner;

namespace {

// Attaches a trace to the runner's device under `label` when asked for: the
// linked driver's own, or with a registered component what the parent
// device sees of its exchanges. The view must outlive the device: declare
// its holder before the device's.
// A failed exchange's line says the port's fault while there is one.
std::unique_ptr<TraceView> AttachTrace(DeviceRunner& runner, const TraceOptions& t,
                                       const std::string& label, const Console& console,
                                       const PortReport& port) {
  auto view = MakeTrace(t, console.err, console.errTerminal);
  if (view) {
    view->setLineFault([&port] { return port.currentFault(); });
    runner.setTrace(view.get(), label);
  }
  return view;
}

// The line a device's options name: its serial port or its modem's ("" for
// the simulated one).
const std::string& LinePath(const DeviceOptions& o) {
  return o.port.empty() ? o.modem : o.port;
}

// The device's name, and the component that runs when it is not the
// driver linked in.
std::string Title(const std::string& name, const Driven& device) {
  return device.component.empty() ? name : name + " via " + device.component;
}

}  // namespace

PortReport::PortReport(ObjectRef line, std::string port, std::ostream& err)
    : line_(std::move(line)), port_(std::move(port)), err_(err) {}

std::pair<std::string, const lines::PortRecovery*> PortReport::read() const {
  if (const auto* serial = dynamic_cast<const lines::SerialParent*>(line_.get())) {
    return {serial->lineFault(), &serial->recovery()};
  }
  if (const auto* modem = dynamic_cast<const lines::ModemParent*>(line_.get())) {
    return {modem->lineFault(), &modem->recovery()};
  }
  return {{}, nullptr};
}

void PortReport::check() {
  const auto [fault, recovery] = read();
  if (recovery == nullptr || fault == said_) return;
  const double pause = std::chrono::duration<double>(recovery->pause()).count();
  if (fault.empty()) {
    err_ << "qzhost: " << port_ << " is open again\n";
  } else if (said_.empty()) {
    last_ = fault;
    err_ << "qzhost: " << port_ << " fault: " << fault << "; opened again after " << pause
         << " s, then at pauses doubling up to 30 s\n";
  } else {
    last_ = fault;
    err_ << "qzhost: " << port_ << " still in fault: " << fault << "; tried again after " << pause
         << " s\n";
  }
  err_.flush();
  said_ = fault;
}

void PortReport::summary(std::ostream& out) const {
  const auto [fault, recovery] = read();
  if (recovery == nullptr || recovery->faults() == 0) return;
  const auto times = [](std::uint64_t n) {
    return n == 0   ? std::string("never")
           : n == 1 ? std::string("once")
                    : fmt::format("{} times", n);
  };
  out << port_ << ": failed " << times(recovery->faults()) << ", opened again "
      << times(recovery->reopened()) << "; last fault: " << last_
      << (fault.empty() ? "" : " (still in fault)") << '\n';
}

std::string NothingAnswered(const DeviceOptions& o, const PortReport& port,
                            const LinkStats& stats) {
  const std::string& path = LinePath(o);
  if (path.empty()) return {};
  std::string why = fmt::format("no good exchange with address {} on {}", o.address, path);
  if (!port.lastFault().empty()) {
    return why + ": the port failed (" + port.lastFault() +
           "): check the adapter and its cable, then run again";
  }
  const std::string check = fmt::format(
      "its address ({}), the line's speed and parity ({} baud, {}), the wiring (A and "
      "B, termination)",
      o.address, o.line.baud, o.parity);
  const std::uint64_t bad =
      stats.failuresOf(ExchangeOutcome::BadReply) + stats.failuresOf(ExchangeOutcome::ShortBuffer);
  if (bad > 0) {
    return why + fmt::format(
                     ": replies came, but none was whole and for this address ({} bad or short). "
                     "Check {}, or another instrument at the same address",
                     bad, check);
  }
  const std::string scan = o.port.empty()
                               ? fmt::format("--modem {} --phone {}", path, Quoted(o.phone))
                               : "--port " + path;
  return why + fmt::format(
                   ": the instrument never answered. Check {}, or find it with qzhost "
                   "scan {}",
                   check, scan);
}

ObjectRef MakeLine(const DeviceOptions& o, std::ostream& err) {
  lines::LineSettings settings = o.line;
  settings.parity = static_cast<char>(std::toupper(static_cast<unsigned char>(o.parity.front())));
  const auto noteUnapplied = [&err](lines::SerialLine& line) {
    if (!line.unapplied().empty()) err << line.name() << ": " << line.unapplied() << '\n';
  };
  if (!o.port.empty()) {
    auto serial = std::make_shared<lines::SerialParent>(o.port, settings);
    noteUnapplied(serial->line());
    serial->recoverPort({o.port, settings, {}});
    return serial;
  }
  if (!o.modem.empty()) {
    auto modem = std::make_shared<lines::ModemParent>(o.modem, settings);
    noteUnapplied(modem->line());
    modem->recoverPort({o.modem, settings, {}});
    return modem;
  }
  auto parent = kinds::SimulatedLine(KindOf(o), o.address, o.loops, o.seed);
  parent->record = false;
  // A dialled kind's simulated modem answers only its own number.
  if (!kinds::KindOf(KindOf(o)).phoneMember.empty()) parent->requiredPhone = o.phone;
  return parent;
}

DeviceConfig ConfigOf(const DeviceOptions& o) {
  // The values go in by position. Address, loops, setpoint and inputRange are all 32-bit integers,
  // so swapping two of them would still compile.
  return {KindOf(o), o.address, o.loops, o.setpoint, o.inputRange, o.phone};
}

std::unique_ptr<TraceView> MakeTrace(const TraceOptions& t, std::ostream& out, bool colour) {
  if (!t.on) return nullptr;
  return std::make_unique<TraceView>(
      out, t.format == "jsonl" ? TraceFormat::Jsonl : TraceFormat::Text, colour);
}

void DefineSets(DeviceRunner& runner, const std::vector<std::string>& sets) {
  for (const std::string& s : sets) {
    // The first '=' splits the entry, so the value may hold more of them: "A=B=C" defines A as
    // "B=C".
    const auto eq = s.find('=');
    if (eq == std::string::npos) throw CLI::ValidationError("--set", "expects NAME=VALUE: " + s);
    const std::string value = s.substr(eq + 1);
    char* end = nullptr;
    // The value is a number only when strtod consumes all of it: "12.5" is stored as a number,
    // "12a" as text. `end` points into `value`, which therefore has to stay alive and unchanged
    // until the test below.
    const double d = std::strtod(value.c_str(), &end);
    // An empty value needs its own test: strtod then leaves `end` on the terminating zero, which
    // would otherwise pass for a number fully read.
    runner.datObj().define(s.substr(0, eq), end != nullptr && *end == '\0' && !value.empty()
                                                ? Value(d)
                                                : Value(value));
  }
}

std::string WhyFailed(const CommandOutcome& outcome, const DeviceOptions& o) {
  // The results both instrument drivers give.
  switch (outcome.result) {
    case 0:
      return {};
    case 2:
      return "not a command: READ(code,target,target,target,target) or WRITE(code,value)";
    case 1:
      return "no parameter to read: the code names none of the device's parameters";
    default:
      break;
  }
  std::vector<std::string> why;
  if (!o.modem.empty() && !kinds::KindOf(KindOf(o)).phoneMember.empty() &&
      !lines::ValidPhoneNumber(o.phone)) {
    why.push_back("the telephone number " + Quoted(o.phone) +
                  " is refused, nothing was dialled: it may hold digits, blanks and "
                  "+ * # , - ( ) W P T only");
  }
  why.insert(why.end(), outcome.trouble.begin(), outcome.trouble.end());
  if (why.empty()) {
    return "refused before any exchange: a code, loop or value out of the frame's range";
  }
  std::string text;
  for (const std::string& w : why) text += (text.empty() ? "" : "; ") + w;
  return text;
}

int RunCommands(runner::DeviceRunner& runner, const DeviceOptions& o,
                const std::vector<std::string>& commands, std::ostream& out, std::ostream& err) {
  int worst = 0;
  // A failed command does not stop the ones after it; it only fixes the exit code at 1.
  for (const std::string& c : commands) {
    const CommandOutcome outcome = runner.command(c);
    PrintCommand(out, outcome);
    if (outcome.result != 0) {
      worst = 1;
      // Flushed first, so that on a shared terminal the command's result appears before the
      // explanation of it.
      out.flush();
      err << "qzhost: " << outcome.command << " -> " << outcome.result << ": "
          << WhyFailed(outcome, o) << '\n';
    }
  }
  return worst;
}

int PrintChannelMap(const DeviceOptions& o, std::ostream& out) {
  // The runner needs a parent to be built, but it is never started here, so a default simulated
  // instrument serves for either kind of device.
  DeviceRunner runner(KindOf(o), std::make_shared<sim::SimParent>(
                                     sim::Line::Serial,
                                     std::make_shared<sim::Instrument>(sim::InstrumentConfig{})));
  runner.configure(ConfigOf(o));
  PrintChannels(out, runner.channels());
  return 0;
}

void Pause(const std::atomic<bool>& stop, std::int64_t ms) {
  // Sleeps in slices of at most 20 ms, so a stop is noticed after about one slice: 50 ms becomes
  // 20, 20 and 10. Zero or a negative time returns at once.
  for (std::int64_t left = ms; left > 0 && !stop; left -= 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(left, 20)));
  }
}

// ---- run ----

RunCommand::RunCommand(CLI::App& app, Platform& platform)
    : command_(AddRunCommand(app, options_, platform.help().lines)),
      access_(platform.deviceAccess(*command_)) {}

bool RunCommand::parsed() const {
  return command_->parsed();
}

int RunCommand::run(const Console& console) {
  const DeviceOptions& o = options_.device;
  const Format format = FormatOf(options_);
  std::unique_ptr<TraceView> trace;
  const ObjectRef line = MakeLine(o, console.err);
  PortReport port(line, LinePath(o), console.err);
  Driven device = access_->open(KindOf(o), line);
  DeviceRunner& runner = *device.runner;
  const std::string name = runner.name();
  trace = AttachTrace(runner, options_.trace, name, console, port);
  runner.configure(ConfigOf(o));
  // The table shows a registered component in its title; CSV and JSON Lines
  // keep their records as with the driver linked in and say it on standard
  // error.
  if (!device.component.empty() && format != Format::Table) {
    console.err << Title(name, device) << '\n';
  }
  // A table redrawn in place would overwrite a trace on the same terminal:
  // then it scrolls as plain lines.
  const bool live = console.outTerminal && (trace == nullptr || !console.errTerminal);
  Renderer renderer(format, console.out, live, format == Format::Table ? Title(name, device) : name,
                    runner.channels());
  const LinkStats* stats = runner.exchangeStats();
  renderer.watch(stats);
  runner.start();
  const std::int64_t cycles = options_.cycles;
  for (std::int64_t n = 0; (cycles == 0 || n < cycles) && !console.stop; ++n) {
    renderer.cycle(runner.collect(), cycles);
    port.check();
    if (cycles == 0 || n + 1 < cycles) Pause(console.stop, options_.interval);
  }
  renderer.finish(runner.lastCycle());
  // A run that never had a good exchange says why it may be, before the
  // summary, and fails.
  std::string why;
  if (stats != nullptr && stats->exchanges > 0 && stats->successes == 0) {
    why = NothingAnswered(o, port, *stats);
    if (!why.empty()) console.err << "qzhost: " << why << '\n';
  }
  // CSV and JSON Lines keep standard output to their records.
  std::ostream& summary = format == Format::Table ? console.out : console.err;
  if (stats != nullptr) PrintSummary(summary, {{name, stats}});
  port.summary(summary);
  if (!why.empty()) return 1;
  return 0;
}

// ---- cmd ----

CmdCommand::CmdCommand(CLI::App& app, Platform& platform)
    : command_(AddCmdCommand(app, options_, platform.help().lines)),
      access_(platform.deviceAccess(*command_)) {}

bool CmdCommand::parsed() const {
  return command_->parsed();
}

int CmdCommand::run(const Console& console) {
  const DeviceOptions& o = options_.device;
  std::unique_ptr<TraceView> trace;
  const ObjectRef line = MakeLine(o, console.err);
  PortReport port(line, LinePath(o), console.err);
  Driven device = access_->open(KindOf(o), line);
  DeviceRunner& runner = *device.runner;
  if (!device.component.empty()) console.err << Title(runner.name(), device) << '\n';
  trace = AttachTrace(runner, options_.trace, runner.name(), console, port);
  runner.configure(ConfigOf(o));
  DefineSets(runner, options_.sets);
  runner.start();
  const int result = RunCommands(runner, o, options_.commands, console.out, console.err);
  port.check();
  return result;
}

// ---- channels ----

ChannelsCommand::ChannelsCommand(CLI::App& app) : command_(AddChannelsCommand(app, options_)) {}

bool ChannelsCommand::parsed() const {
  return command_->parsed();
}

int ChannelsCommand::run(const Console& console) {
  return PrintChannelMap(options_, console.out);
}

}  // namespace qz::qzhost
