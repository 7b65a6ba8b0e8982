// Fakes of outside programs for tests. One executable (tests/fakes/fake_program.cpp) is installed
// under each program's name in a private folder that goes first on PATH; it records every call and
// acts out the scenario the test wrote for that name.
//
//   FakePrograms fakes;
//   fakes.install("powershell.exe");
//   fakes.scenario("powershell.exe", "when arg Get-AppxPackage\n"
//                                    "stdout installed\n"
//                                    "when any\n"
//                                    "exit 1\n");
//   fakes.activate();                 // PATH and ZARMO_FAKE_DIR of this process, until scope end
//   ... run the code under test ...
//   auto calls = fakes.calls("powershell.exe");   // calls[0] = arguments of the first call
//
// Scenario format, one action per line, acted out in order ("#" starts a comment line):
//   stdout TEXT     writes TEXT and a line feed to standard output (stdout-n: no line feed)
//   stderr TEXT     the same on standard error (stderr-n: no line feed)
//   stdin           reads standard input to its end and writes "stdin:" + what it read + "\n"
//   env NAME        writes the value of the environment variable NAME and a line feed
//   touch NAME PATH creates the file PATH (and its folders) in the folder the variable NAME names
//   sleep MS        sleeps MS milliseconds
//   spawn-sleeper MS  starts a child that sleeps MS milliseconds holding the same standard
//                   handles, and writes "sleeper <pid>\n" to standard output
//   window          records how its window was asked to show, in "<name>.window-N" of folder():
//                   "hidden", "shown" or "default" (no request; always so on POSIX)
//   exit CODE       ends with CODE (decimal or 0x-hex; codes above 255 only on Windows)
// TEXT takes the escapes \n \r \t \\ and \xHH. Without an exit line the fake ends with 0, and a
// program without a scenario just records its call and ends with 0.
//
// Sections: a scenario may instead be a list of sections, each starting with one or more lines
//   when call N     the N-th call of this program (counting from 1)
//   when arg TEXT   some argument contains TEXT
//   when any        every call
// and the first section whose "when" lines all hold is acted out. A call no section matches
// fails with exit code 97 (as does a malformed scenario), with the reason on standard error.
//
// Files in folder(): "<name>.scenario" and one "<name>.call-N" per call (the arguments, each
// followed by a NUL byte), <name> being the program name without ".exe".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace zarmo::test {

class FakePrograms {
 public:
  FakePrograms();
  ~FakePrograms();
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // Puts the fake under this exact name (e.g. "powershell.exe") into binFolder(): the native fake,
  // or a copy of the given executable (the Windows fake for Wine tests).
  void install(std::string_view name);
  void install(std::string_view name, const std::filesystem::path& executable);

  // Writes (replaces) the scenario of the program.
  void scenario(std::string_view name, std::string_view text) const;

  // The arguments of every call so far, in call order.
  std::vector<std::vector<std::string>> calls(std::string_view name) const;

  // Where the fakes are (put it first on PATH) and where scenarios and records are (the value of
  // ZARMO_FAKE_DIR).
  std::filesystem::path binFolder() const { return root_.path() / "bin"; }
  std::filesystem::path folder() const { return root_.path() / "data"; }

  // The variables a process needs to find the fakes first: PATH (binFolder() in front of this
  // process's PATH) and ZARMO_FAKE_DIR.
  std::vector<std::pair<std::string, std::string>> environment() const;

  // Sets environment() in this process; the old values come back when this object goes.
  void activate();

 private:
  TempDir root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zarmo::test
