// Hidden PowerShell runs, for the Windows facilities that have no Win32 call of their own (Store
// apps, the process list). The scripts are Windows-only; the runner itself is plain program
// running and builds everywhere, so its callers stay testable with a fake powershell.exe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zarmo::os {

struct PowerShellResult {
  std::string output;  // stdout and stderr together, trimmed; also set when the run failed
  Status status;       // the run's own error, unchanged
};

// The text as a single-quoted PowerShell string literal, for every value a script is built with.
// PowerShell ends such a string at any of ' ‘ ’ ‚ ‛ (U+0027, U+2018 to U+201B), not only the ASCII
// one, and reads each of them doubled as one of its kind; so each is doubled.
std::string powerShellQuoted(std::string_view text);

// Runs the script with the fixed prefix through powershell.exe, hidden, with a 25 s deadline, or
// the context's when that comes first; cancelling the context ends it sooner.
PowerShellResult powershell(const std::string& script, const Context& context = Context());

// Runs a script that looks at Windows itself (installed apps and programs, policies) where there
// is such a thing to look at; nullopt elsewhere (POSIX), where nothing runs.
std::optional<PowerShellResult> windowsPowerShell(const std::string& script, const Context& context);

}  // namespace zarmo::os
