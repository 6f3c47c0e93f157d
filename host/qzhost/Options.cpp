#include "host/qzhost/Options.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <iostream>
#include <limits>

#include "frame/Format.h"
#include "host/kinds/Kinds.h"
#include "host/scan/Scan.h"
#include "link/Devbas.h"
#include "qz34m/Layout.h"

namespace qz::qzhost {

using namespace qz::runner;

namespace {

// A whole decimal number from `low` to `high`; `range` says what is asked
// for in the message ("1 to 6").
CLI::Validator WholeNumber(std::int64_t low, std::int64_t high, const std::string& range) {
  // Captures by value, since the validator is kept by the option and called long after this
  // function has returned.
  return {[low, high, range](std::string& text) -> std::string {
            std::int64_t value = 0;
            const char* const end = text.data() + text.size();
            // from_chars takes a leading '-' but no '+' and no blanks. It stops at the first
            // character that does not fit, so "12x" leaves `stop` short of `end` and is refused as
            // no number.
            const auto [stop, ec] = std::from_chars(text.data(), end, value);
            if (text.empty() || ec == std::errc::invalid_argument || stop != end) {
              return "must be a whole number, " + range + ", not " + Quoted(text);
            }
            // A number too long for 64 bits also arrives here: from_chars still moves past all its
            // digits, so it is reported as out of range. By now the text can only be digits with
            // perhaps a minus, so it needs no quoting.
            if (ec == std::errc::result_out_of_range || value < low || value > high) {
              return "must be " + range + ", not " + text;
            }
            // An empty string is how a CLI11 validator says that the value is accepted.
            return {};
          },
          range, "WHOLE"};
}

// A kind whose loops answer at consecutive addresses from the one given (a
// QZ34M): the last of them must still have an address byte of its own, or
// its requests would reach the instrument at the bottom of the range.
void CheckLoopAddresses(const DeviceOptions& o) {
  if (!kinds::KindOf(KindOf(o)).addressPerLoop) return;
  const std::int64_t last = std::int64_t{o.address} + kinds::AddressSpan(KindOf(o), o.loops) - 1;
  if (last <= devbas::kHighestBusAddress) return;
  throw CLI::ValidationError(
      "--address", std::to_string(o.address) + " with --loops " + std::to_string(o.loops) +
                       ": the loops would answer at " + std::to_string(o.address) + " to " +
                       std::to_string(last) + ", beyond the highest bus address " +
                       std::to_string(devbas::kHighestBusAddress));
}

// A kind reached through a modem is given a modem line, one on a serial line
// a port: the other way round every exchange would fail.
void CheckLineKind(const DeviceOptions& o) {
  const kinds::Kind& kind = kinds::KindOf(KindOf(o));
  if (kind.line == sim::Line::Modem && !o.port.empty()) {
    throw CLI::ValidationError(
        "--port", std::string("a ") + std::string(kind.plantName) +
                      " is reached through a telephone modem: give the modem's line with --modem "
                      "and the number with --phone");
  }
  if (kind.line == sim::Line::Serial && !o.modem.empty()) {
    throw CLI::ValidationError(
        "--modem", std::string("a ") + std::string(kind.plantName) +
                       " sits on a serial line, not behind a modem: give its line with --port");
  }
}

}  // namespace

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20. As
    // unsigned they pass through unchanged, which keeps UTF-8 text readable.
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so that a typed backslash followed by n cannot be mistaken for
    // a line feed.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte == 0x7F) {
      const std::array<char, 2> pair = HexPair(byte);
      out += "\\x";
      out.append(pair.data(), pair.size());
    } else {
      out += c;
    }
  }
  return out + '"';
}

