#include "connection/backup.h"

#include <algorithm>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/path.h"
#include "integration/shell.h"
#include "os/os.h"
#include "os/sha256.h"
#include "os/temporary_file.h"

namespace zarmo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempPrefix = ".zarmo-write-";

constexpr std::string_view kManifestUnreadable = "备份清单无法读取";
constexpr std::string_view kManifestInvalid = "备份清单无效";
constexpr std::string_view kAlreadyRestored = "最近一次安装的配置已经恢复";
constexpr std::string_view kBadState = "备份状态无效";
constexpr std::string_view kBadFileName = "备份文件名无效";
constexpr std::string_view kCopyCorrupt = "备份内容校验失败，未执行恢复";
constexpr std::string_view kNowSymlink = "配置现为符号链接，已停止恢复";
constexpr std::string_view kCurrentUnreadable = "当前配置无法读取，未执行恢复";
constexpr std::string_view kChangedSince = "安装后配置已被其他工具修改，已停止恢复；请手动比较备份";
constexpr std::string_view kChangedByLaterInstall =
    "安装后配置已被之后的安装改写；请先恢复较新的备份，或使用“恢复到最初的配置”";
constexpr std::string_view kNoBackupRoot = "没有找到本安装器的配置备份";
constexpr std::string_view kNoBackup = "没有可恢复的备份";
constexpr std::string_view kBadBackupName = "备份名称无效，请从备份记录中选择";
constexpr std::string_view kUnknownBackup = "没有找到这个备份，请刷新备份记录后重试";
constexpr std::string_view kNothingToWalkBack = "没有需要恢复的备份：每个备份都已恢复过，或当时未写入配置";

bool isKnownFileName(std::string_view name) { return name == kConfigFileName || name == "auth.json"; }

// Version 2 covers config.toml alone; version 1 covered two files (their names are checked with
// every entry's name later).
bool versionRulesHold(const Snapshot& snapshot) {
  if (snapshot.version == 2) {
    return snapshot.files.size() == 1 && snapshot.files[0].name == kConfigFileName;
  }
  return snapshot.version == 1 && snapshot.files.size() == 2;
}

Status decodeFileRecord(const json::Value& value, FileRecord& record) {
  return json::ObjectReader()
      .field("name", record.name)
      .field("existed", record.existed)
      .field("originalHash", record.originalHash)
      .field("installedHash", record.installedHash)
      .read(value);
}

// What the first pass of a restore learned about one entry.
struct PlannedFile {
  FileRecord record;
  fs::path target;
  std::string copy;  // the verified backup copy, for an entry that existed
  bool untouched = false;  // the file still holds its content from before the write
};

struct RestorePlan {
  Snapshot snapshot;
  std::vector<PlannedFile> files;
};

// Reads a file inside a backup folder without following a link: a link planted there could make
// the restore take another file's bytes, so it gets the refusal of a linked backup folder.
Result<std::optional<std::string>> readInBackup(const fs::path& path, std::size_t maxBytes) {
  auto bytes = os::readFileIfPresent(path, maxBytes, os::Links::refuse);
  if (!bytes) {
    if (auto link = os::isSymbolicLink(path); link && *link) return failText(kForeignBackupRoot);
  }
  return bytes;
}

// The manifests of the folders newer than a backup, newest first: those a listing has read
// already, or nullopt to read them from the backup root when a refusal needs them.
using NewerManifests = std::optional<std::span<const Result<Snapshot>>>;

// The manifests of the backup root's folders newer than this backup, newest first.
std::vector<Result<Snapshot>> readNewerManifests(const fs::path& backupFolder) {
  const fs::path root = backupFolder.parent_path();
  std::vector<Result<Snapshot>> newer;
  auto entries = readBackupRoot(root);
  if (!entries) return newer;
  const std::string name = pathToUTF8(backupFolder.filename());
  for (const os::FolderEntry& entry : *entries) {  // newest first
    if (entry.name <= name) break;
    if (entry.kind == os::FolderEntry::Kind::Folder) {
      newer.push_back(readManifest(root / pathFromUTF8(entry.name)));
    }
  }
  return newer;
}

