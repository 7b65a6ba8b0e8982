// GET /api/report through the built program: the report names what it sees on a healthy machine
// and on broken ones, waits for no outside program longer than its deadline, changes no file, and
// never carries a secret the machine holds, whole or in a piece longer than the mask allows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fakes.h"
#include "support/program_harness.h"
#include "support/report_items.h"
#include "support/temp_dir.h"

namespace zarmo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The program with a fake codex on PATH and a Codex home of its own.
struct Machine {
  TempDir dir;
  FakePrograms fakes;
  fs::path home = dir.path() / "codex";
  std::unique_ptr<Program> program;

  explicit Machine(const std::string& codex = "when arg --version\nstdout codex-cli 1.2.3\n") {
    fakes.install("codex");
    fakes.scenario("codex", codex);
  }
  void start(Env env = {}, std::vector<std::string> flags = {}) {
    // A process table of its own: another test's codex must not read as a running client.
    ProgramOptions options{.ownProcessTable = true};
    options.args = {"-no-browser"};
    options.args.insert(options.args.end(), flags.begin(), flags.end());
    for (auto& [name, value] : fakes.environment()) options.env.emplace_back(name, value);
    options.env.emplace_back("CODEX_HOME", home.string());
    for (const char* name : kReportVariables) {
      options.env.emplace_back(name, std::nullopt);
    }
    options.env.insert(options.env.end(), env.begin(), env.end());
    program = std::make_unique<Program>(std::move(options));
    ASSERT_TRUE(program->ready()) << program->stderrText();
  }
  HTTPReply reply() const { return program->api("GET", "/api/report"); }
  json report() const {
    HTTPReply got = reply();
    EXPECT_EQ(got.status, 200) << got.body;
    return json::parse(got.body, nullptr, false);
  }
};

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

constexpr const char* kHealthyConfig =
    "model = \"m-top\"\nmodel_provider = \"zarmo_installer\"\nprofile = \"work\"\n"
    "[profiles.work]\nmodel = \"m-work\"\nmodel_reasoning_effort = \"high\"\n"
    "[model_providers.zarmo_installer]\nname = \"Acme\"\nbase_url = \"https://api.acme.test/v1\"\n"
    "experimental_bearer_token = \"sk-acme-0123456789abcd\"\n";

TEST(Report, HealthyMachineShowsEveryItem) {
  Machine machine;
  writeText(machine.home / "config.toml", kHealthyConfig);
  writeText(machine.home / "auth.json", "{}");
  machine.start();
  // A real config write makes the backup the report then looks at.
  json install = {{"providerName", "Acme"}, {"baseURL", "https://api.acme.test/v1"},
                  {"model", "m-top"},       {"key", "sk-acme-0123456789abcd"},
                  {"reasoning", "high"},    {"configure", true}};
  ASSERT_EQ(machine.program->api("POST", "/api/install", install.dump()).status, 200);
  for (int i = 0; i < 200; ++i) {
    json state = json::parse(machine.program->api("GET", "/api/state").body);
    if (!state["job"]["running"].get<bool>()) break;
    std::this_thread::sleep_for(30ms);
  }

  json report = machine.report();
  ASSERT_TRUE(report.is_object());
  EXPECT_FALSE(report["preview"].get<bool>());
  const std::string text = report["text"];
  for (const json& section : report["sections"]) {
    EXPECT_TRUE(has(text, "【" + section["title"].get<std::string>() + "】"));
    for (const json& i : section["items"]) {
      EXPECT_TRUE(has(text, i["label"].get<std::string>() + " [")) << i.dump();
      EXPECT_TRUE(i["state"] == "ok" || i["state"] == "attention" || i["state"] == "unknown");
    }
  }
  expectItems(report, {
      {"程序", "版本", "ok", "1.1.1"},
      {"Codex 目录", "位置", "ok", "来自 CODEX_HOME"},
      {"Codex 目录", "状态", "ok", "可以写入"},
      {"config.toml", "解析", "ok", "可以解析"},
      // The write removed the legacy profile key that was there.
      {"config.toml", "profile", "ok", "未设置"},
      {"config.toml", "profile 文件", "ok", "没有"},
      {"config.toml", "安装器条目", "ok", "https://api.acme.test/v1"},
      {"config.toml", "密钥", "ok", "sk-****abcd"},
      {"config.toml", "auth.json", "ok", "存在"},
      {"备份", "备份数量", "ok", "1"},
      {"备份", "最近一次", "ok", " UTC，已写入"},
      {"备份", "恢复检查", "ok", "可以恢复"},
      {"环境变量", "OPENAI_API_KEY", "ok", "未设置"},
      {"环境变量", "服务地址的代理", "ok", "直连"},
      {"软件", "Codex CLI", "ok", "codex-cli 1.2.3"},
      {"软件", "ChatGPT 桌面版", "ok", "仅 Windows"},
      {"最近一次任务", "任务", "ok", "已完成"},
      {"最近一次任务", "备份并写入连接", "ok", "已完成"},
  });
}

