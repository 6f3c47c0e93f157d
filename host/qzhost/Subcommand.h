// The form every subcommand of qzhost takes: a class whose constructor
// declares the subcommand with its options on the command line, run once the
// command line has named it.
#pragma once

#include <atomic>
#include <iosfwd>

namespace qz::qzhost {

// Where a subcommand writes, and what it needs to know of it.
struct Console {
  std::ostream& out;
  std::ostream& err;
  // Whether standard output, and standard error, take escape sequences:
  // colour, a table or a progress bar redrawn in place.
  bool outTerminal = false;
  bool errTerminal = false;
  // Set by an interrupt: the subcommand ends soon with what it has done.
  const std::atomic<bool>& stop;
};

class Subcommand {
 public:
  Subcommand() = default;
  Subcommand(const Subcommand&) = delete;
  Subcommand& operator=(const Subcommand&) = delete;
  Subcommand(Subcommand&&) = delete;
  Subcommand& operator=(Subcommand&&) = delete;
  virtual ~Subcommand() = default;

  // Whether the command line named this subcommand.
  [[nodiscard]] virtual bool parsed() const = 0;
  // Runs it as its options say; returns the program's exit code.
  virtual int run(const Console& console) = 0;
};

}  // namespace qz::qzhost
