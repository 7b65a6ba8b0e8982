// Backups of Codex's config.toml and their restore.
//
// Layout: <Codex home>/zarmo-installer-backups/<yyyymmddThhmmss.nnnnnnnnnZ>/ holds manifest.json
// and a copy of each recorded file that existed before the write. A manifest moves from "pending"
// (copies in place, config not yet written) to "applied" (written and verified) to "restored".
// A restore checks every file by digest before it writes anything. Reading the backup root
// changes nothing; the routes that write secure it first (secureBackupRoot).
//
// atomicWrite is the one way files are written into the Codex home folder: the target is either
// wholly old or wholly new, restricted to the current user, and no temporary file is left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "os/os.h"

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

// <Codex home>/zarmo-installer-backups for the Codex home folder (UTF-8 path).
std::filesystem::path backupRoot(const std::string& configDir);

// The refusal of a backup root that belongs to someone else or is a link: its folders could have
// been planted to block or steer a restore.
inline constexpr std::string_view kForeignBackupRoot =
    "备份目录 zarmo-installer-backups 不属于当前用户或是链接，已停止，未更改任何文件";

// Checks an existing backup root before anything is put in or taken from it: a link or a folder
// of another owner is refused with kForeignBackupRoot; the user's own folder that others may write
// into is closed to them first (0700; on Windows the user-only access list of protectPath).
Status secureBackupRoot(const std::filesystem::path& root);

// The backup root's entries (folders, links and other files), newest name first, read without
// changing anything. A root that cannot be looked at or listed gives "没有找到本安装器的配置备份";
// a linked root or another account's is refused with kForeignBackupRoot. An entry whose type
// cannot be read fails the listing: skipping it could mean taking an older backup for the newest.
Result<std::vector<os::FolderEntry>> readBackupRoot(const std::filesystem::path& root);

// The manifest's file form: two-space indentation, fields in declared order, no final newline.
std::string encodeSnapshot(const Snapshot& snapshot);
// Any JSON object that decodes into a Snapshot by the program's JSON rules.
Result<Snapshot> decodeSnapshot(std::string_view text);

Status saveSnapshot(const std::filesystem::path& backupFolder, std::int64_t version,
                    const std::string& directory, const std::string& state,
                    const std::vector<FileRecord>& files);

// Every check of restoreSnapshot, without writing anything: whether a restore of this backup would
// be accepted now, or the refusal it would give. Files inside the backup folder are read without
// following links; a link there is refused with kForeignBackupRoot. A file changed since the
// backup's write is refused as changed by another tool, unless the newer backups' own writes lead
// from that write to the file as it is: then the refusal says to restore the newer ones first.
Status checkRestore(const std::string& configDir, const std::filesystem::path& backupFolder);

// A backup folder's manifest, read without following a link (a link is refused with
// kForeignBackupRoot) and decoded: a missing or unreadable one gives "备份清单无法读取", one that does
// not decode "备份清单无效".
Result<Snapshot> readManifest(const std::filesystem::path& backupFolder);

// checkRestore for one backup of a root already read: `manifest` is readManifest's answer for the
// backup folder and `newer` holds those of the root's newer folders, newest first as listed. No
// manifest is read again, so a listing that checks every backup reads each manifest once.
Status checkRestore(const std::string& configDir, const std::filesystem::path& backupFolder,
                    const Result<Snapshot>& manifest, std::span<const Result<Snapshot>> newer);

// Checks (as checkRestore) and restores one backup into the Codex home folder (UTF-8 path).
Status restoreSnapshot(const std::string& configDir, const std::filesystem::path& backupFolder);

struct RestoreOutcome {
  std::string folder;  // the backup folder tried, full path; empty when none was found
  Status status;
};

// Restores the newest backup folder, and only that one: a refusal of the newest never falls back
// to an older one.
RestoreOutcome restoreLatest(const std::string& configDir);

// A file inside a backup folder, read without following a link (a link is refused with
// kForeignBackupRoot); nullopt when it does not exist.
Result<std::optional<std::string>> readBackupFile(const std::filesystem::path& path,
                                                  std::size_t maxBytes);

// The folder of the backup root named exactly `name`, as listed: a name with a separator, a
// colon, "." or "..", an unknown name, a link and another account's folder are refused.
Result<std::filesystem::path> chosenBackupFolder(const std::string& configDir,
                                                 std::string_view name);

// Restores the backup chosen by name (chosenBackupFolder), with all of restoreSnapshot's checks.
RestoreOutcome restoreChosen(const std::string& configDir, std::string_view name);

struct WalkBackOutcome {
  std::vector<std::string> restored;  // full paths, newest first, each restored in this order
  std::string stoppedAt;              // the name of the backup that refused; empty when none did
  Status status;                      // its refusal, naming how far the walk got
};

// Walks the configuration back to what it was before the oldest backup: restores every backup
// that is pending or applied, newest first, one at a time, each with all of restoreSnapshot's
// checks, and stops at the first refusal. Restored backups and folders without a manifest (a
// write that stopped before its backup was complete) are passed over; nothing is deleted.
WalkBackOutcome restoreOriginal(const std::string& configDir);

}  // namespace zarmo
