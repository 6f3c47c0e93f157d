// A line's framing and speed, and what no line can take of them.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qz::lines {

struct LineSettings {
  int baud = 9600;
  char parity = 'N';  // 'N', 'E' or 'O'
  int dataBits = 8;   // 5 to 8
  int stopBits = 1;   // 1 or 2

  bool operator==(const LineSettings&) const = default;
};

// What no line can take of the framing in `settings` (parity, data bits,
// stop bits), in words; empty when every line type can apply it. The speed
// each line judges itself: a port knows which rates it has.
[[nodiscard]] std::string FramingProblem(const LineSettings& settings);

// The line speeds a port can be set to, one list for the command line and
// the plant file alike.
inline constexpr std::array<int, 15> kLineSpeeds{300,    600,    1200,   2400,   4800,
                                                 9600,   19200,  38400,  57600,  115200,
                                                 230400, 460800, 500000, 921600, 1000000};
// Why `baud` is no line speed ("not a line speed: 9601 (one of 300,...)"),
// or empty.
[[nodiscard]] std::string LineSpeedProblem(std::string_view baud);

}  // namespace qz::lines
