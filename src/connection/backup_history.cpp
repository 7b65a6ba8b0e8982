#include "connection/backup_history.h"

#include <map>

#include "base/path.h"
#include "base/redactor.h"
#include "base/shown_url.h"
#include "base/toml.h"
#include "base/toml_nesting.h"
#include "connection/backup.h"
#include "os/os.h"
#include "os/sha256.h"

namespace zarmo {
namespace {

namespace fs = std::filesystem;

// The managed values of a config.toml text; its secrets teach the redactor.
std::optional<ManagedValues> managedValues(const std::string& text, Redactor& redactor) {
  if (!tomlNestingWithin(text)) return std::nullopt;
  try {
    toml::table document = toml::parse(text);
    redactor.addConfig(document);
    ManagedValues values;
    values.provider = document["model_provider"].value_or(std::string());
    values.model = document["model"].value_or(std::string());
    values.effort = document["model_reasoning_effort"].value_or(std::string());
    const auto entry = document["model_providers"][values.provider];
    values.name = entry["name"].value_or(std::string());
    values.baseURL = shownURL(entry["base_url"].value_or(std::string()));
    return values;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::string timeOfBackupName(const std::string& name) {
  static constexpr std::string_view kShape = "dddddddd" "Tdddddd.dddddddddZ";
  if (name.size() != kShape.size()) return {};
  for (std::size_t i = 0; i < name.size(); ++i) {
    bool digit = name[i] >= '0' && name[i] <= '9';
    if (kShape[i] == 'd' ? !digit : name[i] != kShape[i]) return {};
  }
  return name.substr(0, 4) + "-" + name.substr(4, 2) + "-" + name.substr(6, 2) + "T" +
         name.substr(9, 2) + ":" + name.substr(11, 2) + ":" + name.substr(13, 2) + name.substr(15);
}

Result<std::vector<BackupRecord>> listBackups(const std::string& configDir) {
  const fs::path home = pathFromUTF8(configDir);
  const fs::path root = backupRoot(configDir);
  if (!os::folderAccess(root)) return std::vector<BackupRecord>();
  auto entries = readBackupRoot(root);
  if (!entries) return fail(entries.error());

  // Texts known by digest, for the values after each write: the current file, and each verified
  // copy (what one write found is what the write before it left).
  std::map<std::string, std::optional<ManagedValues>> known;
  Redactor redactor;
  if (auto current = os::readFileIfPresent(home / pathFromUTF8(kConfigFileName), kConfigReadLimit);
      current && *current) {
    known.emplace(digest(**current), managedValues(**current, redactor));
  }

  // Each manifest is read once: a backup's check takes the newer ones from here.
  std::vector<std::string> names;
  std::vector<Result<Snapshot>> manifests;  // newest first, as listed
  for (const os::FolderEntry& entry : *entries) {
    if (entry.kind != os::FolderEntry::Kind::Folder) continue;  // links are never backups
    names.push_back(entry.name);
    manifests.push_back(readManifest(root / pathFromUTF8(entry.name)));
  }

  std::vector<BackupRecord> records;
  std::vector<std::string> installed;  // per record, the digest of what its write put in place
  for (std::size_t i = 0; i < names.size(); ++i) {
    BackupRecord record;
    record.name = names[i];
    record.time = timeOfBackupName(names[i]);
    const fs::path folder = root / pathFromUTF8(names[i]);
    record.folder = pathToUTF8(folder);
    const Result<Snapshot>& snapshot = manifests[i];
    record.restorable = checkRestore(configDir, folder, snapshot, std::span(manifests).first(i));
    installed.emplace_back();

    if (snapshot) {
      record.state = snapshot->state;
      for (const FileRecord& file : snapshot->files) {
        if (file.name != kConfigFileName) continue;
        record.existed = file.existed;
        installed.back() = file.installedHash;
        if (!file.existed) continue;
        auto copy = readBackupFile(folder / pathFromUTF8(kConfigFileName), kConfigReadLimit);
        if (copy && *copy && digest(**copy) == file.originalHash) {
          record.before = managedValues(**copy, redactor);
          known.emplace(file.originalHash, record.before);
        }
      }
    }
    records.push_back(std::move(record));
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (auto found = known.find(installed[i]); found != known.end()) records[i].after = found->second;
  }
  // A secret of any text read above is hidden in every value shown, whichever backup holds it.
  for (BackupRecord& record : records) {
    for (std::optional<ManagedValues>* values : {&record.before, &record.after}) {
      if (!*values) continue;
      for (std::string* value : {&(*values)->provider, &(*values)->name, &(*values)->model,
                                 &(*values)->effort, &(*values)->baseURL}) {
        *value = redactor.redact(*value);
      }
    }
    if (!record.restorable) {
      std::string& refusal = record.restorable.error().message;
      refusal = redactor.redact(refusal);
    }
  }
  return records;
}

}  // namespace zarmo
