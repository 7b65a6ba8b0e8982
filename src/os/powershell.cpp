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

std::string powerShellQuoted(std::string_view text) {
  constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string quoted = "'";
  while (!text.empty()) {
    std::size_t length = 1;
    for (std::string_view quote : kQuotes) {
      if (text.starts_with(quote)) {
        quoted += quote;  // doubled: written here and once more below
        length = quote.size();
      }
    }
    quoted += text.substr(0, length);
    text.remove_prefix(length);
  }
  return quoted + "'";
}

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
