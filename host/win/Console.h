// The Windows console as the bench host writes to it. What goes to std::cout
// and std::cerr is UTF-8; on a console it is shown through WriteConsoleW as
// UTF-16, whatever the console's code page and however the text was cut
// into writes, so that Chinese channel names, the progress bar and the trace
// read right. Output to a file or a pipe stays the UTF-8 bytes.
#pragma once

#include <windows.h>

#include <array>
#include <memory>
#include <streambuf>

namespace qz::win {

// A stream buffer writing UTF-8 text to a console as UTF-16. A character
// cut by the buffer's end waits for its remaining bytes; invalid bytes show
// as U+FFFD.
class ConsoleBuf final : public std::streambuf {
 public:
  explicit ConsoleBuf(HANDLE console);
  ConsoleBuf(const ConsoleBuf&) = delete;
  ConsoleBuf& operator=(const ConsoleBuf&) = delete;
  ~ConsoleBuf() override;

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool writeComplete();

  HANDLE console_;
  std::array<char, 4096> buffer_{};
};

// Whether `handle` is a console; a console gets its escape sequences
// (colours, redrawing in place) switched on, and false is returned when it
// cannot take them.
[[nodiscard]] bool AnsiConsole(HANDLE handle);

// For as long as it lives, std::cout and std::cerr write through a
// ConsoleBuf where they are consoles.
class ConsoleStreams {
 public:
  ConsoleStreams();
  ConsoleStreams(const ConsoleStreams&) = delete;
  ConsoleStreams& operator=(const ConsoleStreams&) = delete;
  ~ConsoleStreams();

  // The streams' consoles, and whether they take escape sequences.
  [[nodiscard]] bool outAnsi() const { return outAnsi_; }
  [[nodiscard]] bool errAnsi() const { return errAnsi_; }

 private:
  std::unique_ptr<ConsoleBuf> out_;
  std::unique_ptr<ConsoleBuf> err_;
  std::streambuf* savedOut_ = nullptr;
  std::streambuf* savedErr_ = nullptr;
  bool outAnsi_ = false;
  bool errAnsi_ = false;
};

}  // namespace qz::win
