#include "report/report.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <future>
#include <type_traits>
#include <utility>

#include "base/path.h"
#include "base/redactor.h"
#include "base/shown_url.h"
#include "base/text.h"
#include "base/toml.h"
#include "base/version.h"
#include "connection/backup.h"
#include "connection/backup_history.h"
#include "connection/config_writer.h"
#include "integration/ccswitch.h"
#include "integration/chatgpt.h"
#include "os/os.h"
#include "os/powershell.h"
#include "os/proxy_setting.h"
#include "report/doctor_section.h"

namespace zarmo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProviderKey = "zarmo_installer";
constexpr std::string_view kWindowsOnly = "仅 Windows 可用";
constexpr std::size_t kShownDetailLimit = 400;  // bytes of an item's detail, cut after redaction

ReportItem ok(std::string label, std::string detail) {
  return {std::move(label), ItemState::ok, std::move(detail), {}};
}
ReportItem attention(std::string label, std::string detail) {
  return {std::move(label), ItemState::attention, std::move(detail), {}};
}
ReportItem unknown(std::string label, std::string detail) {
  return {std::move(label), ItemState::unknown, std::move(detail), {}};
}

// A value from a file or a program, as one line of valid text. Not cut: the redactor sees it
// whole, and the detail it ends up in is cut after that.
std::string shown(std::string_view text) {
  return toValidUTF8(trimSpace(text.substr(0, text.find_first_of("\r\n"))));
}

// An item whose detail says in the user's words what the system's error means; the error itself
// goes only into the copyable text, for whoever helps.
ReportItem withSystem(ReportItem item, std::string_view error) {
  item.system = shown(error);
  return item;
}

// A word of one of the tables, or the word itself.
std::string wordText(std::initializer_list<std::pair<std::string_view, std::string_view>> table,
                     std::string_view word) {
  for (const auto& [key, text] : table) {
    if (key == word) return std::string(text);
  }
  return std::string(word);
}

// The report's words for the state words of a backup, a job and a step.
std::string backupStateText(std::string_view state) {
  return wordText({{"pending", "写入未确认"}, {"applied", "已写入"}, {"restored", "已恢复"}}, state);
}

std::string jobStateText(std::string_view state) {
  return wordText({{"idle", "未开始"}, {"running", "运行中"}, {"complete", "已完成"},
                   {"attention", "部分步骤需处理"}, {"preview", "演示已结束"}},
                  state);
}

std::string stepStateText(std::string_view state) {
  return wordText({{"pending", "等待开始"}, {"running", "处理中"}, {"done", "已完成"},
                   {"error", "需处理"}, {"skipped", "已跳过"}, {"preview", "仅演示"}},
                  state);
}


// "2025-01-01 08:00:00 UTC" for a backup folder's name; the name itself when it is not a time.
std::string backupTimeText(const std::string& name) {
  std::string time = timeOfBackupName(name);
  if (time.empty()) return shown(name);
  return time.substr(0, 10) + " " + time.substr(11, 8) + " UTC";
}

// Starts work on a thread of its own, joined when its future goes; runs it in place when no
// thread can be had.
template <class Work>
std::future<std::invoke_result_t<Work>> inBackground(Work work) {
  try {
    return std::async(std::launch::async, work);
  } catch (...) {
    return std::async(std::launch::deferred, std::move(work));
  }
}

// ---- Codex home and config.toml ------------------------------------------------------------

