// POSIX access restriction and process table: permission bits and /proc.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/path.h"
#include "os/os.h"

namespace zarmo::os {

bool usesWindowsShell() { return false; }

Status setOwnerOnlyPermissions(const std::filesystem::path& path, bool isFolder) {
  if (::chmod(path.c_str(), isFolder ? 0700 : 0600) != 0) {
    return fail("chmod " + pathToUTF8(path) + ": " + std::strerror(errno));
  }
  return {};
}

Result<std::vector<std::string>> runningProcessNames() {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc", error);
  if (error) return fail("cannot list processes: " + error.message());
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ended meanwhile simply has no name any more.
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (comm && std::getline(comm, name)) names.push_back(name);
  }
  if (names.empty()) return fail("cannot list processes: /proc holds none");
  return names;
}

}  // namespace zarmo::os
