// Writes the provider connection into Codex's config.toml: model, provider and reasoning effort at
// the top level and in the profile table a legacy top-level `profile` key names, and the provider
// entry "zarmo_installer". That key itself is removed, since today's Codex refuses to start with
// it. Everything else in the file keeps its value (its comments and layout do not). The write is preceded by a
// backup with a manifest, verified by reading it back, and rolled back at once when it fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/toml.h"

#include "connection/connection.h"
#include "base/error.h"

namespace zarmo {

// The table under model_providers that holds the connection the installer writes.
inline constexpr std::string_view kInstallerProvider = "zarmo_installer";

// The Codex document in config.toml's text, or the message that it cannot be parsed.
Result<toml::table> parseConfig(std::string_view text);

// The Codex document in config.toml of the Codex home folder (UTF-8 path); an empty table when
// there is no such file.
Result<toml::table> loadConfig(const std::string& configDir);

// Why today's Codex refuses a top-level `profile` key, in the words the plan, the job and the
// report give.
inline constexpr std::string_view kLegacyProfileReason =
    "当前版本的 Codex 已不再支持它，遇到会拒绝启动";

// What the write changes beyond the connection itself.
struct ConfigChanges {
  bool legacyProfileRemoved = false;  // the top-level `profile` key is gone
};

struct ConfigWriteResult {
  std::string backup;  // the backup folder's full path; empty when the call ended before writing
  Status status;
  ConfigChanges changes = {};  // set on success
};

ConfigWriteResult writeConfig(const std::string& configDir, Connection connection);

// What writeConfig would do now, found without touching any file.
struct ConfigPreview {
  std::optional<std::string> current;    // config.toml's bytes; nullopt when there is none
  std::string next;                      // the text writeConfig would write
  bool layoutKept = true;                // false: the old file's comments or layout would go
  ConfigChanges changes;
};

// Runs writeConfig's checks that come before its first write (the request, the parse, the forced
// login, the text, a foreign or linked backup root, a linked config.toml) and gives
// the same refusals; on success the current and the new text.
Result<ConfigPreview> previewConfig(const std::string& configDir, Connection connection);

}  // namespace zarmo
