#include "os/powershell.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "base/text.h"
#include "os/os.h"

namespace zarmo::os {
namespace {

// Constrained Language Mode (AppLocker, WDAC) refuses to set the output encoding; with errors set
// to stop, that refusal would fail every script, so it alone is allowed to fail.
constexpr std::string_view kScriptPrefix =
    "$ErrorActionPreference='Stop'; "
    "try { [Console]::OutputEncoding=[Text.UTF8Encoding]::new() } catch {}; ";

}  // namespace

PowerShellResult powershell(const std::string& script, const Context& context) {
  ProgramRun run;
  run.program = "powershell.exe";
  run.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(kScriptPrefix) + script};
  run.deadline = std::min(std::chrono::steady_clock::now() + std::chrono::seconds(25), context.deadline());
  run.captureOutput = true;
  run.context = context;
  ProgramResult result = runProgram(run);
  return {trimSpace(toValidUTF8(result.output)), std::move(result.status)};
}

}  // namespace zarmo::os
