// qzhost as one program for every system: the subcommands declared, the
// command line parsed, the one named run, interrupts noted. What differs
// between systems comes from a Platform: what the lines are called, whether
// the streams are terminals, how `run` and `cmd` reach their device, and the
// subcommands of one system alone.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/Dispatch.h"
#include "host/qzhost/Options.h"
#include "host/qzhost/Subcommand.h"
#include "host/runner/DeviceRunner.h"

namespace CLI {
class App;
}  // namespace CLI

namespace qz::qzhost {

// The device `run` and `cmd` drive.
struct Driven {
  std::unique_ptr<runner::DeviceRunner> runner;
  // The registered component driven in place of the driver linked in, as
  // "QZ34M.DevObj (its path, file version ...)"; empty for the driver linked in.
  std::string component;
};

// How `run` and `cmd` reach their device. By itself the driver linked in;
// on Windows with --com the registered component. One for each subcommand.
class DeviceAccess {
 public:
  DeviceAccess() = default;
  DeviceAccess(const DeviceAccess&) = delete;
  DeviceAccess& operator=(const DeviceAccess&) = delete;
  DeviceAccess(DeviceAccess&&) = delete;
  DeviceAccess& operator=(DeviceAccess&&) = delete;
  // Outlives every device it opened.
  virtual ~DeviceAccess() = default;

  // The device of `kind` over `line`.
  virtual Driven open(runner::DeviceKind kind, ObjectRef line);
};

// How the program presents itself in --help.
struct ProgramHelp {
  std::string name;  // in the usage line; empty: the name it was called by
  std::string description;
  std::string footer;
  LineHelp lines;  // what the lines of `run` and `cmd` are called
  // The libraries this system's program links beyond those of every system,
  // with their versions ("libmosquitto 2.0.11"), for --version.
  std::vector<std::string> libraries = {};
};

// What --version prints: the version, the build and the libraries linked.
[[nodiscard]] std::string VersionText(const ProgramHelp& help);

using Subcommands = std::vector<std::unique_ptr<Subcommand>>;

// A part of what `qzhost doctor` reports of the machine it runs on: the
// components' registrations, the serial ports.
struct DoctorSection {
  std::string title;
  std::vector<std::string> lines;  // "(none)" is written for none
  // Something here keeps the drivers from working on this machine.
  bool problem = false;
};

class Platform {
 public:
  Platform() = default;
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  Platform(Platform&&) = delete;
  Platform& operator=(Platform&&) = delete;
  virtual ~Platform() = default;

  [[nodiscard]] virtual ProgramHelp help() const = 0;
  // Whether standard output, and standard error, take escape sequences.
  [[nodiscard]] virtual bool outTerminal() const = 0;
  [[nodiscard]] virtual bool errTerminal() const = 0;
  // How the subcommand `command` (run or cmd) reaches its device; options of
  // the access are declared on it. The driver linked in unless overridden.
  [[nodiscard]] virtual std::unique_ptr<DeviceAccess> deviceAccess(CLI::App& command);
  // Declares the subcommands of this system alone on `app`, after those of
  // every system.
  virtual void addSubcommands(CLI::App& app, Subcommands& subcommands);
  // What `qzhost doctor` reports of this machine before it asks a line;
  // nothing unless overridden.
  [[nodiscard]] virtual std::vector<DoctorSection> doctorSections();
  // What runs when the command line names no subcommand; empty (as unless
  // overridden) when one is required.
  [[nodiscard]] virtual std::function<int(const Console&)> withoutSubcommand();
};

// The program on `platform` with its command line; returns the exit code.
// Nothing escapes but what building the command line may raise (no memory).
int Main(Platform& platform, int argc, const char* const* argv);

}  // namespace qz::qzhost
