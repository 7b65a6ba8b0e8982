/*
 * Turns error codes into UTF-8 text. The Win32 codes all go through systemErrorText, which asks
 * Windows for the message and falls back to the bare number.
 */
#include "os/windows/system_error.h"

#include <windows.h>

#include "os/os.h"
#include "os/windows/wide.h"

namespace zarmo::os {

std::string systemErrorText(unsigned long code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = length ? fromWide(std::wstring_view(buffer, length)) : "";
  if (buffer) LocalFree(buffer);
  // A message of nothing but blanks and line breaks ends up empty here and so takes the numbered
  // fallback.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

// Call this straight after the failure: another Win32 call in between may replace the code.
std::string lastErrorText() { return systemErrorText(GetLastError()); }

std::string errorText(const std::error_code& error) {
  if (error.category() == std::system_category()) {
    return systemErrorText(static_cast<unsigned long>(error.value()));
  }
  return error.message();
}

}  // namespace zarmo::os
