#include "host/qzhost/LinuxDoctor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/kinds/Kinds.h"

namespace qz::qzhost {

namespace {

namespace fs = std::filesystem;

// Whether /dev/<name> is a port with hardware behind it: the kernel lists
// sixteen or more ttyS ports whatever the machine has, and says "type 0"
// (unknown) for those without a UART.
bool HasHardware(const std::string& name, const fs::path& sysClass) {
  if (name.rfind("ttyS", 0) != 0) return true;
  std::ifstream type(sysClass / name / "type");
  int t = 0;
  return type >> t && t != 0;
}

// "" when this user may read and write `device`, else what to do about it.
std::string AccessProblem(const std::string& device) {
  if (access(device.c_str(), R_OK | W_OK) == 0) return {};
  struct stat st {};
  std::string group = "its group";
  if (stat(device.c_str(), &st) == 0) {
    if (const struct group* g = getgrgid(st.st_gid); g != nullptr) group = g->gr_name;
  }
  return fmt::format(
      ": not open to this user: join {} (sudo usermod -aG {} $USER, then log in again)", group,
      group);
}

}  // namespace

std::vector<DoctorSection> LinuxDoctorSections(const fs::path& dev, const fs::path& sysClass) {
  std::vector<DoctorSection> sections;
  DoctorSection drivers{
      "drivers (linked into qzhost; the Windows components' registrations are "
      "checked by qzhost.exe doctor on Windows)",
      {},
      false};
  using runner::DeviceKind;
  for (const DeviceKind kind : {DeviceKind::Qz34m, DeviceKind::Qz46, DeviceKind::QzTools}) {
    const ComponentIdentity& id = kinds::KindOf(kind).make()->identity();
    drivers.lines.push_back(fmt::format("{:<15} library {} {}.{}", id.progId, id.libraryName,
                                        id.versionMajor, id.versionMinor));
  }
  sections.push_back(std::move(drivers));

  DoctorSection ports{"serial ports", {}, false};
  std::error_code ec;
  // The stable names first: they stay with the adapter whatever port
  // number the kernel gives it on the next plug-in.
  std::vector<std::string> byId;
  for (const auto& entry : fs::directory_iterator(dev / "serial" / "by-id", ec)) {
    const fs::path target = fs::canonical(entry.path(), ec);
    byId.push_back(fmt::format("{} -> {}", entry.path().string(),
                               ec ? std::string("(no target)") : target.string()));
  }
  std::sort(byId.begin(), byId.end());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dev, ec)) {
    const std::string name = entry.path().filename().string();
    for (const char* prefix : {"ttyUSB", "ttyACM", "ttyS", "ttyAMA", "rfcomm"}) {
      if (name.rfind(prefix, 0) == 0 && HasHardware(name, sysClass)) names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  for (const std::string& name : names) {
    const std::string device = (dev / name).string();
    const std::string problem = AccessProblem(device);
    ports.lines.push_back(device + problem);
    if (!problem.empty()) ports.problem = true;
  }
  ports.lines.insert(ports.lines.end(), byId.begin(), byId.end());
  if (names.empty()) {
    ports.lines.push_back(
        "none found: plug in the adapter (the kernel's log, journalctl -k, shows what it "
        "saw); lines over TCP (tcp://host:port) need none");
  }
  sections.push_back(std::move(ports));
  return sections;
}

}  // namespace qz::qzhost
