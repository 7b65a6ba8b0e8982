// Shell helpers under the install job and the backup code: hidden PowerShell runs, access
// restriction of configuration files, the running-client check and the keep-awake hold.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace zarmo {

struct PowerShellResult {
  std::string output;  // stdout and stderr together, trimmed; also set when the run failed
  Status status;       // the run's own error, unchanged
};

// Runs the script with the fixed prefix through powershell.exe, hidden, with a 25 s deadline.
PowerShellResult powershell(const std::string& script);

// Restricts a file or folder to the current user and the local system account.
Status protectPath(const std::filesystem::path& path, bool isFolder);

// Fails with the message to show while ChatGPT, Codex or CC Switch runs, or when that cannot be
// determined.
Status ensureClientsClosed();

// Takes the keep-awake hold; the returned release function ends it and returns only after the
// execution state has been reset. Call the release exactly once.
std::function<void()> keepAwake();

}  // namespace zarmo
