// The environment report of the Windows exe under Wine, with fake powershell.exe, winget.exe and
// codex.exe first on Wine's PATH: the Windows detections (the ChatGPT app, CC Switch with its
// version, the execution policy, codex.exe --version, WinHTTP's proxy) on a healthy machine and
// on broken ones, a detection that hangs, and the planted secrets.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fakes.h"
#include "support/program_harness.h"
#include "support/report_items.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace zarmo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr const char* kHealthy =
    "when arg Get-AppxPackage\nstdout installed\n"
    "when arg Uninstall\nstdout installed\nstdout version 4.0.51\n"
    "when arg Get-ExecutionPolicy\nstdout Undefined RemoteSigned\n"
    "when any\nexit 0\n";

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct WineMachine {
  TempDir dir;
  FakePrograms fakes;
  fs::path home = dir.path() / "codex";

  WineMachine(const std::string& powershell, const std::string& codex) {
    for (const char* name : {"powershell.exe", "winget.exe", "codex.exe"}) {
      fakes.install(name, windowsBuildFolder() / "tests" / "fake_program.exe");
    }
    fakes.scenario("powershell.exe", powershell);
    fakes.scenario("codex.exe", codex);
  }

  // Starts the exe, asks for the report once and quits.
  std::pair<json, std::string> report(Env env = {}) {
    ProgramOptions options = wineProgram(fakes, home);
    for (const char* name : kReportVariables) {
      options.env.emplace_back(name, std::nullopt);
    }
    options.env.insert(options.env.end(), env.begin(), env.end());
    Program program(std::move(options));
    EXPECT_TRUE(program.ready()) << program.stderrText();
    HTTPReply reply = program.api("GET", "/api/report");
    EXPECT_EQ(reply.status, 200) << reply.body;
    (void)program.api("POST", "/api/quit", "{}");
    return {json::parse(reply.body, nullptr, false), reply.body};
  }
};

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(WineReport, HealthyMachine) {
  WineMachine machine(kHealthy, "when arg --version\nstdout codex-cli 1.2.3\n");
  writeText(machine.home / "config.toml",
            "model_provider = \"zarmo_installer\"\nmodel = \"m\"\n"
            "[model_providers.zarmo_installer]\nname = \"A\"\nbase_url = \"https://api.acme.test/v1\"\n"
            "experimental_bearer_token = \"sk-acme-0123456789abcd\"\n");
  auto [report, body] = machine.report();
  expectItems(report, {
      {"程序", "系统", "ok", "windows"},
      {"Codex 目录", "状态", "ok", "可以写入"},
      {"config.toml", "解析", "ok", "可以解析"},
      {"config.toml", "密钥", "ok", "sk-****abcd"},
      {"软件", "ChatGPT 桌面版", "ok", "已安装"},
      {"软件", "CC Switch", "ok", "4.0.51"},
      {"软件", "Codex CLI", "ok", "codex-cli 1.2.3"},
      {"软件", "PowerShell 执行策略", "ok", "当前用户 Undefined，生效 RemoteSigned"},
      {"环境变量", "服务地址的代理", "ok", "https://api.acme.test/v1 → "},
  });
}

TEST(WineReport, BrokenMachines) {
  struct Case {
    const char* name;
    std::string powershell;
    std::string config;
    Env env;
    ExpectedItem expect;
  };
  const std::string missing = "when arg Get-ExecutionPolicy\nstdout Restricted Restricted\nwhen any\nexit 0\n";
  const Case cases[] = {
      {"apps missing, policy restricted", missing, "", {}, "软件", "ChatGPT 桌面版", "attention",
       "可用 winget 安装"},
      {"apps missing, policy restricted", missing, "", {}, "软件", "PowerShell 执行策略", "attention",
       "Restricted"},
      {"old CC Switch", "when arg Uninstall\nstdout version 3.9.0\nwhen any\nexit 0\n", "", {}, "软件",
       "CC Switch", "attention", "3.9.0"},
      {"PowerShell fails", "when any\nexit 1\n", "", {}, "软件", "CC Switch", "unknown", "检测未完成"},
      {"unparsable config", kHealthy, "model = = 1\n", {}, "config.toml", "解析", "attention",
       "现有 config.toml 无法解析"},
      {"legacy profile key", kHealthy, "profile = \"gone\"\n", {}, "config.toml", "profile", "attention",
       "当前版本的 Codex 已不再支持它"},
      {"env override", kHealthy, "", {{"OPENAI_API_KEY", "sk-environment-0123456789"}}, "环境变量",
       "OPENAI_API_KEY", "attention", "已设置"},
      {"env proxy", kHealthy, "", {{"HTTPS_PROXY", "http://u:pw0rdSecret@proxy.test:8080"}}, "环境变量",
       "服务地址的代理", "ok", "代理 http://proxy.test:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WineMachine machine(c.powershell, "when arg --version\nstdout codex-cli 1.2.3\n");
    if (!c.config.empty()) writeText(machine.home / "config.toml", c.config);
    fs::create_directories(machine.home);
    auto [report, body] = machine.report(c.env);
    expectItem(report, c.expect);
    EXPECT_FALSE(has(body, "pw0rdSecret"));
    EXPECT_FALSE(has(body, "0123456789"));
  }
}

// A config.toml that cannot be read (a folder), and a PowerShell and a codex.exe that never
// answer: the report still comes, with the hanging detections unknown after their deadline.
TEST(WineReport, UnreadableConfigAndHangingDetections) {
  WineMachine machine("when any\nsleep 30000\n", "when any\nsleep 30000\n");
  fs::create_directories(machine.home / "config.toml");
  auto started = std::chrono::steady_clock::now();
  auto [report, body] = machine.report();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
  for (const char* label : {"ChatGPT 桌面版", "CC Switch", "Codex CLI", "PowerShell 执行策略"}) {
    EXPECT_EQ(reportItem(report, "软件", label).first, "unknown") << label;
  }
  expectItem(report, {"config.toml", "文件", "unknown", "无法读取现有 config.toml"});
}

}  // namespace
}  // namespace zarmo::test
