// The real Codex CLI, at the release the connection check copies, installed from npm into
// build/codex-cli once and reused; an install that fails is the caller's failure, never a skip.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace zarmo::test {

// The path of the installed `codex` command.
Result<std::filesystem::path> codexCLI();

}  // namespace zarmo::test
