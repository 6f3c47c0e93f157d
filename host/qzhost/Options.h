// The command line qzhost and qzhost.exe share: the checks of values that
// several subcommands take, the device and line options of `run` and `cmd`,
// the trace options, `run`'s cycle options, `cmd`'s commands and `channels`.
// What the options make and do is in Commands.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/lines/Lines.h"
#include "host/runner/DeviceRunner.h"
#include "host/runner/Render.h"

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace qz::qzhost {

// The exit code of a usage error: an option refused, a misspelt subcommand.
inline constexpr int kExitUsage = 2;

// Parses the command line. Nothing when the program goes on; otherwise the
// exit code, the message or the help already printed: 0 after --help,
// kExitUsage for any error CLI11 or an option check finds.
std::optional<int> ParseCommandLine(CLI::App& app, int argc, const char* const* argv);

// The checks of options that several subcommands share, so that each value
// is refused alike wherever it is given, before any line is opened:
//  - a bus address, 0 to 255 (each has an address byte of its own; anything
//    else would reach another instrument);
//  - a QZ34M loop count, 1 to 6;
//  - one line speed the serial layer supports;
//  - a line's path or port name, which may not be empty (an empty one would
//    quietly leave the built-in simulator in its place);
//  - a count or a duration, 0 or more.
CLI::Validator BusAddressCheck();
CLI::Validator LoopCountCheck();
CLI::Validator LineSpeedCheck();
CLI::Validator LineNameCheck();
CLI::Validator NotNegativeCheck();
// The instrument a device option names: qz34m or qz46, in any case, taken
// as written here.
CLI::Validator DeviceCheck();
// "qz34m or qz46": the kinds a device may be, for the help of --device.
[[nodiscard]] std::string KindChoices();
// The kind --device takes when none is given.
[[nodiscard]] std::string DefaultKindName();

// `text` in double quotes, with control characters escaped ("123\\r\\nATZ"),
// so that it stays on one line of a message and cannot act on a terminal.
std::string Quoted(std::string_view text);

struct DeviceOptions {
  std::string device = DefaultKindName();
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

// What a line is called in the help: "serial line" on Linux, "COM port"
// with examples on Windows.
struct LineHelp {
  std::string port = "serial line to the instrument";
  std::string modem = "serial line to a Hayes-compatible modem";
};

void AddDeviceOptions(CLI::App* app, DeviceOptions& o, const LineHelp& help = {});

struct TraceOptions {
  bool on = false;
  std::string format = "text";
};

void AddTraceOptions(CLI::App* app, TraceOptions& t);

struct RunOptions {
  DeviceOptions device;
  std::int64_t cycles = 0;
  std::int64_t interval = 500;
  std::string format = "table";
  TraceOptions trace;
};

struct CmdOptions {
  DeviceOptions device;
  std::vector<std::string> commands;
  std::vector<std::string> sets;
  TraceOptions trace;
};

// The subcommands run, cmd and channels with their options.
CLI::App* AddRunCommand(CLI::App& app, RunOptions& o, const LineHelp& help = {});
CLI::App* AddCmdCommand(CLI::App& app, CmdOptions& o, const LineHelp& help = {});
CLI::App* AddChannelsCommand(CLI::App& app, DeviceOptions& o);

runner::Format FormatOf(const RunOptions& o);
runner::DeviceKind KindOf(const DeviceOptions& o);

}  // namespace qz::qzhost
