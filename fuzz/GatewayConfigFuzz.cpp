// The gateway's plant description on any text. Input: the file's bytes.
//
// Reading never raises; a file is either accepted or refused with at least
// one fault, each naming the file and a position; an accepted plant has
// device names that are unique, safe topic levels, offline probe pauses
// whose longest is no shorter than the first, a store that is either the
// memory queue or a file with its bounds in range, and its plan prints.
#include <set>
#include <string>

#include "host/gateway/config/Config.h"

using namespace qz::gateway;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ConfigResult r = ParseConfig(text, "fuzz.toml");
  if (r.config.has_value() == !r.errors.empty()) __builtin_trap();
  for (const std::string& e : r.errors) {
    if (e.rfind("fuzz.toml:", 0) != 0) __builtin_trap();
  }
  if (!r.config) return 0;
  std::set<std::string> names;
  for (const LineSpec& line : r.config->lines) {
    if (line.devices.empty()) __builtin_trap();
    for (const DeviceSpec& d : line.devices) {
      if (!SafeTopicLevel(d.name) || d.name == "gateway" || !names.insert(d.name).second) {
        __builtin_trap();
      }
      if (d.config.address < 0 || d.config.address > 255) __builtin_trap();
      if (d.offlineProbeS < 1 || d.offlineProbeMaxS < d.offlineProbeS) __builtin_trap();
    }
  }
  const StoreSpec& store = r.config->store;
  if (store.memory && !store.path.empty()) __builtin_trap();
  if (store.limitMb < 1 || store.commitMs < 5 || store.historicalPercent < 1 ||
      store.historicalPercent > 99) {
    __builtin_trap();
  }
  (void)PlanText(*r.config);
  return 0;
}