ReportSection homeSection(const ReportInput& input) {
  ReportSection section{"Codex 目录", {}};
  auto fromVariable = os::environmentVariable("CODEX_HOME");
  const bool fromEnvironment = fromVariable && !fromVariable->empty();
  section.items.push_back(ok("位置", input.configDir + (fromEnvironment ? "（来自 CODEX_HOME）" : "（默认位置）")));

  const fs::path home = pathFromUTF8(input.configDir);
  auto access = os::folderAccess(home);
  if (!access) {
    // A first-time user has no Codex home yet: the first write makes it.
    std::error_code error;
    if (!fs::exists(home, error) && !error) {
      section.items.push_back(ok("状态", "尚未创建；首次写入时创建"));
    } else {
      section.items.push_back(withSystem(attention("状态", "无法访问这个文件夹"), access.error().message));
    }
    return section;
  }
  if (access->isLink) {
    section.items.push_back(attention("状态", "是链接，指向别处"));
    return section;
  }
  std::error_code error;
  if (!fs::is_directory(home, error)) {
    section.items.push_back(attention("状态", "存在，但不是文件夹"));
    return section;
  }
  auto writable = os::folderWritable(home);
  if (!writable) {
    section.items.push_back(withSystem(unknown("状态", "存在，无法确认能否写入"), writable.error().message));
  } else if (!*writable) {
    section.items.push_back(attention("状态", "存在，但当前用户不能写入"));
  } else {
    section.items.push_back(ok("状态", "存在，可以写入"));
  }
  return section;
}

// A text value of a table, as the report shows it.
std::string valueText(const toml::node_view<const toml::node>& node) {
  if (!node) return "未设置";
  if (auto text = node.value<std::string>()) return text->empty() ? "（空）" : shown(*text);
  return "（不是文本）";
}

std::string modelLine(const toml::table& table, std::string_view key) {
  return valueText(toml::node_view<const toml::node>(table.get(key)));
}

struct ConfigFacts {
  std::string providerURL;  // the address the proxy line is about; empty when config.toml has none
};

// A top-level `profile` key is the legacy form today's Codex refuses to start with; older Codex
// still reads the profile table it names, so that table's values are shown beside the top level.
void describeModel(ReportSection& section, const toml::table& document) {
  const toml::table* profile = nullptr;
  std::string profileName;
  if (const toml::node* legacy = document.get("profile")) {
    auto name = legacy->value<std::string>();
    if (name && !name->empty()) {
      profileName = shown(*name);
      profile = document["profiles"][*name].as_table();
    }
    std::string value = !name ? "（不是文本）" : name->empty() ? "（空）" : profileName;
    section.items.push_back(attention("profile", "顶层 profile = " + value + "：" +
                                                     std::string(kLegacyProfileReason) +
                                                     "；写入连接时会移除"));
  } else {
    section.items.push_back(ok("profile", "未设置，使用顶层设置"));
  }
  for (auto [label, key] : {std::pair{"当前供应商", "model_provider"}, std::pair{"模型", "model"},
                            std::pair{"推理强度", "model_reasoning_effort"}}) {
    std::string detail = std::string("顶层 ") + key + " = " + modelLine(document, key);
    if (profile != nullptr) detail += "；profile " + profileName + "：" + modelLine(*profile, key);
    section.items.push_back(ok(label, detail));
  }
}

// Profiles in files of their own beside config.toml ("<name>.config.toml", chosen with
// `codex --profile <name>`): each with the provider and model it sets, by file name only.
void describeProfileFiles(ReportSection& section, const fs::path& home) {
  constexpr std::string_view kSuffix = ".config.toml";
  constexpr std::size_t kShownFiles = 20;
  const std::string label = "profile 文件";
  auto entries = os::listFolder(home);
  if (!entries) return;  // the Codex home's own item says why
  std::vector<std::string> names;
  for (const os::FolderEntry& entry : *entries) {
    if (entry.kind != os::FolderEntry::Kind::Folder && entry.name.size() > kSuffix.size() &&
        entry.name.ends_with(kSuffix)) {
      names.push_back(entry.name);
    }
  }
  if (names.empty()) {
    section.items.push_back(ok(label, "没有 <名称>.config.toml 文件"));
    return;
  }
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < std::min(names.size(), kShownFiles); ++i) {
    const std::string fileName = shown(names[i]);
    const std::string profile = shown(names[i].substr(0, names[i].size() - kSuffix.size()));
    auto text = os::readFileIfPresent(home / pathFromUTF8(names[i]), kConfigReadLimit);
    if (!text || !*text) {
      section.items.push_back(
          unknown(fileName, "无法读取" + (text ? std::string() : "：" + shown(text.error().message))));
      continue;
    }
    auto document = parseConfig(**text);
    if (!document) {
      section.items.push_back(attention(fileName, "无法解析；用 --profile " + profile + " 启动的 Codex 会出错"));
      continue;
    }
    auto provider = (*document)["model_provider"].value<std::string>();
    std::string detail = "model_provider = " + modelLine(*document, "model_provider") +
                         "，model = " + modelLine(*document, "model") + "；用 --profile " + profile +
                         " 启动的 Codex 会使用这些设置";
    if (provider && *provider != kProviderKey) {
      section.items.push_back(attention(fileName, detail + "，而不是本工具写入的供应商"));
    } else {
      section.items.push_back(ok(fileName, detail));
    }
  }
  if (names.size() > kShownFiles) {
    section.items.push_back(ok(label, "另有 " + std::to_string(names.size() - kShownFiles) + " 个未列出"));
  }
}

