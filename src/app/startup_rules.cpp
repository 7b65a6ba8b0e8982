/*
 * Stateless helpers that programMain calls in turn for the settings bytes, the Codex folder and
 * the token, with failures handed back for it to show.
 */
#include "app/startup_rules.h"


#include "app/embedded.h"
#include "app/settings.h"
#include "base/path.h"
#include "base/text.h"
#include "os/os.h"

namespace zarmo {

Result<std::string> chooseSettingsBytes(std::string_view settingsFlag,
                                        const Result<std::filesystem::path>& executable) {
  if (!settingsFlag.empty()) return os::readFile(pathFromUTF8(settingsFlag), kSettingsReadLimit);
  if (executable) {
    for (const auto& candidate : settingsPaths(*executable)) {
      // Reading is the only test: a readable candidate with bad content still wins, and later ones
      // go untried.
      if (auto bytes = os::readFile(candidate, kSettingsReadLimit)) return bytes;
    }
  }
  return std::string(embeddedFile("settings.json").value_or(""));
}

Result<std::string> codexHome(const std::optional<std::string>& codexHomeVariable,
                              const Result<std::filesystem::path>& homeFolder) {
  if (!homeFolder) return fail(homeFolder.error());
  std::string folder = codexHomeVariable && !codexHomeVariable->empty()
                           ? *codexHomeVariable
                           : pathToUTF8(*homeFolder / ".codex");
  // A relative value such as "work/codex" is refused, not resolved against the current directory.
  if (!os::isAbsolutePath(folder)) return fail("CODEX_HOME 必须为绝对路径");
  return folder;
}

// Two digits per byte, so the length rests on the caller's 32.
std::string tokenFromBytes(std::string_view randomBytes) { return hexLower(randomBytes); }

}  // namespace zarmo
