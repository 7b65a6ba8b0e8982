#include "support/named_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace zarmo::test {

NamedProcess::NamedProcess(const std::filesystem::path& folder, const std::string& name, bool otherUser) {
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
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + args[0]);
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
