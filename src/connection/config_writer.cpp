#include "connection/config_writer.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/path.h"
#include "base/toml_nesting.h"
#include "connection/backup.h"
#include "connection/request_rules.h"
#include "connection/toml_writer.h"
#include "integration/shell.h"
#include "os/os.h"
#include "os/sha256.h"

namespace zarmo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnreadable = "无法读取现有 config.toml";
constexpr std::string_view kUnparsable = "现有 config.toml 无法解析，已停止写入；请先修复原配置";
constexpr std::string_view kConfigIsLink = "检测到配置文件是符号链接，请手动处理，原文件未更改";

// "yyyymmddThhmmss.nnnnnnnnnZ" in UTC: 26 characters, so byte order is time order.
std::string backupFolderName(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto nanos = duration_cast<nanoseconds>(now.time_since_epoch());
  auto day = floor<days>(nanos);
  year_month_day date{sys_days(day)};
  hh_mm_ss time{nanos - day};
  char name[96];
  std::snprintf(name, sizeof name, "%04d%02u%02uT%02d%02d%02d.%09lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()),
                static_cast<long long>(time.subseconds().count()));
  return name;
}

// Sets model, provider and reasoning effort in one table; an empty effort removes the key.
void applyModel(toml::table& table, const Connection& connection) {
  table.insert_or_assign("model", connection.model);
  table.insert_or_assign("model_provider", std::string(kInstallerProvider));
  if (connection.reasoning.empty()) {
    table.erase("model_reasoning_effort");
  } else {
    table.insert_or_assign("model_reasoning_effort", connection.reasoning);
  }
}

// Steps that change only the document in memory. A top-level `profile` key goes whatever it
// holds: today's Codex refuses to start with it, while older ones still read the profile table it
// names, so that table gets the connection too.
Status updateDocument(toml::table& document, const Connection& connection, ConfigChanges& changes) {
  if (auto method = document["forced_login_method"].value<std::string>(); method == "chatgpt") {
    return failText("现有配置强制使用 ChatGPT 登录，请先确认并解除 forced_login_method 限制");
  }
  applyModel(document, connection);

  if (document.contains("profile")) {
    changes.legacyProfileRemoved = true;
    if (auto profile = document["profile"].value<std::string>(); profile && !profile->empty()) {
      if (toml::table* named = document["profiles"][*profile].as_table()) applyModel(*named, connection);
    }
    document.erase("profile");
  }

  if (!document["model_providers"].is_table()) {
    document.insert_or_assign("model_providers", toml::table{});
  }
  toml::table provider{{"name", connection.providerName},
                       {"base_url", connection.baseURL},
                       {"wire_api", "responses"},
                       {"supports_websockets", false},
                       {"experimental_bearer_token", connection.key}};
  document["model_providers"].as_table()->insert_or_assign(kInstallerProvider, std::move(provider));
  return {};
}

void notePreview(const toml::table& document, ConfigPreview& preview) {
  // The old text keeps its comments and layout only when it already is in the written form.
  if (preview.current) {
    try {
      auto rendered = renderTOML(document);
      preview.layoutKept = rendered && *rendered == *preview.current;
    } catch (...) {
      preview.layoutKept = false;
    }
  }
}

// Makes the backup folder with its manifest in state "pending" and a copy of the current file.
// Returns the record for the manifest's later updates.
Result<FileRecord> backUp(const fs::path& configPath, const fs::path& folder,
                          const std::string& configDir, const std::string& newText) {
  if (auto status = protectPath(folder, true); !status) return fail(status.error());

  if (auto link = os::isSymbolicLink(configPath); link && *link) return failText(kConfigIsLink);

  FileRecord record{std::string(kConfigFileName), false, {}, digest(newText)};
  auto old = os::readFileIfPresent(configPath, kConfigReadLimit);
  if (!old) return fail(old.error());
  if (*old) {
    record.existed = true;
    record.originalHash = digest(**old);
    if (auto status = atomicWrite(folder / pathFromUTF8(kConfigFileName), **old); !status) {
      return fail(status.error());
    }
  }
  if (auto status = saveSnapshot(folder, 2, configDir, "pending", {record}); !status) {
    return fail(status.error());
  }
  return record;
}

