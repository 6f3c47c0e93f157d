#include "host/win/WinText.h"

#include <cstdio>

namespace qz::win {

std::string ErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  // A system error is known by its number, a result (an HRESULT, whose top
  // bit is set) by its hexadecimal form: "0x80040154", as its documentation
  // and every search for it write it.
  char number[16];
  if (code >= 0x80000000U) {
    std::snprintf(number, sizeof number, "0x%08lX", static_cast<unsigned long>(code));
  } else {
    std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(code));
  }
  if (text.empty()) return std::string("error ") + number;
  return Utf8Of(text) + " (" + number + ")";
}

}  // namespace qz::win
