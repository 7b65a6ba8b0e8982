// The part of a program run that each platform supplies (os/posix, os/windows); runProgram in
// os.cpp resolves the name and checks the deadline before it hands over.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "os/os.h"

namespace zarmo::os::detail {

// How long output is still read after the program itself has ended, for a child it left behind
// that still holds the pipe. A run never lasts past its deadline either way.
inline constexpr std::chrono::milliseconds kOutputGrace{500};

// Runs the program found at this path, as runProgram describes.
ProgramResult runFoundProgram(const std::filesystem::path& program, const ProgramRun& run);

inline Error deadlineExceeded(const ProgramRun& run) {
  return Error{run.program + ": deadline exceeded"};
}

inline Error runCancelled(const ProgramRun& run) { return Error{run.program + ": cancelled"}; }

// Whether the run must end now, and with which error.
inline std::optional<Error> runEnds(const ProgramRun& run) {
  if (run.context.cancelled()) return runCancelled(run);
  if (std::chrono::steady_clock::now() >= run.deadline) return deadlineExceeded(run);
  return std::nullopt;
}

}  // namespace zarmo::os::detail
