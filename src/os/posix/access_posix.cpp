// POSIX access restriction and client detection: permission bits, and this user's processes in
// the process table from /proc (Linux) or libproc (macOS). Only the user's own processes can
// hold the user's own Codex home; another user's client is none of this program's business.
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <libproc.h>
#include <sys/param.h>
#endif

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "os/os.h"

namespace zarmo::os {
namespace {

#if defined(__APPLE__)
// The names of the processes this user started (by real user ID).
Result<std::vector<std::string>> runningProcessNames() {
  int count = proc_listallpids(nullptr, 0);
  if (count <= 0) return fail(std::string("cannot list processes: ") + std::strerror(errno));
  // Room for processes started between the two calls.
  std::vector<pid_t> pids(static_cast<std::size_t>(count) + 64);
  count = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (count <= 0) return fail(std::string("cannot list processes: ") + std::strerror(errno));
  std::vector<std::string> names;
  for (int i = 0; i < count && static_cast<std::size_t>(i) < pids.size(); ++i) {
    pid_t pid = pids[static_cast<std::size_t>(i)];
    proc_bsdinfo info{};
    if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) continue;
    if (info.pbi_ruid != ::getuid()) continue;
    std::array<char, 2 * MAXCOMLEN + 1> name{};
    // A process that ended meanwhile simply has no name any more.
    if (proc_name(pid, name.data(), name.size()) > 0) names.emplace_back(name.data());
  }
  if (names.empty()) return fail("cannot list processes: none has a name");
  return names;
}
#else
// Whether the process's real user is this program's: the "Uid:" line of its status file.
bool startedByThisUser(const std::filesystem::path& process) {
  std::ifstream status(process / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::string realUID = trimSpace(std::string_view(line).substr(4));
    realUID.erase(std::min(realUID.find_first_of(" \t"), realUID.size()));
    return realUID == std::to_string(::getuid());
  }
  return false;
}

Result<std::vector<std::string>> runningProcessNames() {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc", error);
  if (error) return fail("cannot list processes: " + error.message());
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!startedByThisUser(entry.path())) continue;
    // A process that ended meanwhile simply has no name any more.
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (comm && std::getline(comm, name)) names.push_back(name);
  }
  // This very program is one of the user's processes.
  if (names.empty()) return fail("cannot list processes: /proc shows none of this user's");
  return names;
}
#endif

}  // namespace

std::expected<void, RestrictError> restrictToCurrentUser(const std::filesystem::path& path,
                                                         bool isFolder) {
  if (::chmod(path.c_str(), isFolder ? 0700 : 0600) != 0) {
    return std::unexpected(RestrictError{
        RestrictFailure::refused, {"chmod " + pathToUTF8(path) + ": " + std::strerror(errno)}});
  }
  return {};
}

// Mirrors the Windows PowerShell match: the whole process name, without ".exe", in any letter
// case.
Result<bool> clientsRunning(std::vector<std::string>* found) {
  auto names = runningProcessNames();
  if (!names) return fail(names.error());
  bool running = false;
  for (const std::string& name : *names) {
    std::string_view client = clientName(name);
    if (client.empty()) continue;
    running = true;
    noteClient(found, client);
  }
  return running;
}

}  // namespace zarmo::os
