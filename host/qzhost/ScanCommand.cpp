#include "host/qzhost/ScanCommand.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>

#include "host/kinds/Kinds.h"
#include "host/scan/Plant.h"

namespace qz::scan {

namespace {

nlohmann::json SettingJson(const lines::LineSettings& s) {
  return {{"setting", SettingName(s)},
          {"baud", s.baud},
          {"data_bits", s.dataBits},
          {"parity", std::string(1, s.parity)},
          {"stop_bits", s.stopBits}};
}

std::string AddressParamText(const Found& f) {
  return f.addressParam ? std::to_string(*f.addressParam) : std::string("-");
}

}  // namespace

// ---- output ----

ScanReport::ScanReport(ScanFormat format, std::ostream& out, bool terminal, const kinds::Kind& kind)
    : format_(format), out_(out), terminal_(terminal && format == ScanFormat::Text), kind_(kind) {}

void ScanReport::clearBar() {
  if (barShown_) {
    out_ << "\r\x1b[K";
    barShown_ = false;
  }
}

void ScanReport::settingStarted(const lines::LineSettings& setting, int timeoutMs) {
  if (format_ == ScanFormat::Jsonl) {
    nlohmann::json j = {{"event", "setting"}};
    j.update(SettingJson(setting));
    j["timeout_ms"] = timeoutMs;
    out_ << j.dump() << '\n' << std::flush;
    return;
  }
  setting_ = SettingName(setting);
  if (terminal_) return;  // the bar shows it
  out_ << fmt::format("scanning {}: reply timeout {} ms\n", SettingName(setting), timeoutMs)
       << std::flush;
}

void ScanReport::progress(const Progress& where) {
  if (!terminal_) return;
  const std::size_t total = where.settings * where.addresses;
  const std::size_t done = where.setting * where.addresses + where.addressIndex;
  constexpr std::size_t kWidth = 24;
  const std::size_t filled = total == 0 ? kWidth : done * kWidth / total;
  std::string bar;
  for (std::size_t k = 0; k < kWidth; ++k) bar += k < filled ? "█" : "░";
  out_ << fmt::format("\r\x1b[K{} {} (setting {}/{})  address {} ({}/{})  found {}", bar, setting_,
                      where.setting + 1, where.settings, where.address,
                      std::min(where.addressIndex + 1, where.addresses), where.addresses,
                      where.found)
       << std::flush;
  barShown_ = true;
}

void ScanReport::found(const Found& f) {
  if (format_ == ScanFormat::Jsonl) {
    nlohmann::json j = {{"event", "found"}, {"address", f.address}};
    j.update(SettingJson(f.setting));
    j["reply_ms"] = static_cast<double>(static_cast<std::int64_t>(f.replyMs * 10 + 0.5)) / 10;
    j["pv"] = f.pv;
    j["sv"] = f.sv;
    j["mv"] = f.mv;
    j["alarm"] = f.alarm;
    j["input_spec"] = f.inputSpec;
    j["address_param"] = f.addressParam ? nlohmann::json(*f.addressParam) : nlohmann::json();
    j["tries"] = f.tries;
    out_ << j.dump() << '\n' << std::flush;
    return;
  }
  clearBar();
  out_ << fmt::format(
              "found address {} at {}: reply {:.1f} ms, PV {}, SV {}, MV {}, alarm 0x{:02X}, "
              "input spec ({}) {}, address parameter ({}) {}\n",
              f.address, SettingName(f.setting), f.replyMs, f.pv, f.sv, f.mv, f.alarm,
              kind_.inputSpecParam, f.inputSpec, kind_.addressParam, AddressParamText(f))
       << std::flush;
}

void ScanReport::note(const lines::LineSettings& setting, const std::string& text) {
  if (format_ == ScanFormat::Jsonl) {
    nlohmann::json j = {{"event", "note"}};
    j.update(SettingJson(setting));
    j["text"] = text;
    out_ << j.dump() << '\n' << std::flush;
    return;
  }
  clearBar();
  out_ << SettingName(setting) << ": " << text << '\n' << std::flush;
}

void ScanReport::collision(const Collision& c) {
  if (format_ == ScanFormat::Jsonl) {
    nlohmann::json j = {{"event", "collision"}};
    j.update(SettingJson(c.setting));
    j["address"] = c.address;
    j["garbled"] = c.garbled;
    j["asked"] = c.asked;
    out_ << j.dump() << '\n' << std::flush;
    return;
  }
  clearBar();
  out_ << fmt::format(
              "{}: address {}: replies garbled in {} of {} requests while other addresses answer "
              "cleanly: probable address collision (two instruments set to {}). Power or "
              "disconnect them one at a time, give one a free address, and scan again.\n",
              SettingName(c.setting), c.address, c.garbled, c.asked, c.address)
       << std::flush;
}

void ScanReport::line(const std::string& path) {
  if (format_ == ScanFormat::Jsonl) {
    out_ << nlohmann::json{{"event", "line"}, {"port", path}}.dump() << '\n' << std::flush;
    return;
  }
  clearBar();
  out_ << "== " << path << '\n' << std::flush;
}

void ScanReport::finish(const ScanPlan& plan, const ScanResult& result) {
  if (format_ == ScanFormat::Jsonl) {
    nlohmann::json addresses = nlohmann::json::array();
    for (const Found& f : result.found) addresses.push_back(f.address);
    out_ << nlohmann::json{{"event", "summary"},        {"found", result.found.size()},
                           {"addresses", addresses},    {"requests", result.requests},
                           {"garbled", result.garbled}, {"interrupted", result.interrupted}}
                .dump()
         << '\n'
         << std::flush;
    return;
  }
  clearBar();
  if (result.interrupted) out_ << "interrupted: the scan stopped early\n";
  const std::string asked =
      fmt::format("{} address{} at {} setting{}, {} requests, {} garbled repl{}",
                  plan.addresses.size(), plan.addresses.size() == 1 ? "" : "es",
                  plan.settings.size(), plan.settings.size() == 1 ? "" : "s", result.requests,
                  result.garbled, result.garbled == 1 ? "y" : "ies");
  if (result.found.empty()) {
    out_ << "nothing found (" << asked << ")\n" << std::flush;
    return;
  }
  // An instrument answers at every setting the line lets through (a
  // pseudo-terminal carries any): counted once, by its address.
  std::vector<std::int32_t> addresses;
  std::vector<std::string> settings;
  for (const Found& f : result.found) {
    if (std::find(addresses.begin(), addresses.end(), f.address) == addresses.end()) {
      addresses.push_back(f.address);
    }
    const std::string setting = SettingName(f.setting);
    if (std::find(settings.begin(), settings.end(), setting) == settings.end()) {
      settings.push_back(setting);
    }
  }
  std::sort(addresses.begin(), addresses.end());
  out_ << fmt::format("{} found (address{} {}){}; asked {}:\n", addresses.size(),
                      addresses.size() == 1 ? "" : "es", fmt::join(addresses, ", "),
                      settings.size() == 1
                          ? fmt::format(", answering at {}", settings.front())
                          : fmt::format(", answering at {} settings", settings.size()),
                      asked);
  out_ << fmt::format("{:>7}  {:<10}  {:>8}  {:>6}  {:>6}  {:>6}  {}\n", "address", "setting",
                      "reply ms", "PV", "SV", kind_.inputSpecParam, kind_.addressParam);
  for (const Found& f : result.found) {
    out_ << fmt::format("{:>7}  {:<10}  {:>8.1f}  {:>6}  {:>6}  {:>6}  {}\n", f.address,
                        SettingName(f.setting), f.replyMs, f.pv, f.sv, f.inputSpec,
                        AddressParamText(f));
  }
  out_ << std::flush;
}

// ---- the command ----

ScanCommand::ScanCommand(CLI::App& app) {
  app_ = app.add_subcommand("scan", "find the instruments on a line");
  // The detail, under `qzhost scan --help`: how an address is asked and
  // counted, how long it takes, and the exit codes; then what the program
  // says under every subcommand's help.
  const std::string inherited = app_->get_footer();
  app_->footer(fmt::format(
      "Every address of the range at every line setting is asked, by read requests\n"
      "only, for its sensor input type (code 11, whose reply carries PV too), and\n"
      "each address that answers for its address parameter (code 22). An address\n"
      "counts as found for a reply whose checksum matches it; a refused reply is\n"
      "asked once more.\n"
      "\n"
      "Reply timeout per request: {} ms on a serial line ({} ms through a modem)\n"
      "plus the time the request and the reply take on the wire at that setting:\n"
      "99 ms at 9600 8N1, so 32 silent addresses take about 3 s per setting.\n"
      "\n"
      "Exit code 0 when something was found, 1 when nothing, 2 on a usage error or\n"
      "a line that cannot be opened, 130 when interrupted (Ctrl-C prints what was\n"
      "found so far).{}",
      kSerialTurnaroundMs, kModemTurnaroundMs, inherited.empty() ? "" : "\n\n" + inherited));
  // As a transform: "QZ46" is taken as "qz46".
  app_->add_option("--device", device_, qzhost::KindChoices() + ": how the parameters are named")
      ->transform(qzhost::DeviceCheck())
      ->capture_default_str();
  auto* port = app_->add_option("--port", ports_,
                                "serial line to scan; several (--port A --port B) are scanned "
                                "one after the other, each a line of the plant file");
  auto* modem = app_->add_option("--modem", modem_, "serial line to a Hayes-compatible modem");
  port->excludes(modem);
  auto* phone = app_->add_option("--phone", phone_, "telephone number the modem dials");
  modem->needs(phone);
  phone->needs(modem);
  app_->add_option("--baud", bauds_, "line speeds, comma-separated (9600,19200)")
      ->capture_default_str();
  app_->add_option("--parity", parities_, "parities, comma-separated (N,E,O)")
      ->capture_default_str();
  app_->add_option("--data-bits", dataBits_, "5..8")
      ->check(CLI::Range(5, 8))
      ->capture_default_str();
  app_->add_option("--stop-bits", stopBits_, "1 or 2")
      ->check(CLI::Range(1, 2))
      ->capture_default_str();
  app_->add_option("--addresses", addresses_,
                   "addresses and ranges, comma-separated (1-32, 3,5,10-12), 0 to 255")
      ->capture_default_str();
  app_->add_option("--turnaround", turnaroundMs_,
                   fmt::format("ms allowed for the instrument's answer beyond the wire time "
                               "(default {} serial, {} modem)",
                               kSerialTurnaroundMs, kModemTurnaroundMs))
      ->check(CLI::Range(1, 10000));
  app_->add_option("--format", format_, "text or jsonl")
      ->check(CLI::IsMember({"text", "jsonl"}))
      ->capture_default_str();
  app_->add_option("--emit-config", emitConfig_,
                   fmt::format("write a plant description for qzhost serve to FILE: each line "
                               "at the setting where instruments answered, a device per "
                               "instrument, and a reply timeout and interval from the response "
                               "times ({} more reads of each address found are timed)",
                               kPlantTimingSamples));
  app_->add_flag("--force", force_, "with --emit-config: overwrite an existing file");
}

std::string EmitTargetProblem(const std::string& path, bool force) {
  namespace fs = std::filesystem;
  if (path.empty()) return "give the name of the file to write";
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (fs::is_symlink(st)) return path + " is a symbolic link; name the file itself";
  if (fs::exists(st)) {
    if (!fs::is_regular_file(st)) {
      const char* kind = fs::is_directory(st)        ? "a directory"
                         : fs::is_character_file(st) ? "a character device"
                         : fs::is_block_file(st)     ? "a block device"
                         : fs::is_fifo(st)           ? "a named pipe"
                         : fs::is_socket(st)         ? "a socket"
                                                     : "not a regular file";
      return path + " is " + kind + ", not a regular file; only a regular file is written";
    }
    if (!force) return path + " exists; give --force to overwrite it";
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    return "cannot look at " + path + ": " + ec.message();
  }
  // The folder must take the file written beside the name: tried now.
  const std::string temporary = path + ".part";
  if (fs::exists(fs::symlink_status(temporary, ec))) {
    return temporary + " exists (a scan that did not finish?); remove it first";
  }
  {
    errno = 0;
    std::ofstream probe(temporary, std::ios::trunc);
    if (!probe) {
      const int error = errno;
      return "cannot write in the folder of " + path + ": " +
             (error != 0 ? std::strerror(error) : "the file cannot be created");
    }
  }
  fs::remove(temporary, ec);
  return {};
}

LineOpener OpenerOf(const std::string& path, const ScanPlan& plan, Observer& observer) {
  // What the line could not take of a setting (a pseudo-terminal has no
  // parity) is noted with it.
  const auto noteUnapplied = [&observer](const lines::LineSettings& setting,
                                         lines::SerialLine& line) {
    if (!line.unapplied().empty()) observer.note(setting, line.name() + ": " + line.unapplied());
  };
  return [path, modem = plan.modem, phone = plan.phone,
          noteUnapplied](const lines::LineSettings& setting) {
    OpenedLine line;
    if (modem) {
      auto parent = std::make_shared<lines::ModemParent>(path, setting);
      noteUnapplied(setting, parent->line());
      line.trouble = [parent, number = phone] {
        return parent->connected() ? std::string()
                                   : "no call to " + number + ": the modem did not connect";
      };
      line.parent = std::move(parent);
    } else {
      auto serial = std::make_shared<lines::SerialParent>(path, setting);
      noteUnapplied(setting, serial->line());
      line = SerialOpened(std::move(serial));
    }
    return line;
  };
}

bool ScanCommand::parsed() const {
  return app_->parsed();
}

int ScanCommand::run(const qzhost::Console& console) {
  std::ostream& out = console.out;
  std::ostream& err = console.err;
  const auto usage = [&](const std::string& text) {
    err << "qzhost scan: " << text << '\n';
    return kExitUsage;
  };
  if (ports_.empty() && modem_.empty()) return usage("give the line: --port PATH or --modem PATH");
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    if (std::find(ports_.begin(), ports_.begin() + static_cast<std::ptrdiff_t>(i), ports_[i]) !=
        ports_.begin() + static_cast<std::ptrdiff_t>(i)) {
      return usage("--port " + ports_[i] + " is given twice: a port carries one line");
    }
  }
  std::string error;
  ScanPlan plan;
  plan.addresses = ParseAddresses(addresses_, error);
  if (!error.empty()) return usage("--addresses: " + error);
  const std::vector<int> bauds = ParseBauds(bauds_, error);
  if (!error.empty()) return usage("--baud: " + error);
  const std::vector<char> parities = ParseParities(parities_, error);
  if (!error.empty()) return usage("--parity: " + error);
  plan.modem = !modem_.empty();
  plan.phone = phone_;
  if (plan.modem && !lines::ValidPhoneNumber(phone_)) {
    return usage("--phone: not a telephone number: \"" + phone_ + "\"");
  }
  const kinds::Kind* found = kinds::FindPlantKind(device_);
  const kinds::Kind& kind = found != nullptr ? *found : kinds::PlantKinds().front();
  const bool emit = app_->count("--emit-config") > 0;
  if (emit) {
    if (kind.line == sim::Line::Modem && !plan.modem) {
      return usage(fmt::format(
          "--emit-config: a {} is reached through a modem (--modem), not a port", kind.plantName));
    }
    // Before the scan: a name that cannot take the file is told now, with
    // the reason, not after minutes of scanning.
    if (const std::string problem = EmitTargetProblem(emitConfig_, force_); !problem.empty()) {
      return usage("--emit-config: " + problem);
    }
    plan.timingSamples = kPlantTimingSamples;
  }
  plan.turnaroundMs = turnaroundMs_ > 0 ? turnaroundMs_
                      : plan.modem      ? kModemTurnaroundMs
                                        : kSerialTurnaroundMs;
  for (const int baud : bauds) {
    for (const char parity : parities) {
      plan.settings.push_back({baud, parity, dataBits_, stopBits_});
    }
  }

