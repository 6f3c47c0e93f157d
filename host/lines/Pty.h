// Pseudo-terminals, for simulators and tests.
#pragma once

#include <memory>
#include <string>

#include "host/lines/SerialLine.h"

namespace qz::lines {

// A new pseudo-terminal: its master end as a raw line, and the path of the
// slave end that another program opens as its serial port.
struct Pty {
  std::unique_ptr<SerialLine> master;
  std::string slavePath;
};
Pty OpenPty(const LineSettings& settings = {});

}  // namespace qz::lines
