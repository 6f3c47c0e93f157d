// qzhost.exe: the bench host on Windows. Runs the drivers exactly as the host
// runtime does (every member by name) against the built-in simulated
// instrument, a COM port or a modem on a COM port; with --com it drives the
// registered component through COM instead of the driver linked in. Scans a
// line for instruments as on Linux. What it shares with qzhost on Linux is in
// Program.cpp; here are the edges of Windows: the lines' names, the console,
// the command line as UTF-8 and the registered component.
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <CLI/CLI.hpp>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/qzhost/Options.h"
#include "host/qzhost/Program.h"
#include "host/runner/DeviceRunner.h"
#include "host/win/ComComponent.h"
#include "host/win/Console.h"
#include "host/win/WinText.h"

namespace {

using namespace qz;
using namespace qz::runner;
using namespace qz::qzhost;

// COM for the calling thread, as long as the scope lasts.
class ComScope {
 public:
  ComScope() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
      throw std::runtime_error("cannot start COM: " + win::ErrorText(static_cast<DWORD>(hr)));
    }
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ComScope(ComScope&&) = delete;
  ComScope& operator=(ComScope&&) = delete;
  ~ComScope() { CoUninitialize(); }
};

// The driver linked in, or with --com the registered component, whose
// identity (ProgID, file name) is the linked driver's too.
class ComponentAccess final : public DeviceAccess {
 public:
  explicit ComponentAccess(CLI::App& command) {
    command.add_flag("--com", com_,
                     "drive the registered component (QZ34M.DevObj, QZ46.DevObj) through COM; "
                     "--trace and the statistics then show the exchanges its parent device sees");
  }

  Driven open(DeviceKind kind, ObjectRef line) override {
    if (!com_) return DeviceAccess::open(kind, std::move(line));
    // COM stays on this thread for as long as the access lives, after every
    // device it opened.
    if (!scope_) scope_.emplace();
    win::Component c = win::CreateComponent(MakeDevice(kind)->identity());
    Driven device{std::make_unique<DeviceRunner>(kind, std::move(line), c.object), {}};
    device.component = c.progId + " (" +
                       (c.dllPath.empty() ? std::string("path not registered") : c.dllPath) +
                       (c.version.empty() ? std::string() : ", file version " + c.version) + ")";
    return device;
  }

 private:
  bool com_ = false;
  std::optional<ComScope> scope_;
};

// `sim` and `serve` on Windows: named, so that asking for them says where
// they are instead of that a subcommand is missing.
class LinuxOnly final : public Subcommand {
 public:
  LinuxOnly(CLI::App& app, const std::string& name, const std::string& what)
      : name_(name), command_(app.add_subcommand(name, what + " (in the Linux build only)")) {
    command_->allow_extras();
  }
  [[nodiscard]] bool parsed() const override { return command_->parsed(); }
  int run(const Console& console) override {
    console.err << "qzhost: " << name_
                << " is in the Linux build of qzhost only: run it on a Linux machine "
                   "(qzhost.exe drives COM ports: run, cmd, channels, scan)\n";
    return kExitUsage;
  }

 private:
  std::string name_;
  CLI::App* command_;
};

// One component's registration in one view, in a line of `qzhost doctor`;
// `problem` is set when the registration names a file that is not there,
// or (`required`) when there is none.
std::string RegistrationLine(std::string_view progId, win::RegistryView view, bool required,
                             bool& problem) {
  std::string line =
      std::string(progId) + std::string(progId.size() < 16 ? 16 - progId.size() : 1, ' ');
  const auto r = win::FindRegistration(progId, view);
  if (!r) {
    if (required) problem = true;
    return line + "not registered";
  }
  if (r->dllPath.empty()) {
    problem = true;
    return line + r->clsid + ": registered without a file";
  }
  if (!r->fileThere) {
    problem = true;
    return line + r->dllPath + ": that file is not there (moved or deleted)";
  }
  return line + r->dllPath + (r->version.empty() ? ", no version" : ", version " + r->version);
}

