// What Wine tests need from the Linux side: where the Windows build is, how Wine names a Linux
// path, and the hex form in which the Windows probes print arbitrary bytes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/fakes.h"
#include "support/program_harness.h"

namespace zarmo::test {

// The Windows build folder: $ZARMO_WINDOWS_BUILD (tests/wine/run.sh sets it), else build/windows.
std::filesystem::path windowsBuildFolder();

// The path as Windows programs under Wine see it: the Linux root is drive Z:.
std::string windowsPath(const std::filesystem::path& path);

// Starts the Windows exe under Wine with -no-browser, the fakes first on Wine's PATH and the
// given Codex home folder.
ProgramOptions wineProgram(const FakePrograms& fakes, const std::filesystem::path& codexHome);

// Bytes from lower-case (or upper-case) hex, two digits each.
std::string unhex(std::string_view hex);

}  // namespace zarmo::test