  ScanReport report(format_ == "jsonl" ? ScanFormat::Jsonl : ScanFormat::Text, out,
                    console.outTerminal, kind);
  const std::vector<std::string> paths = plan.modem ? std::vector<std::string>{modem_} : ports_;
  std::vector<ScannedLine> scanned;
  for (const std::string& path : paths) {
    if (console.stop) break;
    if (paths.size() > 1) report.line(path);
    const LineOpener open = OpenerOf(path, plan, report);
    ScanResult result = Scan(plan, open, report, console.stop);
    report.finish(plan, result);
    scanned.push_back({PlantLine{path, plan.modem, plan.phone, kind.kind}, std::move(result)});
  }
  const bool interrupted =
      console.stop || std::any_of(scanned.begin(), scanned.end(),
                                  [](const ScannedLine& l) { return l.result.interrupted; });
  const bool anything = std::any_of(scanned.begin(), scanned.end(),
                                    [](const ScannedLine& l) { return !l.result.found.empty(); });
  if (interrupted) {
    if (emit) {
      err << "qzhost scan: interrupted: no plant file written, " << emitConfig_
          << " not created or changed; scan again to the end to write it\n";
    }
    return kExitInterrupted;
  }
  if (emit && anything) {
    std::string lineOptions;
    for (const std::string& path : paths) {
      lineOptions += fmt::format(" --{} {}", plan.modem ? "modem" : "port", path);
    }
    const std::string command = fmt::format(
        "qzhost scan --device {}{} --baud {} --parity {} --data-bits {} --stop-bits {} "
        "--addresses {}",
        kind.plantName, lineOptions, bauds_, parities_, dataBits_, stopBits_, addresses_);
    const std::string text = PlantText(scanned, command);
    // Written beside and renamed into place: never half a file under the name.
    const std::string temporary = emitConfig_ + ".part";
    if (const std::string problem = EmitTargetProblem(emitConfig_, force_); !problem.empty()) {
      err << "qzhost scan: --emit-config: " << problem << '\n';
      return kExitUsage;
    }
    {
      std::ofstream file(temporary, std::ios::trunc);
      file << text;
      if (!file.flush()) {
        err << "qzhost scan: cannot write " << temporary << ": " << std::strerror(errno) << '\n';
        return kExitUsage;
      }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, emitConfig_, ec);
    if (ec) {
      err << "qzhost scan: cannot write " << emitConfig_ << ": " << ec.message() << '\n';
      std::filesystem::remove(temporary, ec);
      return kExitUsage;
    }
    err << "qzhost scan: wrote " << emitConfig_ << '\n';
  } else if (emit) {
    err << "qzhost scan: nothing found, " << emitConfig_ << " not written\n";
  }
  bool unopened = false;
  for (const ScannedLine& l : scanned) {
    if (l.result.linesOpened != 0) continue;
    err << "qzhost scan: the line " << l.line.port << " could not be opened at any setting"
        << (emit && anything ? fmt::format("; it is not in {}", emitConfig_) : std::string())
        << '\n';
    unopened = true;
  }
  if (unopened) return kExitUsage;
  return anything ? kExitFound : kExitNothingFound;
}

}  // namespace qz::scan
