// Text at the edge of the Windows bench host: UTF-8 inside, UTF-16 at the
// platform's functions, and the platform's own words for its error codes.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "frame/com/Convert.h"

namespace qz::win {

[[nodiscard]] inline std::wstring WideOf(std::string_view utf8) {
  return com::Wide(utf8);
}
[[nodiscard]] inline std::string Utf8Of(std::wstring_view wide) {
  return com::Utf8(wide);
}
// The system's message for an error code (FormatMessageW), without the
// trailing line break; "error <code>" when the system has none.
[[nodiscard]] std::string ErrorText(DWORD code);

}  // namespace qz::win
