// The backup history: every folder of the backup root, newest first, with what each backup changed
// in the managed values and whether a restore of it would be accepted now. Reads only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zarmo {

// The values the config step manages, as a config.toml text holds them (never the key), through
// the redactor: the address without its user info or secret query values, and no secret that any
// of the texts read holds.
struct ManagedValues {
  std::string provider;  // model_provider
  std::string name;      // the name of the active provider's entry, as the user typed it
  std::string model;
  std::string effort;    // model_reasoning_effort
  std::string baseURL;   // base_url of the active provider's entry
};

struct BackupRecord {
  std::string name;
  std::string folder;                   // full path
  std::string time;                     // "yyyy-mm-ddThh:mm:ss.nnnnnnnnnZ" from a backup name
  std::string state;                    // the manifest's state word; empty without a readable one
  std::optional<bool> existed;          // whether config.toml existed before the write
  std::optional<ManagedValues> before;  // from the verified copy; nullopt when unknown or absent
  std::optional<ManagedValues> after;   // from a text whose digest the manifest records
  Status restorable;                    // checkRestore's answer now
};

// "2025-01-01T00:00:00.000000001Z" for the backup folder "20250101T000000.000000001Z"; empty for
// any other name.
std::string timeOfBackupName(const std::string& name);

// An empty list when there is no backup root; a linked or foreign root is refused.
Result<std::vector<BackupRecord>> listBackups(const std::string& configDir);

}  // namespace zarmo
