#include "support/named_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace zarmo::test {
namespace {

// Makes this thread's next children start in another PID namespace, and back on scope end: setns
// moves the children's namespace only, never the caller's own.
class ChildrenInTable {
 public:
  explicit ChildrenInTable(const std::filesystem::path& table) {
    if (table.empty()) return;
    own_ = ::open("/proc/thread-self/ns/pid", O_RDONLY | O_CLOEXEC);
    int target = ::open(table.c_str(), O_RDONLY | O_CLOEXEC);
    int joined = own_ < 0 || target < 0 ? -1 : ::setns(target, CLONE_NEWPID);
    std::string error = std::strerror(errno);
    if (target >= 0) ::close(target);
    if (joined != 0) {
      if (own_ >= 0) ::close(own_);
      throw std::runtime_error("cannot enter the process table " + table.string() + ": " + error);
    }
  }
  ~ChildrenInTable() {
    if (own_ < 0) return;
    ::setns(own_, CLONE_NEWPID);
    ::close(own_);
  }
  ChildrenInTable(const ChildrenInTable&) = delete;
  ChildrenInTable& operator=(const ChildrenInTable&) = delete;

 private:
  int own_ = -1;
};

}  // namespace

NamedProcess::NamedProcess(const std::filesystem::path& folder, const std::string& name, bool otherUser) {
  start(folder, name, otherUser, {});
}

NamedProcess::NamedProcess(const Program& seenBy, const std::filesystem::path& folder,
                           const std::string& name) {
  start(folder, name, false, seenBy.processTable());
}

void NamedProcess::start(const std::filesystem::path& folder, const std::string& name,
                         bool otherUser, const std::filesystem::path& processTable) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path program = folder / name;
  std::filesystem::copy_file("/bin/sleep", program);
  std::vector<std::string> args = {program.string(), "60"};
  if (otherUser) {
    for (auto at = folder; at != at.parent_path(); at = at.parent_path()) {
      std::filesystem::permissions(at, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    }
    // setpriv execs the program in place: the process keeps its ID and takes the program's name.
    args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  {
    // Still this test's child, so that the destructor can end and reap it as any other.
    ChildrenInTable inTable(processTable);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + args[0]);
    }
  }
  // The kernel keeps the first 15 bytes of the name.
  const std::string comm = "/proc/" + std::to_string(pid_) + "/comm";
  for (int i = 0; i < 200; ++i) {
    std::error_code error;
    if (std::filesystem::exists(comm, error) && readFile(comm) == name.substr(0, 15) + "\n") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

NamedProcess::~NamedProcess() {
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace zarmo::test