// Each broken machine shows its fault in its item; the report itself always answers.
TEST(Report, BrokenMachinesShowTheirFault) {
  struct Case {
    const char* name;
    std::string config;  // empty: no config.toml
    Env env;
    bool homeIsFile;
    ExpectedItem expect;
  };
  const Case cases[] = {
      {"unparsable config", "model = = 1\n", {}, false, "config.toml", "解析", "attention",
       "现有 config.toml 无法解析"},
      {"legacy profile key", "profile = \"gone\"\n", {}, false, "config.toml", "profile", "attention",
       "顶层 profile = gone：当前版本的 Codex 已不再支持它，遇到会拒绝启动；写入连接时会移除"},
      {"forced login", "forced_login_method = \"chatgpt\"\n", {}, false, "config.toml", "登录方式",
       "attention", "forced_login_method = chatgpt"},
      {"env override", "", {{"OPENAI_BASE_URL", "https://elsewhere.test/v1"}}, false, "环境变量",
       "OPENAI_BASE_URL", "attention", "已设置"},
      {"proxy override", "", {{"HTTPS_PROXY", "http://proxy.test:3128"}}, false, "环境变量",
       "服务地址的代理", "ok", "代理 http://proxy.test:3128"},
      {"no_proxy override", "", {{"HTTPS_PROXY", "http://proxy.test:3128"}, {"NO_PROXY", ".example"}},
       false, "环境变量", "服务地址的代理", "ok", "NO_PROXY"},
      {"home is a file", "", {}, true, "config.toml", "文件", "unknown", "无法读取现有 config.toml"},
      {"home is a file", "", {}, true, "Codex 目录", "状态", "attention", "不是文件夹"},
      {"config is a folder", "", {}, false, "config.toml", "文件", "unknown", "无法读取现有 config.toml"},
      {"no home yet", "", {}, false, "Codex 目录", "状态", "ok", "首次写入时创建"},
      {"no codex", "", {{"PATH", "/nonexistent"}}, false, "软件", "Codex CLI", "attention",
       "搜索路径中没有 codex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine;
    if (c.homeIsFile) writeText(machine.home, "not a folder");
    if (!c.config.empty()) writeText(machine.home / "config.toml", c.config);
    if (std::string(c.name) == "config is a folder") fs::create_directories(machine.home / "config.toml");
    Env env = c.env;
    if (!c.homeIsFile && c.config.empty() && std::string(c.name) != "no home yet") {
      fs::create_directories(machine.home);
    }
    machine.start(env);
    json report = machine.report();
    expectItem(report, c.expect);
    // A system error is explained on the page; its own text goes only into the copyable text.
    if (std::string(c.name) == "config is a folder") {
      auto [state, detail] = reportItem(report, "config.toml", "文件");
      EXPECT_EQ(detail, "无法读取现有 config.toml");
      EXPECT_TRUE(has(report["text"], "- 文件 [无法检查] 无法读取现有 config.toml（系统信息：")) << report["text"];
    }
  }
}

// Profiles in files of their own beside config.toml: each named with the provider and model it
// sets, a provider other than the installer's marked, nothing else of the file shown.
TEST(Report, ListsProfileFilesBesideConfigToml) {
  Machine machine;
  const std::string secret = "sk-PROFILEFILE-0123456789";
  writeText(machine.home / "config.toml", "model = \"m\"\nmodel_provider = \"zarmo_installer\"\n");
  writeText(machine.home / "work.config.toml",
            "model = \"m-work\"\nmodel_provider = \"elsewhere\"\n[model_providers.elsewhere]\n"
            "experimental_bearer_token = \"" + secret + "\"\n");
  writeText(machine.home / "home.config.toml", "model = \"m-home\"\n");
  writeText(machine.home / "broken.config.toml", "model = = 1\n");
  writeText(machine.home / "notes.toml", "model_provider = \"x\"\n");
  machine.start();
  json report = machine.report();
  expectItems(report, {
      {"config.toml", "work.config.toml", "attention",
       "model_provider = elsewhere，model = m-work；用 --profile work 启动的 Codex 会使用这些设置，而不是本工具写入的供应商"},
      {"config.toml", "home.config.toml", "ok", "model_provider = 未设置，model = m-home"},
      {"config.toml", "broken.config.toml", "attention", "无法解析；用 --profile broken 启动的 Codex 会出错"},
  });
  EXPECT_FALSE(has(report.dump(), "notes.toml"));
  EXPECT_FALSE(has(report.dump(), "PROFILEFILE"));
}

// A codex that never answers costs the report its deadline, not more, and reads as unknown.
TEST(Report, ADetectionThatHangsReadsAsUnknownWithinTheDeadline) {
  Machine machine("when any\nsleep 30000\n");
  fs::create_directories(machine.home);
  machine.start();
  auto started = std::chrono::steady_clock::now();
  json report = machine.report();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  auto [state, detail] = reportItem(report, "软件", "Codex CLI");
  EXPECT_EQ(state, "unknown") << detail;
  EXPECT_TRUE(has(detail, "codex --version 未完成")) << detail;
}

// Every file under a folder, with its bytes; the folder itself missing reads as empty.
std::map<std::string, std::string> filesUnder(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it); ++it) {
    std::ifstream file(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    files[fs::relative(it->path(), folder).string()] = it->is_regular_file() ? bytes.str() : "<folder>";
  }
  return files;
}