ConfigFacts describeProvider(ReportSection& section, const toml::table& document) {
  ConfigFacts facts;
  const toml::table* providers = document["model_providers"].as_table();
  const toml::table* entry = providers ? (*providers)[kProviderKey].as_table() : nullptr;
  const bool active = document["model_provider"].value<std::string>() == kProviderKey;
  if (entry == nullptr) {
    std::string detail = "没有 model_providers.zarmo_installer 条目";
    section.items.push_back(active ? attention("安装器条目", detail + "，但 model_provider 指向它")
                                   : ok("安装器条目", detail));
  } else {
    auto url = (*entry)["base_url"].value<std::string>();
    if (url) facts.providerURL = shown(shownURL(*url));
    section.items.push_back(ok("安装器条目", "已存在，base_url = " + (url ? facts.providerURL : "未设置")));
    auto key = (*entry)["experimental_bearer_token"].value<std::string>();
    if (!key || key->empty()) {
      section.items.push_back(attention("密钥", "安装器条目没有密钥"));
    } else {
      section.items.push_back(ok("密钥", "已设置 " + maskSecret(trimSpace(*key))));
    }
  }
  // The active provider's address, when it is another one.
  if (auto name = document["model_provider"].value<std::string>(); name && !active && providers) {
    if (auto url = (*providers)[*name]["base_url"].value<std::string>()) {
      facts.providerURL = shown(shownURL(*url));
    }
  }
  if (auto method = document["forced_login_method"].value<std::string>()) {
    std::string detail = "forced_login_method = " + shown(*method);
    section.items.push_back(*method == "chatgpt"
                                ? attention("登录方式", detail + "：写入连接前需解除此限制")
                                : ok("登录方式", detail));
  }
  return facts;
}

ConfigFacts configSection(const ReportInput& input, ReportSection& section, Redactor& redactor) {
  section.title = "config.toml";
  const fs::path home = pathFromUTF8(input.configDir);
  ConfigFacts facts;
  auto text = os::readFileIfPresent(home / pathFromUTF8(kConfigFileName), kConfigReadLimit);
  if (!text) {
    section.items.push_back(withSystem(unknown("文件", "无法读取现有 config.toml"), text.error().message));
  } else if (!*text) {
    section.items.push_back(ok("文件", "不存在；写入连接时会新建"));
  } else {
    section.items.push_back(ok("文件", "存在，" + std::to_string((*text)->size()) + " 字节"));
    auto document = parseConfig(**text);
    if (!document) {
      section.items.push_back(attention("解析", document.error().message));
    } else {
      section.items.push_back(ok("解析", "可以解析"));
      redactor.addConfig(*document);
      describeModel(section, *document);
      facts = describeProvider(section, *document);
    }
  }
  describeProfileFiles(section, home);
  auto auth = os::openRegularFile(home / "auth.json");
  if (!auth) {
    section.items.push_back(withSystem(unknown("auth.json", "无法查看是否存在"), auth.error().message));
  } else {
    section.items.push_back(ok("auth.json", *auth ? "存在（内容不读取）" : "不存在"));
  }
  return facts;
}

// ---- Backups -----------------------------------------------------------------------------

