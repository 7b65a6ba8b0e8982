// The one seam to the operating system. Everything above this header is OS-neutral; the
// implementations live in os/posix/ and os/windows/. Text crosses this seam as UTF-8; the Windows
// side converts to UTF-16 only at its Win32 calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarmo::os {

// The platform's name and processor architecture as the page knows them ("windows", "linux",
// "darwin"; "amd64", "arm64").
std::string_view platformName();
std::string_view architectureName();

// Bytes from the system's cryptographic random source.
Result<std::string> randomBytes(std::size_t count);

Result<std::filesystem::path> executablePath();
Result<std::filesystem::path> homeFolder();
// The user's cache folder (Windows: %LocalAppData%; elsewhere $XDG_CACHE_HOME or ~/.cache).
Result<std::filesystem::path> cacheFolder();

// An environment variable as UTF-8; nullopt when it is not set.
std::optional<std::string> environmentVariable(std::string_view name);

// Whether the text is an absolute path by this platform's rule (Windows: a drive letter, a colon
// and a separator, or two leading separators; POSIX: a leading slash).
bool isAbsolutePath(std::string_view path);

// A modal message box with the program's title (POSIX: the text on standard error). Returns when
// the user has dismissed it.
void showMessage(const std::string& text);

// Hands a URL to the desktop's opener (Windows: rundll32.exe url.dll,FileProtocolHandler; Linux:
// xdg-open; macOS: open), waiting at most 15 seconds for the opener to finish.
Status openURL(const std::string& url);

// ---- Outside programs -----------------------------------------------------------------------

// Finds a program by name on the executable search path (never in the current folder).
std::optional<std::filesystem::path> findProgram(std::string_view name);

struct ProgramRun {
  std::string program;  // a bare name, resolved with findProgram()
  std::vector<std::string> args;
  std::chrono::steady_clock::time_point deadline;
  bool captureOutput = false;  // stdout and stderr together, in arrival order; else the null device
};

struct ProgramResult {
  Status status;                         // start failure, "exit status N", or the deadline
  std::optional<std::uint32_t> exitCode; // set when the program ended by itself
  std::string output;                    // captured output, also when the run failed
};

// Runs a program with its window hidden, standard input from the null device, and the whole
// process tree terminated at the deadline.
ProgramResult runProgram(const ProgramRun& run);

// "exit status N", or "exit status 0x…" (lower-case hex) for codes of 65536 and above.
std::string exitStatusText(std::uint32_t code);

// ---- Security --------------------------------------------------------------------------------

// The string form of the current user's security identifier (Windows only; an error elsewhere).
Result<std::string> currentUserSid();

// Sets the execution state of the calling thread (Windows SetThreadExecutionState; a no-op
// elsewhere). The result is ignored.
void setThreadExecutionState(std::uint32_t flags);

}  // namespace zarmo::os