// Codex writes into its home (and the user's) on every start; the version query runs with a home
// of its own in the temporary folder, which it removes, and shows the version line alone.
TEST(Report, TheVersionQueryWritesNothingOfTheUsers) {
  Machine machine("when arg --version\n"
                  "touch CODEX_HOME tmp/arg0/codex-linux-sandbox\n"
                  "touch HOME .codex/was-here\n"
                  "stderr WARNING: the Codex home lies under the temporary folder\n"
                  "stdout codex-cli 9.9.9\n");
  fs::path userHome = machine.dir.path() / "user";
  fs::path temporary = machine.dir.path() / "tmp";
  writeText(userHome / "notes.txt", "mine");
  fs::create_directories(temporary);
  machine.start({{"HOME", userHome.string()}, {"TMPDIR", temporary.string()}});
  auto before = filesUnder(userHome);

  json report = machine.report();
  auto [state, detail] = reportItem(report, "软件", "Codex CLI");
  EXPECT_EQ(state, "ok") << detail;
  EXPECT_TRUE(detail.ends_with("；codex-cli 9.9.9")) << detail;
  ASSERT_EQ(machine.fakes.calls("codex").size(), 1u);  // it did run, and wrote where it was told
  EXPECT_FALSE(fs::exists(machine.home));
  EXPECT_EQ(filesUnder(userHome), before);
  EXPECT_TRUE(filesUnder(temporary).empty());
}

// Every piece of a secret longer than four bytes, for searching a text for it.
std::vector<std::string> piecesOf(const std::string& secret) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i + 5 <= secret.size(); ++i) pieces.push_back(secret.substr(i, 5));
  return pieces;
}

