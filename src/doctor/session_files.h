// Finding Codex's newest session files: CODEX_HOME/sessions/YYYY/MM/DD/rollout-<time>-<id>.jsonl
// (or .jsonl.zst). The folders are walked newest first by name and the walk stops as soon as
// enough files are found, so a home of years of sessions costs a few folder listings.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace zarmo {

// At most this many session files are returned; at most this many folder entries are looked at.
inline constexpr std::size_t kSessionFileLimit = 200;
inline constexpr std::size_t kSessionEntryLimit = 5000;

struct SessionFiles {
  std::vector<std::filesystem::path> files;  // newest first by the date in the path and the name
  bool homeExists = false;
  bool sessionsExist = false;
};

// The newest session files under the Codex home. A home or sessions folder that does not exist is
// no error; one that cannot be listed is.
Result<SessionFiles> newestSessionFiles(const std::filesystem::path& codexHome, std::size_t limit = kSessionFileLimit);

}  // namespace zarmo
