#include "support/named_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace zarmo::test {

NamedProcess::NamedProcess(const std::filesystem::path& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path program = folder / name;
  std::filesystem::copy_file("/bin/sleep", program);
  std::string path = program.string();
  std::string seconds = "60";
  char* argv[] = {path.data(), seconds.data(), nullptr};
  if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
    throw std::runtime_error("cannot start " + path);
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