ReportSection backupSection(const ReportInput& input) {
  ReportSection section{"备份", {}};
  const fs::path root = pathFromUTF8(input.configDir) / pathFromUTF8(kBackupRootName);
  auto access = os::folderAccess(root);
  if (!access) {
    section.items.push_back(ok("备份数量", "0（还没有备份目录）"));
    return section;
  }
  if (access->isLink || !access->ownedByUser) {
    section.items.push_back(attention("备份目录", std::string(kForeignBackupRoot)));
    return section;
  }
  auto entries = readBackupRoot(root);
  if (!entries) {
    section.items.push_back(unknown("备份数量", entries.error().message));
    return section;
  }
  std::vector<std::string> folders;  // newest first; links and files are no backups
  for (const os::FolderEntry& entry : *entries) {
    if (entry.kind == os::FolderEntry::Kind::Folder) folders.push_back(entry.name);
  }
  section.items.push_back(ok("备份数量", std::to_string(folders.size())));
  if (folders.empty()) return section;

  const fs::path newest = root / pathFromUTF8(folders.front());
  std::string state = "清单无法读取";
  bool restored = false;
  if (auto manifest = readBackupFile(newest / pathFromUTF8(kManifestName), kManifestReadLimit);
      manifest && *manifest) {
    auto snapshot = decodeSnapshot(**manifest);
    state = snapshot ? backupStateText(shown(snapshot->state)) : "清单无效";
    restored = snapshot && snapshot->state == "restored";
  }
  section.items.push_back(ok("最近一次", backupTimeText(folders.front()) + "，" + state));
  // A backup already restored refuses a second restore: that is the normal end of a way back.
  if (restored) {
    section.items.push_back(ok("恢复检查", "最近一次备份已恢复，无需再恢复"));
  } else if (Status accepted = checkRestore(input.configDir, newest); !accepted) {
    section.items.push_back(attention("恢复检查", "现在恢复会被拒绝：" + accepted.error().message));
  } else {
    section.items.push_back(ok("恢复检查", "现在可以恢复最近一次备份"));
  }
  return section;
}

// ---- Environment -------------------------------------------------------------------------

// The upper-case name first, as the HTTP clients read them.
std::optional<std::pair<std::string, std::string>> variable(std::string_view upper) {
  std::string lower;
  for (char c : upper) lower += lowerASCII(c);
  for (const std::string& name : {std::string(upper), lower}) {
    if (auto value = os::environmentVariable(name); value && !value->empty()) {
      return std::pair{name, *value};
    }
  }
  return std::nullopt;
}

ReportSection environmentSection(const std::string& providerURL, Redactor& redactor) {
  ReportSection section{"环境变量", {}};
  if (auto key = os::environmentVariable("OPENAI_API_KEY")) redactor.addSecret(trimSpace(*key));
  if (auto url = os::environmentVariable("OPENAI_BASE_URL")) redactor.addURL(*url);
  for (std::string_view name : {"OPENAI_API_KEY", "OPENAI_BASE_URL"}) {
    auto value = os::environmentVariable(name);
    section.items.push_back(value ? attention(std::string(name), "已设置（值不显示），可能影响 Codex 的连接")
                                  : ok(std::string(name), "未设置"));
  }
  auto home = os::environmentVariable("CODEX_HOME");
  section.items.push_back(ok("CODEX_HOME", home && !home->empty() ? shown(*home) : "未设置"));
  for (std::string_view name : {"HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY"}) {
    auto set = variable(name);
    if (set) redactor.addURL(set->second);
    section.items.push_back(ok(std::string(name), set ? set->first + " = " + shown(shownURL(set->second))
                                                      : "未设置"));
  }
  auto route = os::proxyFor(providerURL);
  std::string label = "服务地址的代理";
  if (!route) {
    section.items.push_back(withSystem(unknown(label, providerURL + "：无法确定走哪个代理"), route.error().message));
  } else {
    section.items.push_back(ok(label, providerURL + " → " + *route));
  }
  return section;
}

// ---- Software ----------------------------------------------------------------------------

