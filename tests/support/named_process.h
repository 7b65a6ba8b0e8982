// A real process that the process table shows under a chosen name, for tests of the running-client
// check: a copy of sleep, started under that name from the given folder (created if missing), in
// the machine's process table or in a program's own. Killed at scope end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/program_harness.h"

namespace zarmo::test {

class NamedProcess {
 public:
  // Returns once the process table shows the new name (or after two seconds at most). With
  // `otherUser` it runs as the user nobody (the tests run as root), from a folder made readable.
  NamedProcess(const std::filesystem::path& folder, const std::string& name, bool otherUser = false);
  // Started in the program's own process table (ProgramOptions::ownProcessTable), where the
  // program sees it and nothing else of the machine; in the machine's when the program shares it.
  NamedProcess(const Program& seenBy, const std::filesystem::path& folder, const std::string& name);
  ~NamedProcess();
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

 private:
  // Starts the copy; a non-empty processTable names the PID namespace to start it in.
  void start(const std::filesystem::path& folder, const std::string& name, bool otherUser,
             const std::filesystem::path& processTable);

  pid_t pid_ = -1;
};

}  // namespace zarmo::test
