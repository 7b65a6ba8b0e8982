// POSIX access restriction and client detection: permission bits, and the process table from
// /proc (Linux) or libproc (macOS).
#include <sys/stat.h>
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
Result<std::vector<std::string>> runningProcessNames() {
  int count = proc_listallpids(nullptr, 0);
  if (count <= 0) return fail(std::string("cannot list processes: ") + std::strerror(errno));
  // Room for processes started between the two calls.
  std::vector<pid_t> pids(static_cast<std::size_t>(count) + 64);
  count = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (count <= 0) return fail(std::string("cannot list processes: ") + std::strerror(errno));
  std::vector<std::string> names;
  for (int i = 0; i < count && static_cast<std::size_t>(i) < pids.size(); ++i) {
    std::array<char, 2 * MAXCOMLEN + 1> name{};
    // A process that ended meanwhile simply has no name any more.
    if (proc_name(pids[static_cast<std::size_t>(i)], name.data(), name.size()) > 0) {
      names.emplace_back(name.data());
    }
  }
  if (names.empty()) return fail("cannot list processes: none has a name");
  return names;
}
#else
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
