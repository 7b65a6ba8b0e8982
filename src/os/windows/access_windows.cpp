// Windows access restriction and client detection: icacls.exe with the user's security
// identifier, and PowerShell's process list.
#include <chrono>
#include <string_view>

#include "base/path.h"
#include "base/text.h"
#include "os/os.h"
#include "os/powershell.h"
#include "os/windows/security.h"
#include "os/windows_long_path.h"

namespace zarmo::os {
namespace {

// Get-Process lists every session's processes; only those of the session this program (and so
// its PowerShell) runs in belong to this user's desktop and can hold this user's files.
constexpr std::string_view kClientScript =
    "$s=(Get-Process -Id $PID).SessionId; "
    "$p=Get-Process -ErrorAction SilentlyContinue | Where-Object { $_.SessionId -eq $s -and "
    "$_.ProcessName -match '^(ChatGPT|Codex|cc-switch|CC Switch)$' }; if ($p) { 'running'; $p.ProcessName }";

}  // namespace

std::expected<void, RestrictError> restrictToCurrentUser(const std::filesystem::path& path,
                                                         bool isFolder) {
  auto sid = currentUserSID();
  if (!sid) return std::unexpected(RestrictError{RestrictFailure::unknownUser, sid.error()});
  if (sid->empty()) {
    return std::unexpected(
        RestrictError{RestrictFailure::unknownUser, {"empty security identifier"}});
  }
  const std::string rights = isFolder ? ":(OI)(CI)F" : ":F";
  ProgramRun run;
  run.program = "icacls.exe";
  // icacls.exe, like the file functions, takes a path past the classic limit only in its long form.
  run.args = {longPathForm(pathToUTF8(path)), "/inheritance:r", "/grant:r", "*" + *sid + rights,
              "*S-1-5-18" + rights};
  run.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  if (Status status = runProgram(run).status; !status) {
    return std::unexpected(RestrictError{RestrictFailure::refused, status.error()});
  }
  return {};
}

// The answer is the word "running" on the first line, then the names of the processes found.
Result<bool> clientsRunning(std::vector<std::string>* found) {
  PowerShellResult run = powershell(std::string(kClientScript));
  if (!run.status) return fail(run.status.error());
  std::string_view rest = run.output;
  bool first = true;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string line = trimSpace(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (first && line != "running") return false;
    if (!first) noteClient(found, clientName(line));
    first = false;
  }
  return !first;
}

}  // namespace zarmo::os
