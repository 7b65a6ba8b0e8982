// POSIX implementation of the simple system queries of os.h.
#include <pwd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "base/path.h"
#include "os/os.h"
#include "os/powershell.h"
#include "os/proxy_setting.h"
#include "os/thread_hold.h"

namespace zarmo::os {

std::string_view platformName() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string systemVersion() {
  utsname names{};
  if (::uname(&names) != 0) return std::string(platformName());
  std::string release = names.release;
  // "6.1.0-18-amd64": the kernel's own version is its leading digits and dots.
  release.erase(std::min(release.size(), release.find_first_not_of("0123456789.")));
  return std::string(names.sysname) + (release.empty() ? "" : " " + release);
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
#if defined(__APPLE__)
  // macOS refuses an unlimited soft limit; OPEN_MAX is the most a process may ask for.
  if (raised.rlim_cur > OPEN_MAX) raised.rlim_cur = std::max<rlim_t>(OPEN_MAX, limit.rlim_cur);
#endif
  ::setrlimit(RLIMIT_NOFILE, &raised);
}

std::optional<std::size_t> openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// There is no Microsoft Store here, so no Store app to start.
std::optional<Status> startStoreApp(const std::string&, const Context&) { return std::nullopt; }

// Nothing here for a Windows script to look at.
std::optional<PowerShellResult> windowsPowerShell(const std::string&, const Context&) {
  return std::nullopt;
}

// The client here reads the proxy variables alone.
Result<std::string> detail::systemProxySetting() { return std::string("直连（未设置代理变量）"); }

// The program holds no sleep state here: the hold is empty.
KeepAwake::KeepAwake() = default;

Result<std::string> randomBytes(std::size_t count) {
  std::string out(count, '\0');
  // getentropy() fills at most 256 bytes per call.
  for (std::size_t filled = 0; filled < count; filled += 256) {
    if (getentropy(out.data() + filled, std::min<std::size_t>(256, count - filled)) != 0) {
      return fail(std::string("crypto/rand: ") + std::strerror(errno));
    }
  }
  return out;
}

Result<std::filesystem::path> executablePath() {
#if defined(__APPLE__)
  char buffer[4096];
  uint32_t size = sizeof buffer;
  if (_NSGetExecutablePath(buffer, &size) != 0) return fail("executable path too long");
  return std::filesystem::path(buffer);
#else
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  return path;
#endif
}

std::optional<std::string> environmentVariable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::filesystem::path> homeFolder() {
  if (auto home = environmentVariable("HOME"); home && !home->empty()) return pathFromUTF8(*home);
  return fail("$HOME is not defined");
}

Result<std::filesystem::path> cacheFolder() {
  if (auto cache = environmentVariable("XDG_CACHE_HOME"); cache && !cache->empty()) {
    if (!isAbsolutePath(*cache)) return fail("path in $XDG_CACHE_HOME is relative");
    return pathFromUTF8(*cache);
  }
  if (auto home = environmentVariable("HOME"); home && !home->empty()) {
    return pathFromUTF8(*home) / ".cache";
  }
  return fail("neither $XDG_CACHE_HOME nor $HOME are defined");
}

bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

void showMessage(const std::string& text) { std::cerr << text << std::endl; }

void showNotice(const std::string& title, const std::string& text, const Context& context) {
  ProgramRun run{.program = "notify-send",
                 .args = {title, text},
                 .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5),
                 .context = context};
  if (!findProgram(run.program)) {
    if (!findProgram("zenity")) return;
    run.program = "zenity";
    run.args = {"--notification", "--text=" + title + "\n" + text};
  }
  (void)runProgram(run);
}

std::string errorText(const std::error_code& error) { return error.message(); }

}  // namespace zarmo::os