// Whether this program's own later writes account for a file that no longer holds what this
// backup's write put there: the newer backups not yet restored, oldest first, each found the file
// as the one before left it, from this backup's write up to the file as it is now. Restoring them
// first, or the walk back, then reaches this backup.
bool laterWritesExplain(std::span<const Result<Snapshot>> newer, const FileRecord& record,
                        const std::string& currentHash) {
  std::string reached = record.installedHash;
  for (auto later = newer.rbegin(); later != newer.rend(); ++later) {  // oldest first
    if (!*later || ((*later)->state != "applied" && (*later)->state != "pending")) continue;
    for (const FileRecord& file : (*later)->files) {
      if (file.name == record.name && file.existed && file.originalHash == reached) {
        reached = file.installedHash;
      }
    }
  }
  return reached == currentHash;
}

Result<PlannedFile> checkEntry(const fs::path& home, const fs::path& backupFolder,
                               const FileRecord& record, NewerManifests newer) {
  PlannedFile plan{record, home / pathFromUTF8(record.name), {}};
  if (record.existed) {
    auto copy = readInBackup(backupFolder / pathFromUTF8(record.name), kConfigReadLimit);
    if (!copy && copy.error().message == kForeignBackupRoot) return fail(copy.error());
    if (!copy || !*copy || digest(**copy) != record.originalHash) return failText(kCopyCorrupt);
    plan.copy = std::move(**copy);
  }

  if (auto link = os::isSymbolicLink(plan.target); link && *link) return failText(kNowSymlink);

  auto current = os::readFileIfPresent(plan.target, kConfigReadLimit);
  if (current && !*current && !record.existed) return plan;
  if (!current || !*current) return failText(kCurrentUnreadable);
  std::string currentHash = digest(**current);
  plan.untouched = record.existed && currentHash == record.originalHash;
  if (currentHash != record.installedHash &&
      !(record.existed && currentHash == record.originalHash)) {
    bool explained = newer ? laterWritesExplain(*newer, record, currentHash)
                           : laterWritesExplain(readNewerManifests(backupFolder), record, currentHash);
    return failText(explained ? kChangedByLaterInstall : kChangedSince);
  }
  return plan;
}

Status putBack(const PlannedFile& plan) {
  // Rewriting a file that already holds its old bytes gains nothing, and after a failed write
  // (the file held open by another program) the rename would fail the same way.
  if (plan.untouched) return {};
  if (plan.record.existed) return atomicWrite(plan.target, plan.copy);
  return os::removeFile(plan.target);  // a file that is already gone counts as removed
}

// The writers' listing: the root is secured first (secureBackupRoot), so that nothing can be put
// into it between the listing and the restore.
Result<std::vector<os::FolderEntry>> secureAndReadBackupRoot(const fs::path& root) {
  // A root that cannot even be looked at counts as missing, as one that cannot be listed does.
  if (!os::folderAccess(root)) return failText(kNoBackupRoot);
  if (auto secured = secureBackupRoot(root); !secured) return fail(secured.error());
  return readBackupRoot(root);
}

bool ownedByUser(const fs::path& folder) {
  auto access = os::folderAccess(folder);
  return !access || access->ownedByUser;  // one that cannot be looked at fails its own reads
}

// One name inside the backup root: no separator, no drive or stream colon, not "." or "..".
bool isPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Whether a walk back has to restore the folder: one without a manifest is what a write left
// that stopped before its backup was complete (config.toml untouched), and a restored one is
// done. Any other folder, a damaged manifest included, goes through restoreSnapshot's checks.
bool needsRestore(const fs::path& folder) {
  auto text = readInBackup(folder / pathFromUTF8(kManifestName), kManifestReadLimit);
  if (text && !*text) return false;
  if (!text) return true;
  auto snapshot = decodeSnapshot(**text);
  return !snapshot || snapshot->state != "restored";
}

}  // namespace

fs::path backupRoot(const std::string& configDir) {
  return pathFromUTF8(configDir) / pathFromUTF8(kBackupRootName);
}

Result<std::vector<os::FolderEntry>> readBackupRoot(const fs::path& root) {
  auto access = os::folderAccess(root);
  if (!access) return failText(kNoBackupRoot);
  if (access->isLink || !access->ownedByUser) return failText(kForeignBackupRoot);
  auto listing = os::listFolder(root);
  if (!listing) return failText(kNoBackupRoot);
  // Byte order of the UTF-8 names, which for the backup names is their time order.
  std::sort(listing->begin(), listing->end(),
            [](const os::FolderEntry& a, const os::FolderEntry& b) { return a.name > b.name; });
  return listing;
}

