/*
 * Platform-neutral pieces of the OS layer: recognising client processes, wording exit codes and
 * the first steps of a program run. clientName yields an empty view for a stranger, which
 * noteClient ignores, so its result can be passed on unchecked.
 */
#include <array>
#include <cstdio>

#include "base/text.h"
#include "os/os.h"
#include "os/program_run.h"
#include "os/thread_hold.h"

namespace zarmo::os {

std::string_view clientName(std::string_view processName) {
  if (processName.size() >= 4 && equalFoldASCII(processName.substr(processName.size() - 4), ".exe")) {
    processName.remove_suffix(4);
  }
  struct Client {
    std::string_view process;
    std::string_view name;
  };
  // Two process names share "CC Switch", so noteClient has to drop repeats.
  constexpr std::array<Client, 4> kClients = {
      {{"ChatGPT", "ChatGPT"}, {"Codex", "Codex"}, {"cc-switch", "CC Switch"}, {"CC Switch", "CC Switch"}}};
  for (const Client& client : kClients) {
    if (equalFoldASCII(processName, client.process)) return client.name;
  }
  return {};
}

void noteClient(std::vector<std::string>* found, std::string_view name) {
  if (found == nullptr || name.empty()) return;
  for (const std::string& seen : *found) {
    if (seen == name) return;
  }
  found->emplace_back(name);
}

// The architecture the program was built for.
std::string_view architectureName() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

std::string exitStatusText(std::uint32_t code) {
  // 65535 stays decimal, while 3221225477 becomes "exit status 0xc0000005"; eight hex digits at
  // most fit the buffer.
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
  // Checked before starting, so a run already ended launches nothing; a missing program is
  // reported first.
  if (auto ended = detail::runEnds(run)) return {fail(*ended), {}, {}};
  return detail::runFoundProgram(*program, run);
}

// Defined here because destroying the unique_ptr needs ThreadHold's full type, which the header
// only declares.
KeepAwake::~KeepAwake() = default;

void KeepAwake::release() {
  if (hold_) hold_->release();
}

}  // namespace zarmo::os
