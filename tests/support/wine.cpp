/*
 * Builds the launch options for running the Windows exe under Wine, rewriting the paths its
 * environment carries into drive Z: form, and turns hex printed by the Windows probes back into
 * raw bytes.
 */
#include "support/wine.h"

#include <cstdlib>

#include "base/path.h"
#include "support/test_paths.h"

namespace zarmo::test {

std::filesystem::path windowsBuildFolder() {
  const char* build = std::getenv("ZARMO_WINDOWS_BUILD");
  if (build != nullptr && *build != '\0') return pathFromUTF8(build);
  return std::filesystem::path(kSourceDir) / "build" / "windows";
}

std::string windowsPath(const std::filesystem::path& path) {
  // Made absolute first, since Z: stands for the Linux root: /tmp/a becomes Z:\tmp\a.
  std::string text = "Z:" + pathToUTF8(std::filesystem::absolute(path));
  for (char& c : text) c = c == '/' ? '\\' : c;
  return text;
}

ProgramOptions wineProgram(const FakePrograms& fakes, const std::filesystem::path& codexHome) {
  ProgramOptions options;
  options.launcher = {"wine", (windowsBuildFolder() / "zarmo-codex-installer.exe").string()};
  options.args = {"-no-browser"};
  options.env = {{"WINEPATH", windowsPath(fakes.binFolder())},
                 {"ZARMO_FAKE_DIR", windowsPath(fakes.folder())},
                 {"CODEX_HOME", windowsPath(codexHome)}};
  return options;
}

std::string unhex(std::string_view hex) {
  std::string out;
  // A last odd digit is dropped: 4a4 gives the one byte 0x4a.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

}  // namespace zarmo::test
