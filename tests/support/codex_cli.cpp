/*
 * Looks in the source tree's build folder for a codex command of the release kCodexVersion names,
 * and has npm install that release there when the command is missing or the manifest shows another
 * version.
 */
#include "support/codex_cli.h"

#include <chrono>
#include <string>
#include <system_error>

#include "connection/connection_check.h"
#include "os/os.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace zarmo::test {

namespace fs = std::filesystem;

Result<fs::path> codexCLI() {
  const fs::path folder = fs::path(kSourceDir) / "build" / "codex-cli";
  fs::path cli = folder / "node_modules" / ".bin" / "codex";
  fs::path manifest = folder / "node_modules" / "@openai" / "codex" / "package.json";
  std::string wanted = "\"version\": \"" + std::string(kCodexVersion) + "\"";
  std::error_code ignored;
  // The version is matched as text in the package's manifest, so changing kCodexVersion makes the
  // next call install again instead of returning the old copy.
  if (fs::exists(cli, ignored) && readFile(manifest).find(wanted) != std::string::npos) return cli;
  fs::create_directories(folder, ignored);
  os::ProgramResult installed = os::runProgram(
      {.program = "npm",
       .args = {"install", "--prefix", folder.string(), "--no-audit", "--no-fund", "--loglevel=error",
                "@openai/codex@" + std::string(kCodexVersion)},
       .deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10),
       .captureOutput = true});
  if (!installed.status) return fail("npm install @openai/codex failed: " + installed.output);
  if (!fs::exists(cli, ignored)) return fail("npm installed no codex command");
  return cli;
}

}  // namespace zarmo::test
