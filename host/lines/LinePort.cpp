// The ports of the Linux build, chosen by the line's path.
#include "host/lines/LinePort.h"

#include "host/lines/NetPort.h"
#include "host/lines/TtyPort.h"

namespace qz::lines {

std::unique_ptr<LinePort> OpenLinePort(const std::string& path) {
  if (!IsNetLineName(path)) return std::make_unique<TtyPort>(path);
  std::string error;
  const std::optional<NetAddress> address = ParseNetAddress(path, error);
  if (!address) posix::Fail(path, error);
  if (address->scheme == NetScheme::ComPort) return std::make_unique<Rfc2217Port>(*address, path);
  return std::make_unique<TcpPort>(*address, path);
}

}  // namespace qz::lines
