// Backups of Codex's config.toml and their restore.
//
// Layout: <Codex home>/zarmo-installer-backups/<yyyymmddThhmmss.nnnnnnnnnZ>/ holds manifest.json
// and a copy of each recorded file that existed before the write. A manifest moves from "pending"
// (copies in place, config not yet written) to "applied" (written and verified) to "restored".
// A restore checks every file by digest before it writes anything, and never falls back to an
// older backup than the newest one.
//
// atomicWrite is the one way files are written into the Codex home folder: the target is either
// wholly old or wholly new, restricted to the current user, and no temporary file is left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarmo {

inline constexpr std::string_view kBackupRootName = "zarmo-installer-backups";
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kConfigFileName = "config.toml";

// Bounds for reading files that the user or other programs control: config.toml, auth.json and
// their backup copies (Codex's own files are a few KiB, so this bound only stops devices and
// endless streams), and manifests (a few hundred bytes).
inline constexpr std::size_t kConfigReadLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kManifestReadLimit = 64 * 1024;

struct FileRecord {
  std::string name;
  bool existed = false;
  std::string originalHash;   // empty when the file did not exist
  std::string installedHash;  // digest of what the write put in place
};

struct Snapshot {
  std::int64_t version = 0;  // 2 for every backup written now; 1 for older ones (two files)
  std::string directory;     // the Codex home folder as held when the manifest was written
  std::string state;         // "pending", "applied" or "restored"
  std::vector<FileRecord> files;
};

Status atomicWrite(const std::filesystem::path& target, std::string_view bytes);

// The refusal of a backup root that belongs to someone else or is a link: its folders could have
// been planted to block or steer a restore.
inline constexpr std::string_view kForeignBackupRoot =
    "备份目录 zarmo-installer-backups 不属于当前用户或是链接，已停止，未更改任何文件";

// Checks an existing backup root before anything is put in or taken from it: a link or a folder
// of another owner is refused with kForeignBackupRoot; the user's own folder that others may write
// into is closed to them first (0700; on Windows the user-only access list of protectPath).
Status secureBackupRoot(const std::filesystem::path& root);

// The manifest's file form: two-space indentation, fields in declared order, no final newline.
std::string encodeSnapshot(const Snapshot& snapshot);
// Any JSON object that decodes into a Snapshot by the program's JSON rules.
Result<Snapshot> decodeSnapshot(std::string_view text);

Status saveSnapshot(const std::filesystem::path& backupFolder, std::int64_t version,
                    const std::string& directory, const std::string& state,
                    const std::vector<FileRecord>& files);

// Checks and restores one backup into the Codex home folder (UTF-8 path).
Status restoreSnapshot(const std::string& configDir, const std::filesystem::path& backupFolder);

// The checks of restoreSnapshot before it writes anything, alone: whether that backup would be
// restored now, with the refusal's message when not. Changes nothing.
Status checkRestore(const std::string& configDir, const std::filesystem::path& backupFolder);

struct BackupFolders {
  std::size_t count = 0;  // backup folders (links and files are no backups)
  std::string newest;     // the newest one's name; empty when there is none
};

// The backup folders in the backup root, read without changing anything.
Result<BackupFolders> listBackupFolders(const std::filesystem::path& root);

struct RestoreOutcome {
  std::string folder;  // the backup folder tried, full path; empty when none was found
  Status status;
};

// Restores the newest backup folder, and only that one.
RestoreOutcome restoreLatest(const std::string& configDir);

}  // namespace zarmo
