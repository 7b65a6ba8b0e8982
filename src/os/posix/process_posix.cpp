// POSIX program runs: posix_spawn into a process group of its own, standard input from
// /dev/null, standard output and standard error into one pipe (or /dev/null), and SIGKILL to the
// whole group at the deadline or when the run's context is cancelled.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/path.h"
#include "os/os.h"
#include "os/program_run.h"

extern char** environ;

namespace zarmo::os {
namespace {

using Clock = std::chrono::steady_clock;

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errnoText(int error) { return std::strerror(error); }

int millisecondsUntil(Clock::time_point end, std::chrono::milliseconds cap) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  if (left < std::chrono::milliseconds(0)) return 0;
  return static_cast<int>(std::min(left, cap).count());
}

// Spawns the program with its standard streams set up; `output` is the pipe's write end, or -1
// for the null device.
Result<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& variables, int output) {
  std::vector<std::string> settings;
  for (const auto& [name, value] : variables) settings.push_back(name + "=" + value);
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : variables) {
      replaced = replaced || (text.starts_with(name) && text.size() > name.size() && text[name.size()] == '=');
    }
    if (!replaced) environment.push_back(*entry);
  }
  for (auto& setting : settings) environment.push_back(setting.data());
  environment.push_back(nullptr);

  std::vector<char*> argv;
  std::string programText = program.string();
  argv.push_back(programText.data());
  std::vector<std::string> copies(args);
  for (auto& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output, 1);
    posix_spawn_file_actions_adddup2(&actions, output, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // Its own process group, so that the deadline reaches every process it starts; signals as a
  // fresh program expects them.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int error = posix_spawn(&pid, programText.c_str(), &actions, &attributes, argv.data(),
                          environment.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return fail(errnoText(error));
  return pid;
}

void readAvailable(FileDescriptor& pipe, std::string& output) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    pipe.reset();  // end of output (or a read error, which ends it just the same)
    return;
  }
}

// A pipe whose ends are closed in spawned programs. macOS has no pipe2(): there a program
// spawned by another thread between pipe() and fcntl() can inherit the ends, which only delays
// the end of this run's output until that program ends or the output grace passes.
bool openPipe(int ends[2]) {
#if defined(__APPLE__)
  if (::pipe(ends) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(ends[i], F_SETFD, FD_CLOEXEC) != 0) {
      int error = errno;
      ::close(ends[0]);
      ::close(ends[1]);
      errno = error;
      return false;
    }
  }
  return true;
#else
  return ::pipe2(ends, O_CLOEXEC) == 0;
#endif
}

bool isExecutableFile(const std::filesystem::path& candidate) {
  struct stat info;
  return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(candidate.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> commandFileNames(std::string_view command) { return {std::string(command)}; }

std::optional<std::filesystem::path> findProgram(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  auto path = environmentVariable("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    // Empty and relative entries name the current folder (or one below it): never searched.
    if (isAbsolutePath(folder)) {
      auto candidate = pathFromUTF8(folder) / pathFromUTF8(name);
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

namespace detail {

ProgramResult runFoundProgram(const std::filesystem::path& program, const ProgramRun& run) {
  ProgramResult result;

  int ends[2] = {-1, -1};
  if (run.captureOutput && !openPipe(ends)) {
    result.status = fail(run.program + ": " + errnoText(errno));
    return result;
  }
  FileDescriptor readEnd(ends[0]), writeEnd(ends[1]);
  auto pid = spawn(program, run.args, run.environment, writeEnd.get());
  writeEnd.reset();  // the child holds its own copy; end of output comes when it closes that
  if (!pid) {
    result.status = fail(run.program + ": cannot start: " + pid.error().message);
    return result;
  }
  if (readEnd.open()) ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);

  std::optional<int> waitStatus;
  std::optional<Error> ended;  // the deadline or the cancellation, while the program ran
  Clock::time_point stopReading = run.deadline;
  auto sleepStep = std::chrono::milliseconds(1);
  while (true) {
    if (!waitStatus) {
      int status = 0;
      pid_t done = ::waitpid(*pid, &status, WNOHANG);
      if (done < 0 && errno == ECHILD) {
        // Reaped elsewhere (SIGCHLD ignored): its exit status is gone with it.
        result.status = fail(run.program + ": exit status unknown");
        return result;
      }
      if (done == *pid) {
        waitStatus = status;
        stopReading = std::min(run.deadline, Clock::now() + kOutputGrace);
      }
    }
    if (waitStatus &&
        (!readEnd.open() || Clock::now() >= stopReading || run.context.cancelled())) {
      break;
    }
    if (!waitStatus && (ended = runEnds(run))) break;

    if (readEnd.open()) {
      // Wakes up for output at once; checks on the program now and then.
      pollfd entry{readEnd.get(), POLLIN, 0};
      int timeout = millisecondsUntil(waitStatus ? stopReading : run.deadline,
                                      std::chrono::milliseconds(waitStatus ? 500 : 20));
      if (::poll(&entry, 1, timeout) > 0) readAvailable(readEnd, result.output);
    } else {
      auto left = std::max<Clock::duration>(run.deadline - Clock::now(), {});
      std::this_thread::sleep_for(std::min<Clock::duration>(sleepStep, left));
      sleepStep = std::min(sleepStep * 2, std::chrono::milliseconds(20));
    }
  }

  if (!waitStatus) {
    // The deadline passed or the run was cancelled while the program ran: end it and everything
    // it started.
    ::kill(-*pid, SIGKILL);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (readEnd.open()) readAvailable(readEnd, result.output);
    result.status = fail(*ended);
    return result;
  }
  if (WIFEXITED(*waitStatus)) {
    auto code = static_cast<std::uint32_t>(WEXITSTATUS(*waitStatus));
    result.exitCode = code;
    if (code != 0) result.status = fail(exitStatusText(code));
    return result;
  }
  result.status =
      fail(run.program + ": terminated by signal " + std::to_string(WTERMSIG(*waitStatus)));
  return result;
}

}  // namespace detail

Status openURL(const std::string& url, const Context& context) {
#if defined(__APPLE__)
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  auto result = runProgram({.program = opener,
                            .args = {url},
                            .deadline = Clock::now() + std::chrono::seconds(15),
                            .context = context});
  return result.status;
}

bool openerKeepsLinksPrivate() { return false; }

}  // namespace zarmo::os
