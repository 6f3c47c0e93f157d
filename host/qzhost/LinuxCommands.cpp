#include "host/qzhost/LinuxCommands.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <stdexcept>

#include "host/gateway/Gateway.h"
#include "host/kinds/Kinds.h"
#include "host/lines/Lines.h"
#include "host/qzhost/Options.h"

namespace qz::qzhost {

SimCommand::SimCommand(CLI::App& app, std::atomic<bool>& toggleSilent)
    : toggleSilent_(toggleSilent), device_(DefaultKindName()) {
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
  command_->add_option("--seed", options_.seed, "seed of values and faults")->capture_default_str();
  command_->add_flag("--trace", trace_, "print modem commands and line events on standard error");
  command_
      ->add_option("--lines", options_.lines,
                   "pseudo-terminals to serve from this one process, each a line of its own with "
                   "the instruments and faults the other options describe, seeded from --seed "
                   "and the line; prints a PTY line for each, in order")
      ->check(CLI::Range(1, lines::kMostSimulatedLines))
      ->capture_default_str();
}

bool SimCommand::parsed() const {
  return command_->parsed();
}

int SimCommand::run(const Console& console) {
  if (options_.lines > 1 && !options_.port.empty()) {
    throw CLI::ValidationError("--lines",
                               "a serial port is one line: " + std::to_string(options_.lines) +
                                   " lines are served on pseudo-terminals only, "
                                   "not with --port");
  }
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
  options_.toggleSilent = &toggleSilent_;
  return lines::RunSimulator(options_, console.out, console.err, console.stop);
}

ServeCommand::ServeCommand(CLI::App& app, std::atomic<int>* hangups) : hangups_(hangups) {
  command_ = app.add_subcommand("serve", "poll lines of devices and publish to an MQTT broker");
  // The file as an option or as the one word after `serve`: either is
  // what a first try writes.
  auto* config = command_->add_option("--config", plant_, "the plant description (TOML)");
  command_->add_option("plant", plant_, "the plant description, as --config gives it")
      ->excludes(config);
  command_->add_flag("--check", checkOnly_, "check the file, print the plan and exit");
  command_
      ->add_flag("--probe", probe_,
                 "with --check: ask every device once (answered, silent or bad reply); exit 0 "
                 "only when all answered; nothing is published")
      ->needs("--check");
}

bool ServeCommand::parsed() const {
  return command_->parsed();
}

int ServeCommand::run(const Console& console) {
  if (plant_.empty()) {
    throw std::runtime_error(
        "serve needs the plant file: qzhost serve --config plant.toml (qzhost scan "
        "--emit-config plant.toml writes one)");
  }
  return gateway::Serve(plant_, checkOnly_, console.out, console.err, console.stop, hangups_,
                        probe_);
}

}  // namespace qz::qzhost