Status atomicWrite(const fs::path& target, std::string_view bytes) {
  fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  auto created = os::createUniqueFile(folder, kTempPrefix);
  if (!created) return fail(created.error());
  os::TemporaryFile file(std::move(*created));
  if (auto status = file->write(bytes); !status) return status;
  if (auto status = file->sync(); !status) return status;
  if (auto status = file->close(); !status) return status;
  // No restriction run is needed: createUniqueFile made the file owner-only, and a rename keeps
  // a file's own access (Windows assigns a folder's inherited list only to a new file).
  return file.renameTo(target);
}

Status secureBackupRoot(const fs::path& root) {
  auto access = os::folderAccess(root);
  if (!access) return fail(access.error());
  if (access->isLink || !access->ownedByUser) return failText(kForeignBackupRoot);
  if (access->othersMayWrite) return protectPath(root, true);
  return {};
}

std::string encodeSnapshot(const Snapshot& snapshot) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const FileRecord& record : snapshot.files) {
    files.push_back(nlohmann::ordered_json{{"name", record.name},
                                           {"existed", record.existed},
                                           {"originalHash", record.originalHash},
                                           {"installedHash", record.installedHash}});
  }
  nlohmann::ordered_json manifest{{"version", snapshot.version},
                                  {"directory", snapshot.directory},
                                  {"state", snapshot.state},
                                  {"files", std::move(files)}};
  return json::encodeIndented(manifest);
}

Result<Snapshot> decodeSnapshot(std::string_view text) {
  auto value = json::parseFirst(text);
  if (!value) return fail(value.error());
  Snapshot snapshot;
  auto status =
      json::ObjectReader()
          .field("version", snapshot.version)
          .field("directory", snapshot.directory)
          .field("state", snapshot.state)
          .field("files",
                 [&snapshot](const json::Value& files) -> Status {
                   if (files.kind != json::Value::Kind::Array) {
                     return fail("json: files is not an array");
                   }
                   snapshot.files.assign(files.items.size(), FileRecord{});
                   for (std::size_t i = 0; i < files.items.size(); ++i) {
                     if (files.items[i].kind == json::Value::Kind::Null) continue;
                     if (auto s = decodeFileRecord(files.items[i], snapshot.files[i]); !s) return s;
                   }
                   return {};
                 })
          .read(*value);
  if (!status) return fail(status.error());
  return snapshot;
}

Status saveSnapshot(const fs::path& backupFolder, std::int64_t version, const std::string& directory,
                    const std::string& state, const std::vector<FileRecord>& files) {
  Snapshot snapshot{version, directory, state, files};
  return atomicWrite(backupFolder / pathFromUTF8(kManifestName), encodeSnapshot(snapshot));
}

namespace {

// The first pass of a restore: every check, nothing written. `manifest` is readManifest's answer
// for the backup folder.
Result<RestorePlan> planRestore(const std::string& configDir, const fs::path& backupFolder,
                                const Result<Snapshot>& manifest, NewerManifests newer) {
  if (!manifest) return fail(manifest.error());
  RestorePlan plan{*manifest, {}};
  const Snapshot& snapshot = plan.snapshot;
  if (os::cleanPath(snapshot.directory) != os::cleanPath(configDir)) return failText(kManifestInvalid);
  if (!versionRulesHold(snapshot)) return failText(kManifestInvalid);
  if (snapshot.state == "restored") return failText(kAlreadyRestored);
  if (snapshot.state != "applied" && snapshot.state != "pending") return failText(kBadState);

  const fs::path home = pathFromUTF8(configDir);
  for (const FileRecord& record : snapshot.files) {
    bool repeated = std::any_of(plan.files.begin(), plan.files.end(),
                                [&](const PlannedFile& p) { return p.record.name == record.name; });
    if (!isKnownFileName(record.name) || repeated) return failText(kBadFileName);
    auto entry = checkEntry(home, backupFolder, record, newer);
    if (!entry) return fail(entry.error());
    plan.files.push_back(std::move(*entry));
  }
  return plan;
}

}  // namespace

RestoreOutcome restoreLatest(const std::string& configDir) {
  const fs::path root = backupRoot(configDir);
  auto entries = secureAndReadBackupRoot(root);
  if (!entries) return {{}, fail(entries.error())};
  for (const os::FolderEntry& entry : *entries) {
    if (entry.kind != os::FolderEntry::Kind::Folder) continue;  // links are skipped too
    fs::path folder = root / pathFromUTF8(entry.name);
    // Another account's folder in the user's root was planted there.
    if (!ownedByUser(folder)) return {pathToUTF8(folder), failText(kForeignBackupRoot)};
    return {pathToUTF8(folder), restoreSnapshot(configDir, folder)};
  }
  return {{}, failText(kNoBackup)};
}

