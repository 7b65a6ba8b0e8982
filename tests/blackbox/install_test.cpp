// The install job through the built program: /api/install starts it, /api/state shows its steps
// move, and the outside programs are fakes first on PATH. The CC Switch step of this build has no
// pinned installer digest, so it only ever finishes when CC Switch is detected already.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fakes.h"
#include "support/named_process.h"
#include "support/program_harness.h"
#include "support/temp_dir.h"

namespace zarmo::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kWorking = "正在处理，请保持安装器运行";
constexpr const char* kBusy = "已有任务正在运行";

// powershell.exe as the three detections see it: ChatGPT by its package, CC Switch by its
// uninstall entry. `chatgpt` and `ccswitch` are the actions of each section.
std::string detections(const std::string& chatgpt, const std::string& ccswitch) {
  return "when arg Get-AppxPackage\n" + chatgpt + "\nwhen arg Uninstall\n" + ccswitch + "\n";
}

std::string connection(bool chatgpt, bool ccswitch, bool configure) {
  json body = {{"providerName", "Acme"}, {"baseURL", "https://api.acme.test/v1"},
               {"model", "acme-large"},  {"key", "sk-acme-0123456789"},
               {"reasoning", "high"},    {"chatgpt", chatgpt},
               {"ccswitch", ccswitch},   {"configure", configure}};
  return body.dump();
}

// The program with fakes of powershell.exe, winget.exe and the URL opener, and a Codex home
// folder of its own.
struct Installer {
  TempDir dir;
  FakePrograms fakes;
  std::filesystem::path home = dir.path() / "codex";
  std::unique_ptr<Program> program;

  // In a process table of its own: it sees only the client processes the test starts there.
  explicit Installer(const std::string& powershell, std::vector<std::string> flags = {}) {
    for (const char* name : {"powershell.exe", "winget.exe", "xdg-open"}) fakes.install(name);
    fakes.scenario("powershell.exe", powershell);
    ProgramOptions options;
    options.args = {"-no-browser"};
    options.args.insert(options.args.end(), flags.begin(), flags.end());
    for (auto& [name, value] : fakes.environment()) options.env.emplace_back(name, value);
    options.env.emplace_back("CODEX_HOME", home.string());
    options.ownProcessTable = true;
    program = std::make_unique<Program>(std::move(options));
    if (!program->ready()) ADD_FAILURE() << "no start-up lines: " << program->stderrText();
  }

  json job() const {
    HTTPReply reply = program->api("GET", "/api/state");
    EXPECT_EQ(reply.status, 200);
    return json::parse(reply.body)["job"];
  }

  // Polls the job until `until` holds for it; returns every distinct job seen, in order.
  std::vector<json> watch(const std::function<bool(const json&)>& until,
                          std::chrono::milliseconds limit = 20s) const {
    std::vector<json> seen;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      json now = job();
      if (seen.empty() || seen.back() != now) seen.push_back(now);
      if (until(now)) return seen;
      std::this_thread::sleep_for(30ms);
    }
    ADD_FAILURE() << "job did not get there; last: " << seen.back().dump();
    return seen;
  }
  std::vector<json> watchToEnd() const {
    return watch([](const json& job) { return !job["running"].get<bool>(); });
  }
};

json step(const json& job, std::size_t index) {
  const json& s = job["steps"][index];
  return {s["id"], s["state"], s["detail"]};
}

