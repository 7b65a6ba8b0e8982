// Windows access restriction and client detection go through icacls.exe and PowerShell (see
// integration/shell.cpp); the POSIX mechanisms of os.h have nothing to do here.
#include "os/os.h"

namespace zarmo::os {

bool usesWindowsShell() { return true; }

Status setOwnerOnlyPermissions(const std::filesystem::path&, bool) { return {}; }

Result<std::vector<std::string>> runningProcessNames() {
  return fail("the process table is read through PowerShell on Windows");
}

}  // namespace zarmo::os