Result<fs::path> chosenBackupFolder(const std::string& configDir, std::string_view name) {
  if (!isPlainName(name)) return failText(kBadBackupName);
  const fs::path root = backupRoot(configDir);
  auto entries = secureAndReadBackupRoot(root);
  if (!entries) return fail(entries.error());
  // Only a name exactly as listed counts, so no spelling the system would resolve otherwise
  // (letter case or trailing dots on Windows) reaches a folder.
  auto found = std::find_if(entries->begin(), entries->end(),
                            [&](const os::FolderEntry& entry) { return entry.name == name; });
  if (found == entries->end() || found->kind == os::FolderEntry::Kind::Other) {
    return failText(kUnknownBackup);
  }
  fs::path folder = root / pathFromUTF8(name);
  if (found->kind == os::FolderEntry::Kind::Link || !ownedByUser(folder)) {
    return failText(kForeignBackupRoot);
  }
  return folder;
}

RestoreOutcome restoreChosen(const std::string& configDir, std::string_view name) {
  auto folder = chosenBackupFolder(configDir, name);
  if (!folder) return {{}, fail(folder.error())};
  return {pathToUTF8(*folder), restoreSnapshot(configDir, *folder)};
}

WalkBackOutcome restoreOriginal(const std::string& configDir) {
  WalkBackOutcome outcome;
  const fs::path root = backupRoot(configDir);
  auto entries = secureAndReadBackupRoot(root);
  if (!entries) {
    outcome.status = fail(entries.error());
    return outcome;
  }
  const auto stop = [&outcome](const std::string& name, const Error& error) {
    std::string done = outcome.restored.empty()
                           ? std::string("未恢复任何备份")
                           : "已恢复较新的 " + std::to_string(outcome.restored.size()) + " 个备份";
    outcome.stoppedAt = name;
    outcome.status = fail(done + "，在备份 " + name + " 处停止：" + error.message);
  };
  for (const os::FolderEntry& entry : *entries) {
    if (entry.kind != os::FolderEntry::Kind::Folder) continue;  // links are never backups
    fs::path folder = root / pathFromUTF8(entry.name);
    if (!ownedByUser(folder)) {
      stop(entry.name, Error{std::string(kForeignBackupRoot)});
      return outcome;
    }
    if (!needsRestore(folder)) continue;
    if (auto status = restoreSnapshot(configDir, folder); !status) {
      stop(entry.name, status.error());
      return outcome;
    }
    outcome.restored.push_back(pathToUTF8(folder));
  }
  if (outcome.restored.empty()) outcome.status = failText(kNothingToWalkBack);
  return outcome;
}

Result<std::optional<std::string>> readBackupFile(const fs::path& path, std::size_t maxBytes) {
  return readInBackup(path, maxBytes);
}

Result<Snapshot> readManifest(const fs::path& backupFolder) {
  auto text = readInBackup(backupFolder / pathFromUTF8(kManifestName), kManifestReadLimit);
  if (!text && text.error().message == kForeignBackupRoot) return fail(text.error());
  if (!text || !*text) return failText(kManifestUnreadable);
  auto decoded = decodeSnapshot(**text);
  if (!decoded) return failText(kManifestInvalid);
  return decoded;
}

Status checkRestore(const std::string& configDir, const fs::path& backupFolder) {
  auto plan = planRestore(configDir, backupFolder, readManifest(backupFolder), std::nullopt);
  if (!plan) return fail(plan.error());
  return {};
}

Status checkRestore(const std::string& configDir, const fs::path& backupFolder,
                    const Result<Snapshot>& manifest, std::span<const Result<Snapshot>> newer) {
  auto plan = planRestore(configDir, backupFolder, manifest, newer);
  if (!plan) return fail(plan.error());
  return {};
}

Status restoreSnapshot(const std::string& configDir, const fs::path& backupFolder) {
  auto plan = planRestore(configDir, backupFolder, readManifest(backupFolder), std::nullopt);
  if (!plan) return fail(plan.error());
  for (const PlannedFile& file : plan->files) {
    if (auto status = putBack(file); !status) return status;
  }
  const Snapshot& snapshot = plan->snapshot;
  return saveSnapshot(backupFolder, snapshot.version, snapshot.directory, "restored", snapshot.files);
}

}  // namespace zarmo