ReportItem chatGPTItem(const Context& context) {
  const std::string label = "ChatGPT 桌面版";
  auto presence = detectChatGPT(context);
  if (!presence) return ok(label, std::string(kWindowsOnly));
  switch (*presence) {
    case Presence::installed: return ok(label, "已安装");
    case Presence::unknown: return unknown(label, "检测未完成（超时或 PowerShell 无法运行）");
    case Presence::missing: break;
  }
  return attention(label, os::findProgram("winget.exe") ? "未安装；可用 winget 安装"
                                                         : "未安装；未找到 winget，需从微软商店安装");
}

ReportItem ccSwitchItem(const Context& context) {
  const std::string label = "CC Switch";
  auto presence = detectCCSwitch(context);
  if (!presence) return ok(label, std::string(kWindowsOnly));
  if (!presence->known) return unknown(label, "检测未完成（超时或 PowerShell 无法运行）");
  std::string versions;
  for (const std::string& version : presence->versions) {
    versions += (versions.empty() ? "" : "、") + shown(version);
  }
  if (presence->installed) return ok(label, "已安装" + (versions.empty() ? "" : " " + versions));
  if (!versions.empty()) {
    return attention(label, "已安装 " + versions + "，低于需要的 " + std::string(kCCSwitchVersion));
  }
  return attention(label, "未安装");
}

