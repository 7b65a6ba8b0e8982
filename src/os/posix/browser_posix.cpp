// Opening the browser on a URL that carries the page's token. Every user of the machine can read
// the argument list of every process (/proc/PID/cmdline, ps), so the opener is given the path of
// an owner-only redirect page instead of the URL. The page lives until the program ends: it is
// removed on return from main, on std::exit and quick_exit, and on SIGINT, SIGTERM and SIGHUP.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "base/path.h"
#include "os/os.h"
#include "os/redirect_page.h"

namespace zarmo::os {
namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previousActions[std::size(kEndingSignals)];

// The page to remove, in a plain buffer: a signal handler may use nothing but async-signal-safe
// calls.
char pagePath[PATH_MAX];

void removePage() {
  if (pagePath[0] != '\0') ::unlink(pagePath);
}

void onEndingSignal(int signal) {
  int saved = errno;
  removePage();
  // The signal then does what it would have done without this handler.
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (kEndingSignals[i] == signal) ::sigaction(signal, &previousActions[i], nullptr);
  }
  ::raise(signal);
  errno = saved;
}

void removePageAtEnd() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(removePage);
#if !defined(__APPLE__)  // macOS's C library has no quick_exit
    std::at_quick_exit(removePage);
#endif
    struct sigaction action {};
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], nullptr, &previousActions[i]);
      // A signal the program was started to ignore (nohup) stays ignored.
      if (previousActions[i].sa_handler == SIG_IGN) continue;
      ::sigaction(kEndingSignals[i], &action, nullptr);
    }
  });
}

// The user's own folder for the page: under $XDG_RUNTIME_DIR when set, else the cache folder. It
// must be a real folder of this user; others may not enter it.
Result<std::filesystem::path> pageFolder() {
  std::filesystem::path base;
  if (auto runtime = environmentVariable("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    if (!isAbsolutePath(*runtime)) return fail("path in $XDG_RUNTIME_DIR is relative");
    base = pathFromUTF8(*runtime);
  } else {
    auto cache = cacheFolder();
    if (!cache) return fail(cache.error());
    base = *cache;
  }
  std::filesystem::path folder = base / "zarmo-codex-installer";
  if (Status made = createFolders(folder); !made) return fail(made.error());
  struct stat status;
  if (::lstat(folder.c_str(), &status) != 0) {
    return fail(pathToUTF8(folder) + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
    return fail(pathToUTF8(folder) + " is not a folder of this user");
  }
  if ((status.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return fail(pathToUTF8(folder) + ": " + std::strerror(errno));
  }
  return folder;
}

Status writePage(const std::filesystem::path& folder, const std::string& url) {
  auto file = createUniqueFile(folder, "open-", ".html");
  if (!file) return fail(file.error());
  const std::string path = (*file)->path().string();
  if (path.size() >= sizeof pagePath) {
    (void)(*file)->close();
    (void)removeFile(path);
    return fail(path + ": path too long");
  }
  // Named for removal before it holds the URL, so no way out leaves it behind.
  removePage();
  std::memcpy(pagePath, path.c_str(), path.size() + 1);
  removePageAtEnd();
  Status written = (*file)->write(redirectPage(url));
  Status closed = (*file)->close();
  if (!written) return written;
  return closed;
}

}  // namespace

Result<Handover> openSecretURL(const std::string& url) {
  auto folder = pageFolder();
  if (!folder) return fail(folder.error());
  Status opened = writePage(*folder, url);
  if (opened) opened = openURL(pagePath);
  if (!opened) {
    removePage();
    pagePath[0] = '\0';
    return fail(opened.error());
  }
  return Handover::throughPage;
}

}  // namespace zarmo::os