TEST(Report, HoldsNoSecret) {
  const std::vector<std::string> secrets = {
      "sk-TOPLEVELkey0123456789", "sk-PROFILEkey9876543210", "sk-OLDENTRYkeyQWERTYUIOP",
      "sk-AUTHJSONkeyZXCVBNMASD", "sk-ENVIRONkeyPOIUYTREWQ", "hunter2Pw0rdXqZ"};
  Machine machine;
  writeText(machine.home / "config.toml",
            "model_provider = \"zarmo_installer\"\nprofile = \"p\"\n"
            "experimental_bearer_token = \"" + secrets[0] + "\"\n"
            "[profiles.p]\nmodel = \"m\"\nexperimental_bearer_token = \"" + secrets[1] + "\"\n"
            "[model_providers.zarmo_installer]\nname = \"Old\"\n"
            "base_url = \"https://user:" + secrets[5] + "@api.old.test/v1\"\n"
            "experimental_bearer_token = \"" + secrets[2] + "\"\n");
  writeText(machine.home / "auth.json", "{\"OPENAI_API_KEY\":\"" + secrets[3] + "\"}");
  machine.start({{"OPENAI_API_KEY", secrets[4]},
                 {"HTTPS_PROXY", "http://alice:" + secrets[5] + "@proxy.test:8080"},
                 {"HTTP_PROXY", "alice:" + secrets[5] + "@proxy.test:8080"}});
  HTTPReply reply = machine.reply();
  ASSERT_EQ(reply.status, 200);
  json report = json::parse(reply.body);
  const std::string text = report["text"];
  for (const std::string& secret : secrets) {
    for (const std::string& piece : piecesOf(secret)) {
      EXPECT_FALSE(has(reply.body, piece)) << piece;
      EXPECT_FALSE(has(text, piece)) << piece;
    }
  }
  // The masked key is still there to tell keys apart, and the proxy without its user.
  EXPECT_TRUE(has(text, "sk-****UIOP"));
  EXPECT_TRUE(has(text, "http://proxy.test:8080"));
}

TEST(Report, ChangesNoFile) {
  Machine machine;
  writeText(machine.home / "config.toml", kHealthyConfig);
  machine.start();
  auto before = fs::last_write_time(machine.home / "config.toml");
  std::vector<std::string> names;
  (void)machine.report();
  for (const auto& entry : fs::recursive_directory_iterator(machine.home)) {
    names.push_back(entry.path().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{(machine.home / "config.toml").string()});
  EXPECT_EQ(fs::last_write_time(machine.home / "config.toml"), before);
}

TEST(Report, PreviewShowsMadeUpValuesAndRunsNothing) {
  Machine machine;
  machine.start({}, {"-preview"});
  json report = machine.report();
  EXPECT_TRUE(report["preview"].get<bool>());
  EXPECT_TRUE(has(report["text"], "界面预览"));
  // The machine the preview page shows: this system, its Codex home and its (missing) backups.
  EXPECT_TRUE(has(reportItem(report, "程序", "系统").second, "linux"));
  EXPECT_EQ(reportItem(report, "Codex 目录", "位置").second, machine.home.string());
  EXPECT_EQ(reportItem(report, "备份", "备份数量").second, "0（还没有备份目录）");
  EXPECT_TRUE(machine.fakes.calls("codex").empty());
  EXPECT_FALSE(fs::exists(machine.home));
}

TEST(Report, GoesThroughThePipeline) {
  Machine machine;
  machine.start();
  EXPECT_EQ(machine.program->request("GET", "/api/report").status, 401);
  EXPECT_EQ(machine.program->request("GET", "/api/report",
                                     {{"X-Installer-Token", machine.program->token()},
                                      {"Origin", "http://evil.test"}})
                .status,
            403);
  EXPECT_EQ(machine.program->api("POST", "/api/report", "{}").status, 404);
  EXPECT_EQ(machine.program->api("HEAD", "/api/report").status, 405);
}

}  // namespace
}  // namespace zarmo::test