// Codex writes into its home on every start (helper links under tmp/, and the home itself when
// it is missing), and a program may write into the user's home. The version query gets a home of
// its own in the system's temporary folder, removed with all it holds afterwards, so the report
// changes nothing of the user's.
class ThrowAwayHome {
 public:
  static Result<ThrowAwayHome> make() {
    std::error_code error;
    fs::path temporary = fs::temp_directory_path(error);
    if (error) return fail(os::errorText(error));
    auto suffix = os::randomBytes(8);
    if (!suffix) return fail(suffix.error());
    std::string name = "zarmo-codex-version-";
    for (unsigned char byte : *suffix) name += "0123456789abcdef"[byte >> 4], name += "0123456789abcdef"[byte & 15];
    fs::path folder = temporary / name;
    if (auto made = os::createFolderExclusive(folder); !made) return fail(made.error());
    return ThrowAwayHome(folder);
  }
  ThrowAwayHome(ThrowAwayHome&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
  ThrowAwayHome& operator=(ThrowAwayHome&&) = delete;
  ~ThrowAwayHome() {
    if (!folder_.empty()) removeTree(folder_, 0);
  }

  const fs::path& path() const { return folder_; }
  // CODEX_HOME and the home folder variables, all pointing here.
  std::vector<std::pair<std::string, std::string>> variables() const {
    std::string text = pathToUTF8(folder_);
    return {{"CODEX_HOME", text}, {"HOME", text}, {"USERPROFILE", text}};
  }

 private:
  explicit ThrowAwayHome(fs::path folder) : folder_(std::move(folder)) {}

  // Links are removed as links, never followed; the depth is bounded as for any outside input.
  static void removeTree(const fs::path& folder, int depth) {
    if (auto entries = os::listFolder(folder); entries && depth < 32) {
      for (const os::FolderEntry& entry : *entries) {
        fs::path path = folder / pathFromUTF8(entry.name);
        if (entry.kind == os::FolderEntry::Kind::Folder) {
          removeTree(path, depth + 1);
        } else {
          std::error_code ignored;
          fs::remove(path, ignored);
        }
      }
    }
    std::error_code ignored;
    fs::remove(folder, ignored);
  }

  fs::path folder_;
};

// The line that names the version ("codex-cli 0.177.3"), as Codex may print warnings around it:
// the first that begins with "codex", else the first with a dotted number, else the first line.
std::string versionLine(std::string_view output) {
  std::string numbered, first;
  while (!output.empty()) {
    std::size_t end = output.find('\n');
    std::string line = trimSpace(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.starts_with("codex")) return line;
    if (numbered.empty() && line.find_first_of("0123456789") != std::string::npos &&
        line.find('.') != std::string::npos) {
      numbered = line;
    }
    if (first.empty()) first = line;
  }
  return numbered.empty() ? first : numbered;
}

ReportItem codexItem(const Context& context) {
  const std::string label = "Codex CLI";
  std::vector<std::string> found;
  std::optional<fs::path> first;
  std::string firstName;
  for (const std::string& name : os::commandFileNames("codex")) {
    if (auto path = os::findProgram(name)) {
      found.push_back(pathToUTF8(*path));
      if (!first) first = *path, firstName = name;
    }
  }
  // Most Windows users have the desktop app alone, which needs no CLI.
  if (!first && os::platformName() == "windows") return ok(label, "搜索路径中没有 codex（只用桌面版时无需安装）");
  if (!first) return attention(label, "搜索路径中没有 codex");
  std::string where;
  for (const std::string& path : found) where += (where.empty() ? "" : "、") + path;

  auto home = ThrowAwayHome::make();
  if (!home) return unknown(label, where + "；codex --version 未运行：" + shown(home.error().message));
  std::string output;
  Status status;
  if (firstName.ends_with(".cmd") || firstName.ends_with(".ps1")) {
    // Scripts run through PowerShell, which quotes their arguments the way cmd.exe needs.
    std::string script;
    for (const auto& [name, value] : home->variables()) {
      script += "$env:" + name + "=" + os::powerShellQuoted(value) + "; ";
    }
    auto run = os::powershell(script + "& " + os::powerShellQuoted(pathToUTF8(*first)) + " --version",
                              context);
    output = run.output;
    status = run.status;
  } else {
    auto run = os::runProgram({.program = firstName, .args = {"--version"},
                               .deadline = context.deadline(), .captureOutput = true,
                               .context = context, .environment = home->variables()});
    output = run.output;
    status = run.status;
  }
  if (!status) {
    return withSystem(unknown(label, where + "；codex --version 未完成（超时或无法运行）"), status.error().message);
  }
  std::string version = shown(versionLine(output));
  return ok(label, where + "；" + (version.empty() ? "版本未输出" : version));
}

ReportItem policyItem(const Context& context) {
  const std::string label = "PowerShell 执行策略";
  auto run = os::windowsPowerShell(
      "'' + (Get-ExecutionPolicy -Scope CurrentUser) + ' ' + (Get-ExecutionPolicy)", context);
  if (!run) return ok(label, std::string(kWindowsOnly));
  if (!run->status) return withSystem(unknown(label, "检测未完成"), run->status.error().message);
  std::string line = shown(run->output);
  std::size_t space = line.find(' ');
  std::string user = line.substr(0, space);
  std::string effective = space == std::string::npos ? "" : line.substr(space + 1);
  std::string detail = "当前用户 " + user + "，生效 " + effective;
  if (effective == "Restricted" || effective == "AllSigned") {
    return attention(label, detail + "；codex.ps1 可能无法运行，可改用 codex.cmd");
  }
  return ok(label, detail);
}

// ---- Last job ----------------------------------------------------------------------------

ReportSection jobSection(const Job& job) {
  ReportSection section{"最近一次任务", {}};
  if (job.steps.empty()) {
    section.items.push_back(ok("任务", "本次运行尚未执行安装任务"));
    return section;
  }
  section.items.push_back(ok("任务", job.running ? "运行中" : jobStateText(job.state)));
  for (const Step& step : job.steps) {
    std::string detail = stepStateText(step.state) + (step.detail.empty() ? "" : "：" + shown(step.detail));
    section.items.push_back(step.state == "error" ? attention(step.name, detail) : ok(step.name, detail));
  }
  return section;
}

ReportSection programSection(bool preview) {
  return {"程序",
          {ok("版本", std::string(kVersion)),
           ok("系统", std::string(os::platformName()) + " · " + std::string(os::architectureName())),
           ok("预览模式", preview ? "开启：系统、目录位置、备份和任务为本机实际情况，其余为演示数据" : "关闭")}};
}

// Made-up values for the parts of the report that preview mode does not look at, in the form
// they take on this system.
std::vector<ReportSection> previewSections(const ReportInput& input) {
  const bool windows = os::platformName() == "windows";
  const std::string only = std::string(kWindowsOnly);
  return {
      {"Codex 目录", {ok("位置", input.configDir), ok("状态", "存在，可以写入")}},
      {"config.toml",
       {ok("文件", "存在，812 字节"), ok("解析", "可以解析"), ok("profile", "未设置，使用顶层设置"),
        ok("当前供应商", "顶层 model_provider = zarmo_installer"),
        ok("模型", "顶层 model = preview-model"),
        ok("推理强度", "顶层 model_reasoning_effort = medium"),
        ok("安装器条目", "已存在，base_url = https://api.example.com/v1"),
        ok("密钥", "已设置 sk-****demo"), ok("profile 文件", "没有 <名称>.config.toml 文件"),
        ok("auth.json", "不存在")}},
      {"环境变量",
       {ok("OPENAI_API_KEY", "未设置"), ok("OPENAI_BASE_URL", "未设置"), ok("CODEX_HOME", "未设置"),
        ok("HTTPS_PROXY", "未设置"), ok("HTTP_PROXY", "未设置"), ok("NO_PROXY", "未设置"),
        ok("服务地址的代理", "https://api.example.com/v1 → 直连（系统未设置代理）")}},
      {"软件",
       {ok("ChatGPT 桌面版", windows ? "已安装" : only),
        windows ? attention("CC Switch", "未安装") : ok("CC Switch", only),
        ok("Codex CLI", windows ? "C:\\Users\\演示用户\\AppData\\Roaming\\npm\\codex.cmd；codex-cli 0.0.0"
                                : "/usr/local/bin/codex；codex-cli 0.0.0"),
        ok("PowerShell 执行策略", windows ? "当前用户 RemoteSigned，生效 RemoteSigned" : only)}},
  };
}

}  // namespace

