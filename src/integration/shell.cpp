// PowerShell runs, access restriction and the running-client check. On Windows these drive
// powershell.exe and icacls.exe; elsewhere the same rules apply to permission bits and the
// process table, with the same messages.
#include "integration/shell.h"

#include <array>
#include <chrono>
#include <string_view>

#include "base/path.h"
#include "base/text.h"
#include "os/os.h"
#include "os/windows_long_path.h"

namespace zarmo {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// Constrained Language Mode (AppLocker, WDAC) refuses to set the output encoding; with errors set
// to stop, that refusal would fail every script, so it alone is allowed to fail.
constexpr std::string_view kScriptPrefix =
    "$ErrorActionPreference='Stop'; "
    "try { [Console]::OutputEncoding=[Text.UTF8Encoding]::new() } catch {}; ";

constexpr std::string_view kClientScript =
    "$p=Get-Process -ErrorAction SilentlyContinue | Where-Object { $_.ProcessName -match "
    "'^(ChatGPT|Codex|cc-switch|CC Switch)$' }; if ($p) { 'running' }";

constexpr std::string_view kUnknownUser = "无法确定当前用户，已停止保存密钥";
constexpr std::string_view kRestrictFailed = "无法限制配置文件的访问权限，已停止写入";
constexpr std::string_view kClientsUnknown = "无法确认客户端状态，已停止写入配置";
constexpr std::string_view kClientsRunning =
    "请先保存当前任务，完全退出 ChatGPT、Codex 和 CC Switch，再取消勾选安装项重试配置";

// Mirrors the PowerShell match above: the whole process name, without ".exe", in any letter case.
bool isClientName(std::string_view name) {
  if (name.size() >= 4 && equalFoldASCII(name.substr(name.size() - 4), ".exe")) {
    name.remove_suffix(4);
  }
  constexpr std::array<std::string_view, 4> kClients = {"ChatGPT", "Codex", "cc-switch",
                                                        "CC Switch"};
  for (std::string_view client : kClients) {
    if (equalFoldASCII(name, client)) return true;
  }
  return false;
}

Status clientsRunningWindows() {
  PowerShellResult run = powershell(std::string(kClientScript));
  if (!run.status) return fail(std::string(kClientsUnknown));
  if (run.output == "running") return fail(std::string(kClientsRunning));
  return {};
}

Status clientsRunningProcessTable() {
  auto names = os::runningProcessNames();
  if (!names) return fail(std::string(kClientsUnknown));
  for (const std::string& name : *names) {
    if (isClientName(name)) return fail(std::string(kClientsRunning));
  }
  return {};
}

}  // namespace

PowerShellResult powershell(const std::string& script) {
  os::ProgramRun run;
  run.program = "powershell.exe";
  run.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(kScriptPrefix) + script};
  run.deadline = steady_clock::now() + seconds(25);
  run.captureOutput = true;
  os::ProgramResult result = os::runProgram(run);
  return {trimSpace(toValidUTF8(result.output)), std::move(result.status)};
}

Status protectPath(const std::filesystem::path& path, bool isFolder) {
  if (!os::usesWindowsShell()) {
    if (!os::setOwnerOnlyPermissions(path, isFolder)) return fail(std::string(kRestrictFailed));
    return {};
  }
  auto sid = os::currentUserSID();
  if (!sid || sid->empty()) return fail(std::string(kUnknownUser));
  const std::string rights = isFolder ? ":(OI)(CI)F" : ":F";
  os::ProgramRun run;
  run.program = "icacls.exe";
  // icacls.exe, like the file functions, takes a path past the classic limit only in its long form.
  run.args = {os::longPathForm(pathToUTF8(path)), "/inheritance:r", "/grant:r",
              "*" + *sid + rights, "*S-1-5-18" + rights};
  run.deadline = steady_clock::now() + seconds(15);
  if (!os::runProgram(run).status) return fail(std::string(kRestrictFailed));
  return {};
}

Status ensureClientsClosed() {
  return os::usesWindowsShell() ? clientsRunningWindows() : clientsRunningProcessTable();
}

}  // namespace zarmo