namespace {

// The long options of the command named on the command line (the last
// subcommand parsed, else the program itself), as "--name".
std::vector<std::string> LongOptions(CLI::App& app, CLI::App*& named) {
  named = &app;
  for (CLI::App* sub = &app;;) {
    const std::vector<CLI::App*> parsed = sub->get_subcommands();
    if (parsed.empty()) break;
    sub = parsed.front();
    named = sub;
  }
  std::vector<std::string> names;
  for (const CLI::Option* option : named->get_options()) {
    for (const std::string& n : option->get_lnames()) names.push_back("--" + n);
  }
  return names;
}

// An argument not expected that is a misspelt option: what was meant.
std::string UnknownOptionHint(CLI::App& app, int argc, const char* const* argv) {
  CLI::App* named = nullptr;
  const std::vector<std::string> names = LongOptions(app, named);
  std::vector<std::string_view> known(names.begin(), names.end());
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 3 || arg.substr(0, 2) != "--") continue;
    arg = arg.substr(0, arg.find('='));
    if (std::find(known.begin(), known.end(), arg) != known.end()) continue;
    const std::string command = named == &app ? app.get_name() : named->get_name();
    const auto nearest = NearestName(arg, known);
    return fmt::format("{} is not an option of {}{}", arg, command.empty() ? "qzhost" : command,
                       nearest ? fmt::format("; did you mean {}?", *nearest) : std::string());
  }
  return {};
}

}  // namespace

std::optional<int> ParseCommandLine(CLI::App& app, int argc, const char* const* argv) {
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::ExtrasError& e) {
    // An option misspelt: said with what was meant.
    if (const std::string hint = UnknownOptionHint(app, argc, argv); !hint.empty()) {
      std::cerr << hint << "\nRun with --help for more information.\n";
      return kExitUsage;
    }
    return app.exit(e) == 0 ? 0 : kExitUsage;
  } catch (const CLI::ArgumentMismatch& e) {
    // "--port: 1 required TEXT missing": the option named, and that its value
    // is missing.
    const std::string what = e.what();
    if (const std::size_t colon = what.find(": "); colon != std::string::npos &&
                                                   what.find(" required ") != std::string::npos &&
                                                   what.rfind(" missing") == what.size() - 8) {
      std::cerr << what.substr(0, colon)
                << " needs a value after it\nRun with --help for more "
                   "information.\n";
      return kExitUsage;
    }
    return app.exit(e) == 0 ? 0 : kExitUsage;
  } catch (const CLI::ParseError& e) {
    // Prints the help, or the error with a pointer to --help.
    return app.exit(e) == 0 ? 0 : kExitUsage;
  }
}

CLI::Validator BusAddressCheck() {
  return WholeNumber(devbas::kLowestBusAddress, devbas::kHighestBusAddress,
                     "a bus address from " + std::to_string(devbas::kLowestBusAddress) + " to " +
                         std::to_string(devbas::kHighestBusAddress));
}

CLI::Validator LoopCountCheck() {
  return WholeNumber(1, qz34m::kMaxLoops, "1 to " + std::to_string(qz34m::kMaxLoops));
}

CLI::Validator LineSpeedCheck() {
  // Reuses the scan's parser, which accepts a list. Its own error comes first; a list that parses
  // but does not hold exactly one speed is refused after it.
  return {[](std::string& text) -> std::string {
            std::string error;
            const std::vector<int> bauds = scan::ParseBauds(text, error);
            if (!error.empty()) return error;
            if (bauds.size() != 1) return "one line speed, not a list: " + Quoted(text);
            return {};
          },
          "line speed", "BAUD"};
}

CLI::Validator LineNameCheck() {
  return {[](std::string& text) -> std::string {
            return text.empty() ? "names no line: give the line's name" : std::string();
          },
          "", "LINE"};
}

CLI::Validator NotNegativeCheck() {
  return WholeNumber(0, std::numeric_limits<std::int64_t>::max(), "0 or more");
}

std::string KindChoices() {
  return fmt::format("{}", fmt::join(kinds::PlantKindNames(), " or "));
}

std::string DefaultKindName() {
  return std::string(kinds::PlantKinds().front().plantName);
}

CLI::Validator DeviceCheck() {
  // As a transform: the value is replaced by the name as listed, so that
  // "QZ46" reads as "qz46" everywhere after.
  return CLI::IsMember(kinds::PlantKindNames(), CLI::ignore_case);
}