// Steps that need no file but config.toml's text: the request's checks, the document read and
// changed in memory, and the new text. With `preview`, what the old document holds is noted too.
Result<std::string> renderUpdatedConfig(const std::string& configDir, Connection& connection,
                                        ConfigChanges& changes, ConfigPreview* preview) {
  if (auto status = validateRequest(connection); !status) return fail(status.error());
  // The tree is many times the size of its text; it is gone before the copies on disk are made.
  auto document = loadConfig(configDir);
  if (!document) return fail(document.error());
  if (preview != nullptr) notePreview(*document, *preview);
  if (auto status = updateDocument(*document, connection, changes); !status) return fail(status.error());
  Result<std::string> text = failText("无法生成配置");
  try {
    text = renderTOML(*document);
  } catch (...) {
  }
  if (!text) return failText("无法生成配置");
  return text;
}


}  // namespace

Result<toml::table> loadConfig(const std::string& configDir) {
  auto text = os::readFileIfPresent(pathFromUTF8(configDir) / pathFromUTF8(kConfigFileName),
                                    kConfigReadLimit);
  if (!text) return failText(kUnreadable);
  if (!*text) return toml::table{};
  return parseConfig(**text);
}

Result<toml::table> parseConfig(std::string_view text) {
  if (!tomlNestingWithin(text)) return failText(kUnparsable);
  try {
    return toml::parse(text);
  } catch (...) {
    return failText(kUnparsable);
  }
}

ConfigWriteResult writeConfig(const std::string& configDir, Connection connection) {
  ConfigChanges changes;
  auto text = renderUpdatedConfig(configDir, connection, changes, nullptr);
  if (!text) return {{}, fail(text.error())};

  const fs::path home = pathFromUTF8(configDir);
  const fs::path root = home / pathFromUTF8(kBackupRootName);
  const fs::path folder = root / backupFolderName(std::chrono::system_clock::now());
  if (auto status = os::createFolders(home); !status) return {{}, status};
  if (auto status = os::createFolders(root); !status) return {{}, status};
  if (auto status = secureBackupRoot(root); !status) return {{}, status};
  if (auto status = os::createFolderExclusive(folder); !status) return {{}, status};

  const fs::path configPath = home / pathFromUTF8(kConfigFileName);
  auto record = backUp(configPath, folder, configDir, *text);
  if (!record) return {{}, fail(record.error())};

  const std::string backup = pathToUTF8(folder);
  if (!atomicWrite(configPath, *text)) {
    if (restoreSnapshot(configDir, folder)) return {backup, failText("写入失败，已自动恢复原配置")};
    return {backup, fail("写入失败，自动恢复未完成，请从备份恢复：" + backup)};
  }
  // Anything longer than what was written cannot match it. The bytes on disk are compared with
  // the text whose digest the manifest records, which needs no second digest.
  auto written = os::readFileIfPresent(configPath, text->size());
  if (!written || !*written || **written != *text) {
    return {backup, failText("写入后校验失败，请使用恢复按钮")};
  }
  if (!saveSnapshot(folder, 2, configDir, "applied", {*record})) {
    return {backup, failText("配置已写入，但备份状态更新失败，请保留备份")};
  }
  return {backup, {}, changes};
}

Result<ConfigPreview> previewConfig(const std::string& configDir, Connection connection) {
  ConfigPreview preview;
  const fs::path home = pathFromUTF8(configDir);
  const fs::path configPath = home / pathFromUTF8(kConfigFileName);
  // Read first so the layout check compares with the very bytes shown.
  auto current = os::readFileIfPresent(configPath, kConfigReadLimit);
  if (current) preview.current = std::move(*current);
  auto text = renderUpdatedConfig(configDir, connection, preview.changes, &preview);
  if (!text) return fail(text.error());
  preview.next = std::move(*text);

  // The refusals writeConfig gives before it writes, in its order, looked at without writing.
  auto root = os::folderAccess(home / pathFromUTF8(kBackupRootName));
  if (root && (root->isLink || !root->ownedByUser)) return failText(kForeignBackupRoot);
  if (auto link = os::isSymbolicLink(configPath); link && *link) return failText(kConfigIsLink);
  if (!current) return fail(current.error());
  return preview;
}

}  // namespace zarmo
