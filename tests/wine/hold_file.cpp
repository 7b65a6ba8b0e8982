// Holds a file open without delete sharing, as an antivirus scanner, an indexer or an editor does
// for a moment, while a write in the same folder replaces it (tests/wine/config_wine_test.cpp).
//
//   hold_file.exe FILE MILLISECONDS
//
// Prints "ready", waits until a ".zarmo-write-*" file shows up beside FILE (the new content on its
// way), opens FILE with read sharing only, prints "held" when that temporary file was still there
// after the open (so the replace had not happened yet), keeps FILE open for MILLISECONDS, closes
// it and prints "released". Exits 1 when nothing shows up within a minute or FILE cannot be opened.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

bool temporaryFileBeside(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\.zarmo-write-*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

void say(const char* word) {
  std::printf("%s\n", word);
  std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::wstring file = argv[1];
  const std::wstring folder = file.substr(0, file.find_last_of(L"\\/"));
  const DWORD hold = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
  say("ready");
  const ULONGLONG giveUp = GetTickCount64() + 60000;
  while (!temporaryFileBeside(folder)) {
    if (GetTickCount64() > giveUp) return 1;
    Sleep(1);
  }
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return 1;
  say(temporaryFileBeside(folder) ? "held" : "late");
  Sleep(hold);
  CloseHandle(handle);
  say("released");
  return 0;
}
