// UTF-8 text and the portable Guid as the platform takes them: UTF-16 text
// and its GUID. The one conversion of each for the component DLLs, the type
// library generator and the Windows bench host. Windows only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "frame/Guid.h"

namespace qz::com {

// UTF-16 of UTF-8 text; an ill-formed sequence reads as U+FFFD.
[[nodiscard]] std::wstring Wide(std::string_view utf8);
// UTF-16 of UTF-8 text, or nothing when the text is not well-formed UTF-8.
[[nodiscard]] std::optional<std::wstring> WideIfValid(std::string_view utf8);
// UTF-8 of UTF-16 text; an unpaired surrogate reads as U+FFFD.
[[nodiscard]] std::string Utf8(std::wstring_view wide);
[[nodiscard]] std::string Utf8(const wchar_t* text, std::size_t length);

inline GUID ToGuid(const Guid& g) {
  GUID out{};
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  for (std::size_t i = 0; i < 8; ++i) out.Data4[i] = g.data4[i];
  return out;
}

}  // namespace qz::com
