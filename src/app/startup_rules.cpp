#include "app/startup_rules.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/embedded.h"
#include "app/settings.h"
#include "base/path.h"
#include "base/text.h"
#include "os/os.h"

namespace zarmo {

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  auto failure = [&](std::string_view action, int error) {
    return fail(std::string(action) + " " + pathToUtf8(path) + ": " +
                std::generic_category().message(error));
  };
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return failure("open", errno != 0 ? errno : ENOENT);
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored)) return failure("read", EISDIR);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return failure("read", EIO);
  return bytes;
}

Result<std::string> chooseSettingsBytes(std::string_view settingsFlag,
                                        const Result<std::filesystem::path>& executable) {
  if (!settingsFlag.empty()) return readWholeFile(pathFromUtf8(settingsFlag));
  if (executable) {
    for (const auto& candidate : settingsPaths(*executable)) {
      if (auto bytes = readWholeFile(candidate)) return bytes;
    }
  }
  return std::string(embeddedFile("settings.json").value_or(""));
}

Result<std::string> codexHome(const std::optional<std::string>& codexHomeVariable,
                              const Result<std::filesystem::path>& homeFolder) {
  if (!homeFolder) return fail(homeFolder.error());
  std::string folder = codexHomeVariable && !codexHomeVariable->empty()
                           ? *codexHomeVariable
                           : pathToUtf8(*homeFolder / ".codex");
  if (!os::isAbsolutePath(folder)) return fail("CODEX_HOME 必须为绝对路径");
  return folder;
}

std::string tokenFromBytes(std::string_view randomBytes) { return hexLower(randomBytes); }

}  // namespace zarmo
