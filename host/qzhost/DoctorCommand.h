// `qzhost doctor`: what an integrator checks first on a commissioning
// laptop, in one command. What the machine has (on Windows the components'
// registrations for both bitnesses, with their DLLs and versions, and the
// installed packages; the serial ports present) and, given a line, one
// question to one address at the settings given, answered in plain words.
#pragma once

#include <cstdint>
#include <string>

#include "host/lines/Settings.h"
#include "host/qzhost/Program.h"
#include "host/qzhost/Subcommand.h"
#include "host/scan/Scan.h"

namespace CLI {
class App;
}

namespace qz::qzhost {

// Exit codes: all well; something found that keeps the drivers or the line
// from working; a usage error.
inline constexpr int kDoctorWell = 0;
inline constexpr int kDoctorProblem = 1;

// What one question to an address came to, in words: the answer, or why
// none came and what to check. `lineOptions` are the line's options for a
// scan ("--port COM3", "--modem COM4 --phone 123"), `notes` what the line
// met on the way, `timeoutMs` how long the reply was waited for.
[[nodiscard]] std::string AnswerText(const scan::ScanResult& result, std::int32_t address,
                                     const std::string& lineOptions,
                                     const std::string& inputSpecParam,
                                     const std::string& addressParam, const std::string& notes,
                                     int timeoutMs);

class DoctorCommand final : public Subcommand {
 public:
  DoctorCommand(CLI::App& app, Platform& platform);
  [[nodiscard]] bool parsed() const override;
  int run(const Console& console) override;

 private:
  CLI::App* command_ = nullptr;
  Platform& platform_;
  std::string device_;
  std::string port_;
  std::string modem_;
  std::string phone_;
  std::int32_t address_ = 1;
  int baud_ = 9600;
  std::string parity_ = "N";
  int dataBits_ = 8;
  int stopBits_ = 1;
};

}  // namespace qz::qzhost