// Every detail and system text, whatever it came from, through the one redactor that learned
// the report's secrets.
static void redactItems(Report& report, const Redactor& redactor) {
  for (ReportSection& section : report.sections) {
    for (ReportItem& item : section.items) {
      item.detail = cutUTF8(redactor.redact(item.detail), kShownDetailLimit);
      item.system = cutUTF8(redactor.redact(item.system), kShownDetailLimit);
    }
  }
}

// The same machine as the preview page: its system, Codex home, backup history and demonstration
// job are real (read only); nothing runs.
Report previewReport(const ReportInput& input) {
  Report report;
  report.preview = true;
  std::vector<ReportSection> madeUp = previewSections(input);
  report.sections.push_back(programSection(true));
  report.sections.push_back(std::move(madeUp[0]));
  report.sections.push_back(std::move(madeUp[1]));
  report.sections.push_back(backupSection(input));
  report.sections.push_back(std::move(madeUp[2]));
  report.sections.push_back(std::move(madeUp[3]));
  report.sections.push_back(codexTurnsSection(previewDoctor({input.configDir})));
  report.sections.push_back(jobSection(input.lastJob));
  redactItems(report, Redactor());
  return report;
}

Report buildReport(const ReportInput& input, const Context& context) {
  // The outside programs run side by side while the files are read here.
  const Context programs = context.withTimeout(kReportProgramTimeout);
  auto chatGPT = inBackground([programs] { return chatGPTItem(programs); });
  auto ccSwitch = inBackground([programs] { return ccSwitchItem(programs); });
  auto codex = inBackground([programs] { return codexItem(programs); });
  auto policy = inBackground([programs] { return policyItem(programs); });

  Report report;
  report.sections.push_back(programSection(false));
  report.sections.push_back(homeSection(input));
  Redactor redactor;
  ReportSection config;
  ConfigFacts facts = configSection(input, config, redactor);
  report.sections.push_back(std::move(config));
  report.sections.push_back(backupSection(input));

  const std::string providerURL = facts.providerURL.empty() ? shownURL(input.defaultBaseURL)
                                                            : facts.providerURL;
  report.sections.push_back(environmentSection(providerURL, redactor));
  report.sections.push_back(
      {"软件", {chatGPT.get(), ccSwitch.get(), codex.get(), policy.get()}});
  report.sections.push_back(codexTurnsSection(diagnose({input.configDir})));
  report.sections.push_back(jobSection(input.lastJob));

  redactItems(report, redactor);
  return report;
}

}  // namespace zarmo
