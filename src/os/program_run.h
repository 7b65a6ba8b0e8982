// The part of a program run that each platform supplies (os/posix, os/windows); runProgram in
// os.cpp resolves the name and checks the deadline before it hands over.
#pragma once

#include <chrono>
#include <filesystem>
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

}  // namespace zarmo::os::detail
