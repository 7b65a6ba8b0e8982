/*
 * Converts text between UTF-8 and UTF-16 by calling the Win32 converter twice, first to measure,
 * then to fill.
 */
#include "os/windows/wide.h"

#include <windows.h>

namespace zarmo::os {

std::wstring toWide(std::string_view utf8) {
  // The converter rejects a zero length, so empty text returns here.
  if (utf8.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string fromWide(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                 0, nullptr, nullptr);
  // The explicit input length keeps a terminator out of size: "é" gives 2.
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

}  // namespace zarmo::os
