// Placeholder until program runs are built: every run fails.
#include "os/os.h"

namespace zarmo::os {

std::optional<std::filesystem::path> findProgram(std::string_view) { return std::nullopt; }

ProgramResult runProgram(const ProgramRun& run) {
  return {fail(run.program + ": program runs are not built yet"), std::nullopt, {}};
}

Status openURL(const std::string&) { return fail("opening URLs is not built yet"); }

Result<std::string> currentUserSid() { return fail("not built yet"); }

void setThreadExecutionState(std::uint32_t) {}

}  // namespace zarmo::os
