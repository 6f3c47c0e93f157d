/*
 * Converts between UTF-8 strings and the platform's counted wide strings; a null BSTR reads as
 * zero characters.
 */
#include "frame/com/Text.h"

namespace qz::com {

std::string Utf8(BSTR text) {
  return Utf8(text, text == nullptr ? 0 : SysStringLen(text));
}

BSTR MakeBstr(std::string_view utf8) {
  const std::wstring w = Wide(utf8);
  return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

std::wstring GuidText(const Guid& g) {
  return Wide(g.toString());
}

}  // namespace qz::com
