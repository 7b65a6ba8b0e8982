// Windows implementation of the simple system queries of os.h.
#include <windows.h>
#include <bcrypt.h>
#include <shlobj.h>

#include <vector>

#include "os/os.h"
#include "os/powershell.h"
#include "os/windows/execution_state.h"
#include "os/windows/system_error.h"
#include "os/windows/wide.h"

namespace zarmo::os {

std::string_view platformName() { return "windows"; }

std::string systemVersion() {
  // GetVersionEx answers 6.2 to a program without a manifest naming each release; RtlGetVersion
  // tells the real version (documented for drivers, exported by ntdll for every process).
  using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto rtlGetVersion = ntdll ? reinterpret_cast<RtlGetVersionFunction>(
                                   reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                             : nullptr;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (rtlGetVersion == nullptr || rtlGetVersion(&info) != 0) return "Windows";
  return "Windows " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
         std::to_string(info.dwBuildNumber);
}

// Windows bounds handles per process far beyond what this program opens: nothing to raise.
void raiseOpenFileLimit() {}

std::optional<std::size_t> openFileLimit() { return std::nullopt; }

std::optional<Status> startStoreApp(const std::string& launchScript, const Context& context) {
  return powershell(launchScript, context).status;
}

std::optional<PowerShellResult> windowsPowerShell(const std::string& script,
                                                  const Context& context) {
  return powershell(script, context);
}

Result<std::string> randomBytes(std::size_t count) {
  std::string out(count, '\0');
  NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                    static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status)) return fail("crypto/rand: BCryptGenRandom failed");
  return out;
}

Result<std::filesystem::path> executablePath() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return fail(systemErrorText(GetLastError()));
    if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> environmentVariable(std::string_view name) {
  std::wstring wideName = toWide(name);
  DWORD size = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  DWORD length = GetEnvironmentVariableW(wideName.c_str(), value.data(), size);
  value.resize(length);
  return fromWide(value);
}

Result<std::filesystem::path> homeFolder() {
  auto profile = environmentVariable("USERPROFILE");
  if (!profile || profile->empty()) return fail("%userprofile% is not defined");
  return std::filesystem::path(toWide(*profile));
}

Result<std::filesystem::path> cacheFolder() {
  auto local = environmentVariable("LocalAppData");
  if (!local || local->empty()) return fail("%LocalAppData% is not defined");
  return std::filesystem::path(toWide(*local));
}

bool isAbsolutePath(std::string_view path) {
  auto isSeparator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) return true;
  return path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':' && isSeparator(path[2]);
}

void showMessage(const std::string& text) {
  // A text holding a NUL cannot become a UTF-16 string for the box: no text pointer is passed.
  bool convertible = text.find('\0') == std::string::npos;
  std::wstring wideText = convertible ? toWide(text) : std::wstring();
  MessageBoxW(nullptr, convertible ? wideText.c_str() : nullptr, L"Pellumo · Codex 安装助手",
              0x40);
}

// openSecretURL hands the URL over directly here, so no page watch ever asks for a notice.
void showNotice(const std::string&, const std::string&, const Context&) {}

// Windows ties an execution state to the thread that set it, so each hold owns one thread that
// sets the state, waits for the release and resets it itself.
std::unique_ptr<ThreadHold> holdExecutionState(std::function<void(std::uint32_t)> setState) {
  constexpr std::uint32_t kHold = ES_CONTINUOUS | ES_SYSTEM_REQUIRED;
  constexpr std::uint32_t kRelease = ES_CONTINUOUS;
  return std::make_unique<ThreadHold>([setState] { setState(kHold); },
                                      [setState] { setState(kRelease); });
}

KeepAwake::KeepAwake()
    : hold_(holdExecutionState(
          [](std::uint32_t flags) { SetThreadExecutionState(static_cast<EXECUTION_STATE>(flags)); })) {}

}  // namespace zarmo::os
