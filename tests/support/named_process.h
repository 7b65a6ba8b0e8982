// A real process that the process table shows under a chosen name, for tests of the running-client
// check: a copy of sleep, started under that name from the given folder (created if missing).
// Killed at scope end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace zarmo::test {

class NamedProcess {
 public:
  // Returns once the process table shows the new name (or after two seconds at most). With
  // `otherUser` it runs as the user nobody (the tests run as root), from a folder made readable.
  NamedProcess(const std::filesystem::path& folder, const std::string& name, bool otherUser = false);
  ~NamedProcess();
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace zarmo::test
