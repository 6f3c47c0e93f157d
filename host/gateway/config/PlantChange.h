// The one comparison of the running plant and its file read anew (a
// reload): every part of the gateway reads what changed from it, so that
// the lines, the JSON topics, Sparkplug B, Home Assistant discovery and the
// window follow the reloaded plant alike.
#pragma once

#include <optional>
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
  // The token read (set by the reload before any part is told).
  std::optional<std::string> token;

  [[nodiscard]] bool devicesChanged() const {
    return !added.empty() || !removed.empty() || !changed.empty();
  }
};

// A part that follows the plant as a reload changes it (each format, the
// window): told once per reload, after the lines that end have stopped and
// before the new ones start, so it knows every device before it records.
class FollowsReload {
 public:
  FollowsReload() = default;
  FollowsReload(const FollowsReload&) = delete;
  FollowsReload& operator=(const FollowsReload&) = delete;
  virtual ~FollowsReload() = default;
  virtual void reload(const GatewayConfig& next, const PlantChange& change) = 0;
};

// What changes from `running` to `next`.
[[nodiscard]] PlantChange ComparePlants(const GatewayConfig& running, const GatewayConfig& next);

}  // namespace qz::gateway
