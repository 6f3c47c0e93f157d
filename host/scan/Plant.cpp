#include "host/scan/Plant.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "host/kinds/Kinds.h"

namespace qz::scan {

namespace {

// Rounds up to a multiple of `step`; an exact multiple stays as it is. With step 10, 44.6 becomes
// 50 and 50 stays 50.
int RoundUp(double value, int step) {
  return static_cast<int>(std::ceil(value / step)) * step;
}

// A TOML basic string: the JSON escaping of a string is valid TOML.
std::string Quoted(const std::string& text) {
  // dump() adds the surrounding quotes and escapes backslashes, which a Windows port name may
  // contain. It throws if the text is not valid UTF-8.
  return nlohmann::json(text).dump();
}

bool SameSetting(const lines::LineSettings& a, const lines::LineSettings& b) {
  return a.baud == b.baud && a.parity == b.parity && a.dataBits == b.dataBits &&
         a.stopBits == b.stopBits;
}

}  // namespace

double Percentile95(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // With 6 samples the rank is ceil(5.7) = 6, the slowest one; with 20 it is 19, the second
  // slowest. The clamp keeps the index inside the vector.
  const auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

int PlantReplyTimeoutMs(double p95Ms) {
  // A p95 of 31 ms gives 82, rounded up to 90; a p95 of 12 ms gives 44, rounded to 50. Without
  // samples the p95 is 0 and the floor of 50 applies.
  return std::max(50, RoundUp(2 * p95Ms + 20, 10));
}

int PlantIntervalMs(int loops, int devices, double p95Ms, int timeoutMs) {
  // Six loops of one device at a p95 of 31 ms and a timeout of 90 ms: 186 + 90 = 276, doubled to
  // 552, rounded up to 600.
  const double cycle = loops * p95Ms + static_cast<double>(devices) * timeoutMs;
  return std::max(500, RoundUp(2 * cycle, 100));
}

std::vector<PlantDevice> GroupDevices(std::vector<std::int32_t> addresses,
                                      kinds::DeviceKind scanned) {
  const kinds::Kind& kind = kinds::KindOf(scanned);
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  std::vector<PlantDevice> devices;
  for (std::size_t i = 0; i < addresses.size();) {
    PlantDevice d;
    d.address = addresses[i];
    std::size_t j = i + 1;
    if (kind.addressPerLoop) {
      while (j < addresses.size() && addresses[j] == addresses[j - 1] + 1 &&
             static_cast<int>(j - i) < kind.maxLoops) {
        ++j;
      }
    }
    d.loops = static_cast<int>(j - i);
    d.name = fmt::format("{}-{}", kind.plantName, d.address);
    devices.push_back(d);
    i = j;
  }
  return devices;
}

namespace {

// One [[line]] and its devices; the devices' names kept apart from those of
// the lines before it (`taken`) by the line's name before them.
std::string LineSection(const PlantLine& line, const ScanResult& result, const std::string& name,
                        std::set<std::string>& taken) {
  // The setting at which most answered; the others are mentioned.
  std::vector<lines::LineSettings> settings;
  std::map<std::size_t, std::size_t> count;
  for (const Found& f : result.found) {
    auto at = std::find_if(settings.begin(), settings.end(),
                           [&](const lines::LineSettings& s) { return SameSetting(s, f.setting); });
    if (at == settings.end()) at = settings.insert(settings.end(), f.setting);
    ++count[static_cast<std::size_t>(at - settings.begin())];
  }
  std::size_t best = 0;
  for (const auto& [index, n] : count) {
    if (n > count[best]) best = index;
  }
  const lines::LineSettings& setting = settings[best];

  std::vector<std::int32_t> addresses;
  std::vector<double> samples;
  for (const Found& f : result.found) {
    if (!SameSetting(f.setting, setting)) continue;
    addresses.push_back(f.address);
    samples.insert(samples.end(), f.samplesMs.begin(), f.samplesMs.end());
  }
  const std::vector<PlantDevice> devices = GroupDevices(addresses, line.kind);
  int loops = 0;
  for (const PlantDevice& d : devices) loops += d.loops;
  const double p95 = Percentile95(samples);
  const int timeoutMs = PlantReplyTimeoutMs(p95);
  const int intervalMs = PlantIntervalMs(loops, static_cast<int>(devices.size()), p95, timeoutMs);

  std::string out = fmt::format("\n[[line]]\nname = {}\n", Quoted(name));
  out += fmt::format("{} = {}\n", line.modem ? "modem" : "port", Quoted(line.port));
  out += fmt::format("baud = {}\nparity = \"{}\"\ndata_bits = {}\nstop_bits = {}\n", setting.baud,
                     setting.parity, setting.dataBits, setting.stopBits);
  out += fmt::format(
      "# Measured during the scan: {} answered requests (read of code 11, request sent to "
      "reply received, at {}), p95 {:.1f} ms.\n"
      "# Reply timeout: twice the p95 plus 20 ms (at least 50 ms). Interval: twice a cycle of "
      "the line\n"
      "# ({} loops at the p95, plus one reply timeout per device), at least 500 ms.\n",
      samples.size(), SettingName(setting), p95, loops);
  out += fmt::format("reply_timeout_ms = {}\ninterval_ms = {}\n", timeoutMs, intervalMs);
  for (std::size_t s = 0; s < settings.size(); ++s) {
    if (s == best) continue;
    out += fmt::format(
        "# Also answered at {}: {} address(es), not written (one setting per "
        "line).\n",
        SettingName(settings[s]), count[s]);
  }
  for (const Collision& c : result.collisions) {
    out += fmt::format(
        "# Address {} at {}: replies garbled in {} of {} requests while others "
        "answer cleanly: probably two instruments set to {}; not written.\n",
        c.address, SettingName(c.setting), c.garbled, c.asked, c.address);
  }
  const kinds::Kind& kind = kinds::KindOf(line.kind);
  for (const PlantDevice& d : devices) {
    out += "\n[[line.device]]\n";
    std::string deviceName = d.name;
    if (!taken.insert(deviceName).second) {
      deviceName = name + "-" + d.name;
      taken.insert(deviceName);
    }
    out += fmt::format("name = {}\nkind = \"{}\"\naddress = {}\n", Quoted(deviceName),
                       kind.plantName, d.address);
    if (kind.addressPerLoop) {
      out += fmt::format("loops = {}\n", d.loops);
      if (d.loops > 1) {
        out += fmt::format(
            "# Addresses {} to {} answered: taken as the loops of one {}. If they are\n"
            "# several instruments, give each its own [[line.device]] with its first address "
            "and loops.\n",
            d.address, d.address + d.loops - 1, kind.label);
      }
    }
    if (line.modem) out += fmt::format("phone = {}\n", Quoted(line.phone));
  }
  return out;
}

}  // namespace

std::string PlantText(const std::vector<ScannedLine>& lines, const std::string& command) {
  const bool any = std::any_of(lines.begin(), lines.end(),
                               [](const ScannedLine& l) { return !l.result.found.empty(); });
  if (!any) return {};
  std::string out;
  out += "# Written by: " + command + "\n";
  out += "# Check it with `qzhost serve --config FILE --check --probe` before serving.\n";
  out += "# Change the device names as you like (each is a topic level); set the broker.\n\n";
  out += "[broker]\nhost = \"127.0.0.1\"\ntopic_prefix = \"plant\"\n";
  std::set<std::string> taken;
  std::size_t written = 0;
  for (const ScannedLine& l : lines) {
    if (l.result.found.empty()) continue;
    out += LineSection(l.line, l.result, fmt::format("line{}", ++written), taken);
  }
  return out;
}

std::string PlantText(const PlantLine& line, const ScanResult& result, const std::string& command) {
  return PlantText(std::vector<ScannedLine>{{line, result}}, command);
}

}  // namespace qz::scan