TEST(Install, RouteChecksComeInOrder) {
  Installer installer("sleep 1500\nstdout installed");
  Program& program = *installer.program;
  auto error = [](const HTTPReply& reply) { return json::parse(reply.body)["error"].get<std::string>(); };

  HTTPReply none = program.api("POST", "/api/install", connection(false, false, false));
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(error(none), "至少选择一项操作");
  HTTPReply bad = program.api("POST", "/api/install", R"({"configure":true,"baseURL":"x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(error(bad), kBusy);
  EXPECT_EQ(installer.job()["state"], "idle");

  // Connection fields are not looked at when config is not selected.
  HTTPReply started = program.api("POST", "/api/install", R"({"chatgpt":true})");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, "{\"started\":true}\n");

  // While it runs: the same 400s first, then 409 for install, restore and quit alike.
  EXPECT_EQ(program.api("POST", "/api/install", "{}").status, 400);
  EXPECT_EQ(program.api("POST", "/api/install", R"({"configure":true})").status, 400);
  HTTPReply again = program.api("POST", "/api/install", R"({"ccswitch":true})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error(again), kBusy);
  HTTPReply restore = program.api("POST", "/api/restore", "{}");
  EXPECT_EQ(restore.status, 409);
  EXPECT_EQ(error(restore), "请等待安装结束");
  HTTPReply quit = program.api("POST", "/api/quit", "{}");
  EXPECT_EQ(quit.status, 409);
  EXPECT_EQ(error(quit), "安装中，请等待结束再退出");

  json end = installer.watchToEnd().back();
  EXPECT_EQ(end["state"], "complete");
  EXPECT_EQ(step(end, 1), json({"ccswitch", "skipped", "未选择此项"}));
  EXPECT_EQ(program.api("POST", "/api/quit", "{}").status, 200);
  EXPECT_EQ(program.waitExit(), 0);
}

TEST(Install, StepsMoveFromPendingThroughRunningToTheirEnd) {
  // ChatGPT's detection fails after a while; the later steps still run.
  Installer installer(detections("sleep 800\nexit 1", "stdout installed") +
                      "when arg Get-Process\nexit 0\n");
  ASSERT_EQ(installer.program->api("POST", "/api/install", connection(true, true, true)).status, 200);
  std::vector<json> seen = installer.watchToEnd();

  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0]["state"], "running");
  EXPECT_EQ(step(seen[0], 0), json({"chatgpt", "running", kWorking}));
  EXPECT_EQ(step(seen[0], 1), json({"ccswitch", "pending", ""}));
  EXPECT_EQ(step(seen[0], 2), json({"config", "pending", ""}));
  const json& end = seen.back();
  EXPECT_EQ(end["state"], "attention");
  EXPECT_EQ(step(end, 0), json({"chatgpt", "error", "无法检查 ChatGPT 的安装状态"}));
  EXPECT_EQ(step(end, 1), json({"ccswitch", "done", "已完成并复查"}));
  EXPECT_EQ(step(end, 2),
            json({"config", "done", "配置已写入并校验；请重开 ChatGPT，模型可用性仍需实际对话确认"}));

  // The config step wrote for real, with a backup that the job reports.
  std::string config = readFile(installer.home / "config.toml");
  EXPECT_NE(config.find("acme-large"), std::string::npos) << config;
  std::string backup = end["backup"];
  EXPECT_TRUE(backup.starts_with((installer.home / "zarmo-installer-backups").string())) << backup;
  EXPECT_TRUE(std::filesystem::is_directory(backup));
}

TEST(Install, MissingCCSwitchIsNeverInstalledWithoutAPinnedDigest) {
  Installer installer(detections("stdout installed", "exit 0"));
  ASSERT_EQ(installer.program->api("POST", "/api/install", connection(true, true, false)).status, 200);
  json end = installer.watchToEnd().back();
  EXPECT_EQ(end["state"], "attention");
  EXPECT_EQ(step(end, 0), json({"chatgpt", "done", "已完成并复查"}));
  EXPECT_EQ(step(end, 1),
            json({"ccswitch", "error", "此版本未内置 CC Switch 安装包的 SHA-256 校验值，已停止安装"}));
  EXPECT_EQ(step(end, 2), json({"config", "skipped", "未选择此项"}));
  EXPECT_EQ(installer.fakes.calls("winget.exe").size(), 0u);
}

TEST(Install, RunningClientBlocksTheConfigStepOnly) {
  Installer installer("exit 0");
  NamedProcess codex(*installer.program, installer.dir.path() / "clients", "Codex");
  ASSERT_EQ(installer.program->api("POST", "/api/install", connection(false, false, true)).status, 200);
  json end = installer.watchToEnd().back();
  EXPECT_EQ(end["state"], "attention");
  EXPECT_EQ(step(end, 0), json({"chatgpt", "skipped", "未选择此项"}));
  EXPECT_EQ(step(end, 2),
            json({"config", "error",
                  "请先保存当前任务，完全退出 ChatGPT、Codex 和 CC Switch，再重试配置"}));
  EXPECT_EQ(end["backup"], "");
  EXPECT_FALSE(std::filesystem::exists(installer.home / "config.toml"));
}

