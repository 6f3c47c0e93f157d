/*
 * Converts text between UTF-8 and UTF-16 with the platform's functions, called twice: once without
 * a buffer to learn the length, then again to fill a string of exactly that size. Empty input or a
 * failed conversion gives an empty string.
 */
#include "frame/com/Convert.h"

namespace qz::com {

namespace {

// The platform's conversion with its flags; empty when it fails.
std::wstring WideWith(std::string_view utf8, DWORD flags) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, out.data(), n);
  return out;
}

}  // namespace

std::wstring Wide(std::string_view utf8) {
  return WideWith(utf8, 0);
}

std::optional<std::wstring> WideIfValid(std::string_view utf8) {
  std::wstring out = WideWith(utf8, MB_ERR_INVALID_CHARS);
  // WideWith returns an empty string both for empty input and for a refused sequence, so only an
  // empty result from non-empty input means ill-formed text.
  if (out.empty() && !utf8.empty()) return std::nullopt;
  return out;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string Utf8(const wchar_t* text, std::size_t length) {
  if (text == nullptr) return {};
  return Utf8(std::wstring_view(text, length));
}

}  // namespace qz::com