std::vector<DoctorSection> WindowsDoctorSections() {
  std::vector<DoctorSection> sections;
  const DeviceKind kinds[] = {DeviceKind::Qz34m, DeviceKind::Qz46, DeviceKind::QzTools};
  for (const win::RegistryView view :
       {win::RegistryView::ThisProgram, win::RegistryView::OtherBitness}) {
    const bool own = view == win::RegistryView::ThisProgram;
    if (!own && !win::OtherBitnessExists()) continue;  // 32-bit Windows
    DoctorSection s{std::string("components for ") +
                        (own ? win::ThisBitness() : win::OtherBitness()) + " programs" +
                        (own ? " (this qzhost.exe, --com)" : ""),
                    {},
                    false};
    for (const DeviceKind kind : kinds) {
      const std::string_view progId = MakeDevice(kind)->identity().progId;
      s.lines.push_back(RegistrationLine(progId, view, own, s.problem));
    }
    sections.push_back(std::move(s));
  }
  DoctorSection packages{"packages installed", {}, false};
  for (const win::InstalledPackage& p : win::InstalledPackages()) {
    packages.lines.push_back(p.name + " " + p.version + ", product code " + p.productCode +
                             (p.folder.empty() ? std::string() : ", in " + p.folder));
  }
  if (packages.lines.empty()) {
    packages.lines.push_back("none (components registered by hand, or none installed)");
  }
  sections.push_back(std::move(packages));
  DoctorSection ports{"COM ports", {}, false};
  for (int n = 1; n <= 256; ++n) {
    const std::wstring name = L"COM" + std::to_wstring(n);
    std::array<wchar_t, 512> target{};
    if (QueryDosDeviceW(name.c_str(), target.data(), static_cast<DWORD>(target.size())) != 0) {
      ports.lines.push_back(win::Utf8Of(name) + " (" + win::Utf8Of(target.data()) + ")");
    }
  }
  if (ports.lines.empty()) {
    ports.lines.push_back(
        "none found: plug in the adapter (Device Manager lists it under Ports (COM & LPT))");
  }
  sections.push_back(std::move(ports));
  return sections;
}

class Windows final : public Platform {
 public:
  explicit Windows(const win::ConsoleStreams& console) : console_(console) {}

  [[nodiscard]] ProgramHelp help() const override {
    return {"qzhost",
            "qzhost - the bench host of the QZ device drivers (Windows).",
            "The subcommands sim and serve, and the built-in demonstration, are in the Linux "
            "build only.",
            {"COM port to the instrument (COM3, COM12)",
             "COM port to a Hayes-compatible modem (COM4)"}};
  }
  [[nodiscard]] bool outTerminal() const override { return console_.outAnsi(); }
  [[nodiscard]] bool errTerminal() const override { return console_.errAnsi(); }
  [[nodiscard]] std::unique_ptr<DeviceAccess> deviceAccess(CLI::App& command) override {
    return std::make_unique<ComponentAccess>(command);
  }
  [[nodiscard]] std::vector<DoctorSection> doctorSections() override {
    return WindowsDoctorSections();
  }
  void addSubcommands(CLI::App& app, Subcommands& subcommands) override {
    subcommands.push_back(std::make_unique<LinuxOnly>(
        app, "sim", "serve as the instrument on a pseudo-terminal or a serial port"));
    subcommands.push_back(std::make_unique<LinuxOnly>(
        app, "serve", "poll lines of devices and publish to an MQTT broker"));
  }

 private:
  const win::ConsoleStreams& console_;
};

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

int main() {
  // Nothing escapes: building the command line can fail too (no memory).
  try {
    const win::ConsoleStreams console;
    Windows platform(console);
    std::vector<std::string> arguments = Utf8Arguments();
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    if (argv.empty()) argv.push_back(nullptr);
    return Main(platform, static_cast<int>(arguments.size()), argv.data());
  } catch (...) {
    return 2;
  }
}
