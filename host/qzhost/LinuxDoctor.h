// What `qzhost doctor` reports of a Linux machine: the drivers linked in,
// and the serial ports present, each with whether this user may open it.
#pragma once

#include <filesystem>
#include <vector>

#include "host/qzhost/Program.h"

namespace qz::qzhost {

// The sections: the drivers, and the serial ports under `dev` (ttyS ports
// that `sysClass` shows without hardware left out) with the stable names of
// dev/serial/by-id.
[[nodiscard]] std::vector<DoctorSection> LinuxDoctorSections(
    const std::filesystem::path& dev = "/dev",
    const std::filesystem::path& sysClass = "/sys/class/tty");

}  // namespace qz::qzhost
