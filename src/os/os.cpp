#include <cstdio>

#include "os/os.h"
#include "os/program_run.h"
#include "os/thread_hold.h"

namespace zarmo::os {

// The architecture the program was built for.
std::string_view architectureName() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

std::string exitStatusText(std::uint32_t code) {
  if (code >= 65536) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", code);
    return "exit status 0x" + std::string(hex);
  }
  return "exit status " + std::to_string(code);
}

ProgramResult runProgram(const ProgramRun& run) {
  auto program = findProgram(run.program);
  if (!program) return {fail(run.program + ": program not found on the search path"), {}, {}};
  if (auto ended = detail::runEnds(run)) return {fail(*ended), {}, {}};
  return detail::runFoundProgram(*program, run);
}

KeepAwake::~KeepAwake() = default;

void KeepAwake::release() {
  if (hold_) hold_->release();
}

}  // namespace zarmo::os