void AddDeviceOptions(CLI::App* app, DeviceOptions& o, const LineHelp& help) {
  app->add_option("--device", o.device, KindChoices())
      ->transform(DeviceCheck())
      ->capture_default_str();
  app->add_option("--address", o.address, "bus address (DevNumber), 0..255")
      ->check(BusAddressCheck())
      ->capture_default_str();
  app->add_option("--loops", o.loops, "QZ34M loops polled (1..6)")
      ->check(LoopCountCheck())
      ->capture_default_str();
  app->add_option("--setpoint", o.setpoint, "decimal places (Setpoint)")->capture_default_str();
  app->add_option("--input-range", o.inputRange, "InputRange")->capture_default_str();
  app->add_option("--phone", o.phone, "telephone number (StrPhone)")->capture_default_str();
  auto* sim = app->add_flag_function(
      "--sim", [](std::int64_t) {}, "simulated instrument (default)");
  auto* port = app->add_option("--port", o.port, help.port)->check(LineNameCheck());
  auto* modem = app->add_option("--modem", o.modem, help.modem)->check(LineNameCheck());
  port->excludes(modem)->excludes(sim);
  modem->excludes(sim);
  app->add_option("--baud", o.line.baud, "line speed")
      ->check(LineSpeedCheck())
      ->capture_default_str();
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
  // Once every option is in: the loops' addresses depend on two of them.
  app->final_callback([&o] {
    CheckLoopAddresses(o);
    CheckLineKind(o);
  });
}

void AddTraceOptions(CLI::App* app, TraceOptions& t) {
  app->add_flag("--trace", t.on,
                "print every exchange (TX and RX bytes, outcome, duration), skipped step and "
                "run start on standard error, so that standard output stays as --format makes it");
  // A function option has no bound variable to show, so its default is given by hand for the help.
  // That does not run the callback: tracing stays off until the option is really used.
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

// `o` is kept by reference in the options. RunCommand can pass its own member because options_ is
// declared before command_ and is thus built first.
CLI::App* AddRunCommand(CLI::App& app, RunOptions& o, const LineHelp& help) {
  auto* run = app.add_subcommand("run", "poll a device cycle after cycle");
  AddDeviceOptions(run, o.device, help);
  run->add_option("--cycles", o.cycles, "cycles to run; 0 runs until interrupted")
      ->check(NotNegativeCheck())
      ->capture_default_str();
  run->add_option("--interval", o.interval, "pause between cycles in ms")
      ->check(NotNegativeCheck())
      ->capture_default_str();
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
  // Positional, so it gathers the arguments that belong to no option. No delimiter is set, so the
  // commas within READ(...) do not split a command. Without any command the parse fails.
  cmd->add_option("commands", o.commands, "commands such as 'READ(103,PV1,SV1,MV1,SN1)'")
      ->required();
  AddTraceOptions(cmd, o.trace);
  return cmd;
}

// Only these two options are declared; the rest of `o` keeps its defaults. The address check is
// not needed: from address 1, six loops end at 6.
CLI::App* AddChannelsCommand(CLI::App& app, DeviceOptions& o) {
  auto* channels = app.add_subcommand("channels", "print a device's channel map");
  channels->add_option("--device", o.device, "qz34m or qz46")->transform(DeviceCheck());
  channels->add_option("--loops", o.loops, "QZ34M loops polled (1..6)")->check(LoopCountCheck());
  return channels;
}

// Any name but csv and jsonl gives a table; the check on --format lets no fourth name through.
Format FormatOf(const RunOptions& o) {
  return o.format == "csv" ? Format::Csv : o.format == "jsonl" ? Format::Jsonl : Format::Table;
}

DeviceKind KindOf(const DeviceOptions& o) {
  const kinds::Kind* kind = kinds::FindPlantKind(o.device);
  return kind != nullptr ? kind->kind : kinds::PlantKinds().front().kind;
}

}  // namespace qz::qzhost
