// The one comparison of the running plant and its file read anew (a
// reload): every part of the gateway reads what changed from it, so that
// the lines, the JSON topics, Sparkplug B, Home Assistant discovery and the
// window follow the reloaded plant alike.
#pragma once

#include <string>
#include <vector>

#include "host/gateway/config/Config.h"

namespace qz::gateway {

struct PlantChange {
  // Per running line: the index of the next line it runs on as, unchanged
  // (its port, settings and devices, in order, with all their settings);
  // -1: it ends (changed or removed).
  std::vector<int> runsOnAs;
  // Per next line: whether it starts (no running line is the same).
  std::vector<bool> starts;
  // Devices by name: new in the file, gone from it (a renamed device is
  // gone under its old name and new under its new one), and in both with
  // settings that differ.
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<std::string> changed;
  // Settings changed in the file that take effect only at the next start,
  // as the file names them ("[broker] host", "[http] listen", ...).
  std::vector<std::string> atNextStart;
  // The window's bearer token is read again from [http] token_file.
  bool readToken = false;

  [[nodiscard]] bool devicesChanged() const {
    return !added.empty() || !removed.empty() || !changed.empty();
  }
};

// What changes from `running` to `next`.
[[nodiscard]] PlantChange ComparePlants(const GatewayConfig& running, const GatewayConfig& next);

// Whether a device runs exactly as before under `b`.
[[nodiscard]] bool SameDevice(const DeviceSpec& a, const DeviceSpec& b);
// Whether a line runs exactly as before under `b`: its port, settings and
// devices, in order, with all their settings.
[[nodiscard]] bool SameLine(const LineSpec& a, const LineSpec& b);

}  // namespace qz::gateway
