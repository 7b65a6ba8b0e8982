#include "report/report.h"

#include <functional>
#include <future>
#include <type_traits>
#include <utility>

#include "base/path.h"
#include "base/redactor.h"
#include "base/text.h"
#include "base/toml.h"
#include "base/version.h"
#include "connection/backup.h"
#include "connection/config_writer.h"
#include "integration/ccswitch.h"
#include "integration/chatgpt.h"
#include "os/os.h"
#include "os/powershell.h"
#include "os/proxy_setting.h"

namespace zarmo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProviderKey = "zarmo_installer";
constexpr std::string_view kWindowsOnly = "仅 Windows 可用";
constexpr std::size_t kShownDetailLimit = 400;  // bytes of an item's detail, cut after redaction

ReportItem ok(std::string label, std::string detail) {
  return {std::move(label), ItemState::ok, std::move(detail)};
}
ReportItem attention(std::string label, std::string detail) {
  return {std::move(label), ItemState::attention, std::move(detail)};
}
ReportItem unknown(std::string label, std::string detail) {
  return {std::move(label), ItemState::unknown, std::move(detail)};
}

// A value from a file or a program, as one line of valid text. Not cut: the redactor sees it
// whole, and the detail it ends up in is cut after that.
std::string shown(std::string_view text) {
  return toValidUTF8(trimSpace(text.substr(0, text.find_first_of("\r\n"))));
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
    section.items.push_back(
        attention("状态", "不存在或无法访问；写入配置时会新建（" + shown(access.error().message) + "）"));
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
    section.items.push_back(unknown("状态", "存在，无法确认能否写入：" + shown(writable.error().message)));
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

void describeModel(ReportSection& section, const toml::table& document) {
  const toml::table* profile = nullptr;
  std::string profileName;
  if (auto name = document["profile"].value<std::string>(); name && !name->empty()) {
    profileName = shown(*name);
    const toml::table* profiles = document["profiles"].as_table();
    profile = profiles ? (*profiles)[*name].as_table() : nullptr;
    if (profile == nullptr) {
      section.items.push_back(attention("profile", profileName + "：现有 profile 未找到，请先修复配置"));
    } else {
      section.items.push_back(ok("profile", profileName + "（已找到）"));
    }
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
    if (url) facts.providerURL = shown(redactURL(*url));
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
      facts.providerURL = shown(redactURL(*url));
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
    section.items.push_back(unknown("文件", "无法读取现有 config.toml：" + shown(text.error().message)));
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
  auto auth = os::openRegularFile(home / "auth.json");
  if (!auth) {
    section.items.push_back(unknown("auth.json", "无法查看：" + shown(auth.error().message)));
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
  if (auto manifest = readBackupFile(newest / pathFromUTF8(kManifestName), kManifestReadLimit);
      manifest && *manifest) {
    auto snapshot = decodeSnapshot(**manifest);
    state = snapshot ? "状态 " + shown(snapshot->state) : "清单无效";
  }
  section.items.push_back(ok("最近一次", shown(folders.front()) + "，" + state));
  if (Status accepted = checkRestore(input.configDir, newest); !accepted) {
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
    section.items.push_back(ok(std::string(name), set ? set->first + " = " + shown(redactURL(set->second))
                                                      : "未设置"));
  }
  auto route = os::proxyFor(providerURL);
  std::string label = "服务地址的代理";
  if (!route) {
    section.items.push_back(unknown(label, providerURL + "：" + shown(route.error().message)));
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
  if (!status) return unknown(label, where + "；codex --version 未完成：" + shown(status.error().message));
  std::string version = shown(versionLine(output));
  return ok(label, where + "；" + (version.empty() ? "版本未输出" : version));
}

ReportItem policyItem(const Context& context) {
  const std::string label = "PowerShell 执行策略";
  auto run = os::windowsPowerShell(
      "'' + (Get-ExecutionPolicy -Scope CurrentUser) + ' ' + (Get-ExecutionPolicy)", context);
  if (!run) return ok(label, std::string(kWindowsOnly));
  if (!run->status) return unknown(label, "检测未完成：" + shown(run->status.error().message));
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
  section.items.push_back(ok("任务", job.running ? "运行中" : "状态 " + job.state));
  for (const Step& step : job.steps) {
    std::string detail = step.state + (step.detail.empty() ? "" : "：" + shown(step.detail));
    section.items.push_back(step.state == "error" ? attention(step.name, detail) : ok(step.name, detail));
  }
  return section;
}

ReportSection programSection(bool preview) {
  return {"程序",
          {ok("版本", std::string(kVersion)),
           ok("系统", std::string(os::platformName()) + " · " + std::string(os::architectureName())),
           ok("预览模式", preview ? "开启" : "关闭")}};
}

}  // namespace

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

  const std::string providerURL = facts.providerURL.empty() ? redactURL(input.defaultBaseURL)
                                                            : facts.providerURL;
  report.sections.push_back(environmentSection(providerURL, redactor));
  report.sections.push_back(
      {"软件", {chatGPT.get(), ccSwitch.get(), codex.get(), policy.get()}});
  report.sections.push_back(jobSection(input.lastJob));

  // Every detail, whatever it came from, through the one redactor that learned all of the above.
  for (ReportSection& section : report.sections) {
    for (ReportItem& item : section.items) {
      item.detail = cutUTF8(redactor.redact(item.detail), kShownDetailLimit);
    }
  }
  return report;
}

}  // namespace zarmo