TEST(Install, ANewInstallReplacesTheFinishedJob) {
  Installer installer(detections("sleep 1000\nstdout installed", "stdout installed") +
                      "when arg Get-Process\nexit 0\n");
  Program& program = *installer.program;
  ASSERT_EQ(program.api("POST", "/api/install", connection(false, false, true)).status, 200);
  json first = installer.watchToEnd().back();
  ASSERT_EQ(first["state"], "complete");
  ASSERT_NE(first["backup"], "");

  ASSERT_EQ(program.api("POST", "/api/install", connection(true, true, false)).status, 200);
  json second = installer.job();
  EXPECT_TRUE(second["running"].get<bool>());
  EXPECT_EQ(second["state"], "running");
  EXPECT_EQ(second["backup"], "");
  EXPECT_EQ(step(second, 1), json({"ccswitch", "pending", ""}));
  EXPECT_EQ(step(second, 2), json({"config", "pending", ""}));
  EXPECT_EQ(installer.watchToEnd().back()["state"], "complete");
}

TEST(Install, PreviewWalksEveryStepAndTouchesNothing) {
  Installer installer("exit 1", {"-preview"});
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(installer.program->api("POST", "/api/install", connection(true, true, true)).status, 200);
  std::vector<json> seen = installer.watchToEnd();
  auto took = std::chrono::steady_clock::now() - started;

  // Each step is seen running, then preview; three steps take at least 3 × 750 ms.
  EXPECT_GE(took, 2250ms);
  const std::string previewed = "预览完成；未下载、安装或写入配置";
  for (std::size_t i = 0; i < 3; ++i) {
    std::vector<std::string> states;
    for (const json& job : seen) {
      std::string state = job["steps"][i]["state"];
      if (states.empty() || states.back() != state) states.push_back(state);
    }
    if (!states.empty() && states.front() == "pending") states.erase(states.begin());
    EXPECT_EQ(states, (std::vector<std::string>{"running", "preview"})) << i;
    EXPECT_EQ(seen.back()["steps"][i]["detail"], previewed);
  }
  EXPECT_EQ(seen.back()["state"], "preview");
  EXPECT_TRUE(installer.fakes.calls("powershell.exe").empty());
  EXPECT_FALSE(std::filesystem::exists(installer.home));
}

TEST(OpenChatGPT, PreviewAnswersWithoutRunningAnything) {
  Installer installer("exit 1", {"-preview"});
  HTTPReply reply = installer.program->api("POST", "/api/open/chatgpt", "{}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"message\":\"预览模式：未启动软件\"}\n");
  EXPECT_TRUE(installer.fakes.calls("powershell.exe").empty());
}

// Without the Microsoft Store the button opens ChatGPT on the web through the desktop's opener.
// (The Store app's launch through PowerShell is tested on the Windows build under Wine.)
TEST(OpenChatGPT, OpensTheWebAppThroughTheOpenerAndWorksDuringAJob) {
  Installer installer("when arg Get-AppxPackage\nsleep 1500\nstdout installed\n");
  Program& program = *installer.program;
  ASSERT_EQ(program.api("POST", "/api/install", R"({"chatgpt":true})").status, 200);
  installer.fakes.scenario("xdg-open", "exit 4");
  HTTPReply failed = program.api("POST", "/api/open/chatgpt", "{}");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(json::parse(failed.body)["error"], "无法启动 ChatGPT：exit status 4");

  installer.fakes.scenario("xdg-open", "exit 0");
  HTTPReply opened = program.api("POST", "/api/open/chatgpt", "{}");
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(json::parse(opened.body)["message"],
            "已请求打开 ChatGPT；已有进程请先保存任务并完全退出再重开。");
  EXPECT_TRUE(installer.job()["running"].get<bool>());
  EXPECT_EQ(installer.fakes.calls("xdg-open"),
            (std::vector<std::vector<std::string>>(2, {"https://chatgpt.com/"})));
  for (const auto& call : installer.fakes.calls("powershell.exe")) {
    EXPECT_EQ(call.back().find("Start-Process"), std::string::npos) << call.back();
  }
}

}  // namespace
}  // namespace zarmo::test
