// qzhost: the bench host on Linux. Runs the drivers exactly as the host
// runtime does (every member by name through the member table) against
// simulated instruments, a real serial line or a modem, and serves as the
// instrument simulator itself (`sim`) and as the gateway (`serve`). Without a
// subcommand it runs the built-in demonstration. What it shares with
// qzhost.exe is in Program.cpp; here are the edges of Linux.
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "host/gateway/Gateway.h"
#include "host/kinds/Kinds.h"
#include "host/lines/Lines.h"
#include "host/qzhost/Commands.h"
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

// `sim`: the instrument on a pseudo-terminal or a serial port.
class SimCommand final : public Subcommand {
 public:
  explicit SimCommand(CLI::App& app) {
    command_ =
        app.add_subcommand("sim", "serve as the instrument on a pseudo-terminal or a serial port");
    command_->add_option("--device", device_, KindChoices())
        ->transform(DeviceCheck())
        ->capture_default_str();
    auto* pty =
        command_->add_flag("--pty", pty_, "make a pseudo-terminal and print its path (default)");
    command_->add_option("--port", options_.port, "serial port to serve on")->excludes(pty);
    command_->add_flag("--modem", options_.modem, "answer as a Hayes-compatible modem");
    command_
        ->add_option("--address", addresses_,
                     "address of the first loop; several, comma-separated (1,7,9), put that many "
                     "instruments on one line")
        ->capture_default_str();
    command_->add_option("--loops", options_.loops, "QZ34M loops of each instrument (1..6)")
        ->check(LoopCountCheck())
        ->capture_default_str();
    command_->add_option("--baud", options_.line.baud, "line speed")
        ->check(LineSpeedCheck())
        ->capture_default_str();
    command_->add_option("--parity", parity_, "N, E or O")
        ->check(CLI::IsMember({"N", "E", "O"}, CLI::ignore_case));
    command_->add_option("--drop-rate", options_.dropRate, "share of requests left unanswered")
        ->check(CLI::Range(0.0, 1.0));
    command_
        ->add_option("--bad-checksum-rate", options_.badChecksumRate,
                     "share of replies with a wrong checksum")
        ->check(CLI::Range(0.0, 1.0));
    command_->add_option("--silent", options_.silent,
                         "an address that never answers (SIGUSR2 toggles it: answering, silent)");
    command_->add_option("--collide", options_.collide,
                         "an address set on two instruments: both answer, their replies garbled");
    // Two numbers per use, taken as a flat list: CLI11's own pairs do not
    // build warning-free at -O3 with gcc 12.
    command_
        ->add_option("--misaddressed", misaddressed_,
                     "ADDRESS CLAIMED: the loop at ADDRESS answers with replies made for CLAIMED")
        ->type_size(2)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    command_->add_option("--delay", options_.delayMs, "reply delay in ms")
        ->check(CLI::NonNegativeNumber);
    command_->add_flag("--pace", options_.pace,
                       "pace replies as the wire would: request and reply bytes at --baud, plus "
                       "--turnaround");
    command_
        ->add_option("--turnaround", options_.turnaroundMs,
                     "with --pace: the instrument's turnaround in ms")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    command_->add_option("--seed", options_.seed, "seed of values and faults")
        ->capture_default_str();
    command_->add_flag("--trace", trace_, "print modem commands and line events on standard error");
  }

  [[nodiscard]] bool parsed() const override { return command_->parsed(); }

  int run(const Console& console) override {
    std::string bad;
    options_.addresses = lines::ParseAddressList(addresses_, bad);
    if (!bad.empty()) throw CLI::ValidationError("--address", bad);
    const kinds::Kind* kind = kinds::FindPlantKind(device_);
    options_.model = kind != nullptr && kind->simModel ? *kind->simModel : sim::Model::Qz34m;
    if (misaddressed_.size() % 2 != 0) {
      throw CLI::ValidationError("--misaddressed", "takes two numbers: ADDRESS CLAIMED");
    }
    for (std::size_t i = 0; i + 1 < misaddressed_.size(); i += 2) {
      options_.misaddressed.emplace_back(misaddressed_[i], misaddressed_[i + 1]);
    }
    options_.line.parity =
        static_cast<char>(std::toupper(static_cast<unsigned char>(parity_.front())));
    if (trace_) options_.trace = &console.err;
    options_.toggleSilent = &g_toggleSilent;
    (void)std::signal(SIGUSR2, OnToggleSilent);
    return lines::RunSimulator(options_, console.out, console.err, console.stop);
  }

 private:
  CLI::App* command_ = nullptr;
  lines::SimOptions options_;
  std::string device_ = DefaultKindName();
  bool pty_ = false;
  std::string addresses_ = "1";
  std::vector<std::int32_t> misaddressed_;  // ADDRESS CLAIMED, ADDRESS CLAIMED, ...
  std::string parity_ = "N";
  bool trace_ = false;
};

// `serve`: the gateway, lines of devices polled and published to a broker.
class ServeCommand final : public Subcommand {
 public:
  explicit ServeCommand(CLI::App& app) {
    command_ = app.add_subcommand("serve", "poll lines of devices and publish to an MQTT broker");
    command_->add_option("--config", plant_, "the plant description (TOML)")->required();
    command_->add_flag("--check", checkOnly_, "check the file, print the plan and exit");
    command_
        ->add_flag("--probe", probe_,
                   "with --check: ask every device once (answered, silent or bad reply); exit 0 "
                   "only when all answered; nothing is published")
        ->needs("--check");
  }

  [[nodiscard]] bool parsed() const override { return command_->parsed(); }

  // Whether this run serves (hang-ups reload the plant) rather than checks.
  [[nodiscard]] bool serving() const { return parsed() && !checkOnly_; }

  int run(const Console& console) override {
    return gateway::Serve(plant_, checkOnly_, console.out, console.err, console.stop, &g_hangups,
                          probe_);
  }

 private:
  CLI::App* command_ = nullptr;
  std::string plant_;
  bool checkOnly_ = false;
  bool probe_ = false;
};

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
    return {{},
            "qzhost - the bench host of the QZ device drivers. Without a subcommand it runs "
            "the built-in demonstration on simulated instruments.",
            {},
            {}};
  }
  [[nodiscard]] bool outTerminal() const override { return isatty(STDOUT_FILENO) != 0; }
  [[nodiscard]] bool errTerminal() const override { return isatty(STDERR_FILENO) != 0; }
  void addSubcommands(CLI::App& app, Subcommands& subcommands) override {
    subcommands.push_back(std::make_unique<SimCommand>(app));
    auto serve = std::make_unique<ServeCommand>(app);
    // Hang-ups are counted from main's first instruction. Once the command
    // line is read: a gateway keeps counting them (each reloads the plant,
    // none ends it and leaves its devices' states behind); every other
    // command ends on one as it always did, also on one that came before.
    app.parse_complete_callback([&serve = *serve] {
      if (serve.serving()) return;
      (void)std::signal(SIGHUP, SIG_DFL);
      if (g_hangups.load() > 0) (void)std::raise(SIGHUP);
    });
    subcommands.push_back(std::move(serve));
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
