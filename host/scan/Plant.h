// The plant description a scan writes for `qzhost serve`: a [[line]] at the
// setting at which the instruments answered, a [[line.device]] per
// instrument found, and the line's reply timeout and poll interval derived
// from the response times measured during the scan.
#pragma once

#include <string>
#include <vector>

#include "host/kinds/Kinds.h"
#include "host/scan/Scan.h"

namespace qz::scan {

// Further code-11 reads of each address found when the scan writes a plant:
// with the first one, the response times the timeout is derived from.
inline constexpr int kPlantTimingSamples = 5;

struct PlantLine {
  std::string port;  // as the scan was given it
  bool modem = false;
  std::string phone;                                  // with `modem`
  kinds::DeviceKind kind = kinds::DeviceKind::Qz34m;  // of the instruments looked for
};

// The 95th percentile of `samples` (nearest rank); 0 for none.
[[nodiscard]] double Percentile95(std::vector<double> samples);

// The line's reply timeout from the p95 of its response times: twice it
// plus 20 ms, rounded up to 10 ms, at least 50 ms.
[[nodiscard]] int PlantReplyTimeoutMs(double p95Ms);

// The devices' poll interval: every loop of the line asked once at the p95,
// every device once at the reply timeout (a device that stops answering
// costs one timeout per cycle), twice that for headroom, rounded up to
// 100 ms, at least 500 ms.
[[nodiscard]] int PlantIntervalMs(int loops, int devices, double p95Ms, int timeoutMs);

// The devices found at a setting: QZ46s one per address; QZ34M loops taken
// as instruments of up to six loops, each run of consecutive addresses cut
// into instruments from its lowest address on (nothing on the wire tells the
// loops of one instrument from single-loop instruments at neighbouring
// addresses: the file says so where it guesses).
struct PlantDevice {
  std::string name;
  std::int32_t address = 0;
  int loops = 1;
};
[[nodiscard]] std::vector<PlantDevice> GroupDevices(std::vector<std::int32_t> addresses,
                                                    kinds::DeviceKind kind);

// The whole file; `command` is the scan's command line, for the comment.
// Empty when nothing was found at any setting.
[[nodiscard]] std::string PlantText(const PlantLine& line, const ScanResult& result,
                                    const std::string& command);

// A line scanned and what answered on it.
struct ScannedLine {
  PlantLine line;
  ScanResult result;
};
// The whole file for several lines scanned in one go: a [[line]] for each
// on which something answered, named line1, line2, ... in order, and device
// names unique across the file (a name a line before took is given the
// line's name in front: "line2-qz34m-1"). Empty when nothing was found on
// any line.
[[nodiscard]] std::string PlantText(const std::vector<ScannedLine>& lines,
                                    const std::string& command);

}  // namespace qz::scan
