// Text and identifiers across the component boundary: UTF-8 inside, UTF-16
// (and BSTR) for the platform (frame/com/Convert.h); the portable Guid as the
// platform's GUID. Windows only.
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
#include "frame/com/Convert.h"

namespace qz::com {

std::string Utf8(BSTR text);
BSTR MakeBstr(std::string_view utf8);

// The registry form with braces, upper-case digits.
std::wstring GuidText(const Guid& g);

}  // namespace qz::com
