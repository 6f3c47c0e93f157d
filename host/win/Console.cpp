#include "host/win/Console.h"

#include <iostream>
#include <string>
#include <string_view>

#include "frame/com/Convert.h"

namespace qz::win {

namespace {

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// The bytes of `text` up to its last complete UTF-8 character: a lead byte
// whose continuation bytes are not all there yet is left for later.
std::size_t CompleteLength(const char* text, std::size_t n) {
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(text[n - back]);
    if ((b & 0xC0U) == 0x80U) continue;  // a continuation byte
    const std::size_t length = b >= 0xF0U ? 4 : b >= 0xE0U ? 3 : b >= 0xC0U ? 2 : 1;
    return length > back ? n - back : n;
  }
  return n;
}

}  // namespace

ConsoleBuf::ConsoleBuf(HANDLE console) : console_(console) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

ConsoleBuf::~ConsoleBuf() {
  (void)writeComplete();
  // An incomplete character at the very end is shown as what it is.
  const auto left = static_cast<std::size_t>(pptr() - pbase());
  if (left > 0) {
    const std::wstring replacement(left, L'\xFFFD');
    DWORD written = 0;
    (void)WriteConsoleW(console_, replacement.data(), static_cast<DWORD>(replacement.size()),
                        &written, nullptr);
  }
}

bool ConsoleBuf::writeComplete() {
  const auto n = static_cast<std::size_t>(pptr() - pbase());
  const std::size_t complete = CompleteLength(pbase(), n);
  bool ok = true;
  if (complete > 0) {
    const std::wstring text = com::Wide(std::string_view(pbase(), complete));
    for (std::size_t done = 0; done < text.size();) {
      DWORD written = 0;
      if (WriteConsoleW(console_, text.data() + done, static_cast<DWORD>(text.size() - done),
                        &written, nullptr) == 0 ||
          written == 0) {
        ok = false;  // the console went away: the text is dropped, not kept forever
        break;
      }
      done += written;
    }
  }
  // What is left (at most three bytes of one character) moves to the front.
  std::size_t k = 0;
  for (std::size_t i = complete; i < n; ++i) buffer_[k++] = buffer_[i];
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  pbump(static_cast<int>(k));
  return ok;
}

ConsoleBuf::int_type ConsoleBuf::overflow(int_type c) {
  const bool ok = writeComplete();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return ok ? traits_type::not_eof(c) : traits_type::eof();
}

int ConsoleBuf::sync() {
  return writeComplete() ? 0 : -1;
}

bool AnsiConsole(HANDLE handle) {
  if (!IsConsole(handle)) return false;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode) == 0) return false;
  constexpr DWORD kVirtualTerminal = 0x0004;  // ENABLE_VIRTUAL_TERMINAL_PROCESSING
  return (mode & kVirtualTerminal) != 0 || SetConsoleMode(handle, mode | kVirtualTerminal) != 0;
}

ConsoleStreams::ConsoleStreams() {
  // Also for what reaches the console past these streams.
  SetConsoleOutputCP(CP_UTF8);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (IsConsole(out)) {
    std::cout.flush();
    out_ = std::make_unique<ConsoleBuf>(out);
    savedOut_ = std::cout.rdbuf(out_.get());
    outAnsi_ = AnsiConsole(out);
  }
  if (IsConsole(err)) {
    std::cerr.flush();
    err_ = std::make_unique<ConsoleBuf>(err);
    savedErr_ = std::cerr.rdbuf(err_.get());
    errAnsi_ = AnsiConsole(err);
  }
}

ConsoleStreams::~ConsoleStreams() {
  if (out_) {
    std::cout.flush();
    std::cout.rdbuf(savedOut_);
  }
  if (err_) {
    std::cerr.flush();
    std::cerr.rdbuf(savedErr_);
  }
}

}  // namespace qz::win
