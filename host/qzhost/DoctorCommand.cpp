#include "host/qzhost/DoctorCommand.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <ostream>

#include "host/kinds/Kinds.h"
#include "host/qzhost/Options.h"
#include "host/qzhost/ScanCommand.h"

namespace qz::qzhost {

namespace {

// Keeps what the question met on the way (a line that cannot be opened, a
// setting the line cannot take, a call that did not connect).
class NoteKeeper final : public scan::Observer {
 public:
  void note(const lines::LineSettings& /*setting*/, const std::string& text) override {
    notes += (notes.empty() ? "" : "; ") + text;
  }
  std::string notes;
};

}  // namespace

std::string AnswerText(const scan::ScanResult& result, std::int32_t address,
                       const std::string& lineOptions, const std::string& inputSpecParam,
                       const std::string& addressParam, const std::string& notes, int timeoutMs) {
  const std::string scanHint = fmt::format(
      "qzhost scan {} --baud 9600,19200 --parity N,E finds which addresses answer "
      "at which settings",
      lineOptions);
  if (result.interrupted) return "interrupted before an answer came";
  if (result.linesOpened == 0) {
    return fmt::format(
        "the line could not be opened: {}. Check that the port exists (the serial "
        "ports above) and that no other program holds it",
        notes.empty() ? std::string("no reason given") : notes);
  }
  if (!result.found.empty()) {
    const scan::Found& f = result.found.front();
    std::string text = fmt::format(
        "address {} answered in {:.1f} ms: PV {}, SV {}, MV {} (as the instrument sends them, "
        "before its decimal places); {} {}",
        f.address, f.replyMs, f.pv, f.sv, f.mv, inputSpecParam, f.inputSpec);
    if (!addressParam.empty()) {
      text += f.addressParam
                  ? fmt::format(", {} {}", addressParam, *f.addressParam)
                  : fmt::format(", {} not read (no reply to that request)", addressParam);
    }
    return text;
  }
  const std::string trouble = notes.empty() ? std::string() : " (" + notes + ")";
  if (result.garbled > 0) {
    return fmt::format(
        "replies came{}, but none was whole and for address {} ({} refused). Check the line's "
        "speed and parity against the instrument's, another instrument at the same address, "
        "and noise on the line (termination, shield); {}",
        trouble, address, result.garbled, scanHint);
  }
  return fmt::format(
      "no answer from address {} within {} ms{}. Check the instrument's address and its line "
      "speed and parity on its panel, the wiring (A and B not swapped, termination), and that "
      "the port is the adapter's; {}",
      address, timeoutMs, trouble, scanHint);
}

DoctorCommand::DoctorCommand(CLI::App& app, Platform& platform)
    : platform_(platform), device_(DefaultKindName()) {
  const LineHelp help = platform.help().lines;
  command_ = app.add_subcommand("doctor",
                                "check this machine: components, serial ports, one address asked");
  command_->footer(
      "Without a line: what this machine has. With --port (or --modem and --phone): also one "
      "read request to --address at the settings given, answered in plain words (the request "
      "only reads: nothing on the instrument changes).\n\nExit code 0 when all is well, 1 when "
      "something was found that keeps the drivers or the line from working, 2 on a usage "
      "error.");
  command_->add_option("--device", device_, KindChoices() + ": the instrument asked")
      ->transform(DeviceCheck())
      ->capture_default_str();
  auto* port = command_->add_option("--port", port_, help.port)->check(LineNameCheck());
  auto* modem = command_->add_option("--modem", modem_, help.modem)->check(LineNameCheck());
  port->excludes(modem);
  auto* phone = command_->add_option("--phone", phone_, "telephone number the modem dials");
  modem->needs(phone);
  phone->needs(modem);
  command_->add_option("--address", address_, "the bus address asked")
      ->check(BusAddressCheck())
      ->capture_default_str();
  command_->add_option("--baud", baud_, "line speed")
      ->check(LineSpeedCheck())
      ->capture_default_str();
  command_->add_option("--parity", parity_, "N, E or O")
      ->check(CLI::IsMember({"N", "E", "O"}, CLI::ignore_case))
      ->capture_default_str();
  command_->add_option("--data-bits", dataBits_, "5..8")
      ->check(CLI::Range(5, 8))
      ->capture_default_str();
  command_->add_option("--stop-bits", stopBits_, "1 or 2")
      ->check(CLI::Range(1, 2))
      ->capture_default_str();
}

bool DoctorCommand::parsed() const {
  return command_->parsed();
}

int DoctorCommand::run(const Console& console) {
  std::ostream& out = console.out;
  int problems = 0;
  out << fmt::format("qzhost {} ({} bits)\n", QZ_VERSION, sizeof(void*) * 8);
  for (const DoctorSection& section : platform_.doctorSections()) {
    out << '\n' << section.title << ":\n";
    if (section.lines.empty()) out << "  (none)\n";
    for (const std::string& line : section.lines) out << "  " << line << '\n';
    if (section.problem) ++problems;
  }

  if (!port_.empty() || !modem_.empty()) {
    if (!modem_.empty() && !lines::ValidPhoneNumber(phone_)) {
      console.err << "qzhost doctor: --phone: not a telephone number: " << Quoted(phone_) << '\n';
      return kExitUsage;
    }
    const kinds::Kind* found = kinds::FindPlantKind(device_);
    const kinds::Kind& kind = found != nullptr ? *found : kinds::PlantKinds().front();
    scan::ScanPlan plan;
    plan.modem = !modem_.empty();
    plan.phone = phone_;
    plan.addresses = {address_};
    const char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(parity_.at(0))));
    plan.settings = {{baud_, parity, dataBits_, stopBits_}};
    plan.turnaroundMs = plan.modem ? scan::kModemTurnaroundMs : scan::kSerialTurnaroundMs;
    const std::string path = plan.modem ? modem_ : port_;
    const std::string lineOptions =
        plan.modem ? fmt::format("--modem {} --phone {}", modem_, Quoted(phone_))
                   : "--port " + port_;
    out << fmt::format("\nasking address {} of a {} on {} at {}{} (a read request):\n", address_,
                       kind.label, path, scan::SettingName(plan.settings.front()),
                       plan.modem ? " through the modem, calling " + phone_ : std::string());
    out << std::flush;
    NoteKeeper notes;
    const scan::ScanResult result =
        scan::Scan(plan, scan::OpenerOf(path, plan, notes), notes, console.stop);
    out << "  "
        << AnswerText(result, address_, lineOptions, std::string(kind.inputSpecParam),
                      std::string(kind.addressParam), notes.notes,
                      scan::ReplyTimeoutMs(plan.settings.front(), plan.turnaroundMs))
        << '\n';
    if (result.found.empty()) ++problems;
  }
  out << '\n'
      << (problems == 0
              ? std::string("all well")
              : fmt::format("{} problem{} found: see above", problems, problems == 1 ? "" : "s"))
      << '\n';
  return problems == 0 ? kDoctorWell : kDoctorProblem;
}

}  // namespace qz::qzhost
