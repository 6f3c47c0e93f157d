// Text and identifiers across the component boundary: UTF-8 inside, UTF-16
// (and BSTR) for the platform; the portable Guid as the platform's GUID.
// Windows only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <oaidl.h>
#include <ole2.h>
#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "frame/Guid.h"

namespace qz::com {

std::wstring Wide(std::string_view utf8);
std::string Utf8(const wchar_t* text, std::size_t length);
std::string Utf8(BSTR text);
BSTR MakeBstr(std::string_view utf8);

// The registry form with braces, upper-case digits.
std::wstring GuidText(const Guid& g);

inline GUID ToGuid(const Guid& g) {
  GUID out{};
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  for (std::size_t i = 0; i < 8; ++i) out.Data4[i] = g.data4[i];
  return out;
}

}  // namespace qz::com
