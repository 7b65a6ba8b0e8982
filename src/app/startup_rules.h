// The decisions of start-up, kept apart from the process so they can be tested: which settings
// bytes to decode, where the Codex home folder is, and how the token is written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zarmo {

// The settings bytes: the -settings file when one is named (a read failure is an error with the
// system's text); else the first readable candidate of settingsPaths() beside the executable
// (unreadable candidates, or no executable path, are skipped silently); else the embedded bytes.
Result<std::string> chooseSettingsBytes(std::string_view settingsFlag,
                                        const Result<std::filesystem::path>& executable);

// The Codex home folder: CODEX_HOME as given (neither trimmed nor cleaned) when it is non-empty,
// else the home folder joined with ".codex". The home folder must be known either way, and the
// result must be absolute.
Result<std::string> codexHome(const std::optional<std::string>& codexHomeVariable,
                              const Result<std::filesystem::path>& homeFolder);

// The capability token: 64 lower-case hex characters from 32 random bytes.
std::string tokenFromBytes(std::string_view randomBytes);

}  // namespace zarmo
