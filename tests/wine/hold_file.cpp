// Holds a file open without delete sharing, as an antivirus scanner, an indexer or an editor does
// for a moment, while a write in the same folder replaces it (tests/wine/config_wine_test.cpp).
//
//   hold_file.exe FILE MILLISECONDS SIGN
//
// Reads FILE, prints "ready", waits until the folder SIGN exists (the write has begun: its backup
// root), opens FILE with read sharing only, prints "held" when the opened file still holds the
// bytes read at the start (so the replace had not happened yet; "late" otherwise), keeps FILE open
// for MILLISECONDS, closes it and prints "released". Exits 1 when SIGN does not show up within a
// minute or FILE cannot be opened or read.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>

namespace {

void say(const char* word) {
  std::printf("%s\n", word);
  std::fflush(stdout);
}

// The whole content of an open file, read from its start.
std::optional<std::string> contentOf(HANDLE handle) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) return std::nullopt;
    if (got == 0) return bytes;
    bytes.append(buffer, got);
  }
}

HANDLE openShared(const std::wstring& file) {
  return CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  const std::wstring file = argv[1];
  const DWORD hold = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
  const std::wstring sign = argv[3];
  HANDLE before = openShared(file);
  if (before == INVALID_HANDLE_VALUE) return 1;
  std::optional<std::string> original = contentOf(before);
  CloseHandle(before);
  if (!original) return 1;
  say("ready");
  const ULONGLONG giveUp = GetTickCount64() + 60000;
  while (GetFileAttributesW(sign.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (GetTickCount64() > giveUp) return 1;
    Sleep(1);
  }
  HANDLE handle = openShared(file);
  if (handle == INVALID_HANDLE_VALUE) return 1;
  say(contentOf(handle) == original ? "held" : "late");
  Sleep(hold);
  CloseHandle(handle);
  say("released");
  return 0;
}
