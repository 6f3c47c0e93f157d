// `qzhost scan`: the scan's command line, its line opening and its output
// (a progress bar on a terminal, plain lines when piped, or JSON Lines).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "host/kinds/Kinds.h"
#include "host/qzhost/Options.h"
#include "host/qzhost/Subcommand.h"
#include "host/scan/Scan.h"

namespace CLI {
class App;
}

namespace qz::scan {

enum class ScanFormat : std::uint8_t { Text, Jsonl };

// Why `path` cannot take the plant description of --emit-config, or empty:
// only a regular file is written (or replaced, with `force`), never a
// device, a folder or a symbolic link's target, and the folder must take a
// new file. Asked before the scan and again before writing.
[[nodiscard]] std::string EmitTargetProblem(const std::string& path, bool force);

// Exit codes of the command.
inline constexpr int kExitFound = 0;
inline constexpr int kExitNothingFound = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

// Shows the scan as it runs and what it found at the end.
class ScanReport final : public Observer {
 public:
  // `terminal`: a progress bar redrawn in place (text format only).
  ScanReport(ScanFormat format, std::ostream& out, bool terminal, const kinds::Kind& kind);

  void settingStarted(const lines::LineSettings& setting, int timeoutMs) override;
  void progress(const Progress& where) override;
  void found(const Found& find) override;
  void note(const lines::LineSettings& setting, const std::string& text) override;
  void collision(const Collision& c) override;
  // The summary: every find, or "nothing found"; and whether it was interrupted.
  void finish(const ScanPlan& plan, const ScanResult& result);
  // Before each line of a scan of several: which line follows.
  void line(const std::string& path);

 private:
  void clearBar();

  ScanFormat format_;
  std::ostream& out_;
  bool terminal_;
  const kinds::Kind& kind_;  // of the instruments looked for
  bool barShown_ = false;
  std::string setting_;  // the one being scanned
};

// How a scan (or one question of `qzhost doctor`) opens the line `path` at
// each setting: a serial parent, or a modem parent that calls `plan.phone`.
// What a line cannot take of a setting is noted to `observer`, which must
// outlive the opener.
[[nodiscard]] LineOpener OpenerOf(const std::string& path, const ScanPlan& plan,
                                  Observer& observer);

// The subcommand and its options, registered on `app`.
class ScanCommand final : public qzhost::Subcommand {
 public:
  explicit ScanCommand(CLI::App& app);

  [[nodiscard]] bool parsed() const override;
  // Runs the scan as the options say; returns the exit code. Usage errors
  // found after parsing (lists, telephone number) are reported on the
  // console's standard error; a progress bar is drawn where its standard
  // output is a terminal.
  int run(const qzhost::Console& console) override;

 private:
  CLI::App* app_ = nullptr;
  std::string device_ = qzhost::DefaultKindName();
  std::vector<std::string> ports_;  // scanned one after the other
  std::string modem_;
  std::string phone_;
  std::string bauds_ = "9600";
  std::string parities_ = "N";
  std::string addresses_ = "1-32";
  int dataBits_ = 8;
  int stopBits_ = 1;
  int turnaroundMs_ = -1;  // -1: the default of the line kind
  std::string format_ = "text";
  std::string emitConfig_;  // write a plant description here
  bool force_ = false;      // over an existing file
};

}  // namespace qz::scan
