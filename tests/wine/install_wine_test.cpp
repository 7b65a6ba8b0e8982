// The install job of the Windows build under Wine: all three steps of the test-pinned program
// (tests/zarmo-codex-installer-pinned.exe) with fake powershell.exe, winget.exe, msiexec.exe and
// icacls.exe first on Wine's PATH, the CC Switch installer fetched from a local server, and the
// keep-awake hold checked against the real SetThreadExecutionState; the ChatGPT app's launch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fakes.h"
#include "support/program_harness.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/test_server.h"
#include "support/wine.h"

namespace zarmo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kX64 = "CC-Switch-v4.0.50-Windows.msi";

std::string pinnedInstaller() {
  return readFile(fs::path(kSourceDir) / "tests" / "wine" / "pinned" / kX64);
}

// The test-pinned program with the download server as its HTTP proxy, and none of the machine's
// proxy settings or a 64-bit host's architecture in the way.
ProgramOptions pinnedProgram(const FakePrograms& fakes, const fs::path& codexHome,
                             const TestServer& download) {
  ProgramOptions options = wineProgram(fakes, codexHome);
  options.launcher = {"wine",
                      (windowsBuildFolder() / "tests" / "zarmo-codex-installer-pinned.exe").string()};
  options.env.insert(options.env.end(),
                     {{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(download.port())},
                      {"http_proxy", std::nullopt},
                      {"NO_PROXY", std::nullopt},
                      {"no_proxy", std::nullopt},
                      {"PROCESSOR_ARCHITEW6432", std::nullopt},
                      {"LC_ALL", "C.UTF-8"}});
  return options;
}

std::vector<std::string> lastArgument(const std::vector<std::vector<std::string>>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) out.push_back(call.empty() ? "" : call.back());
  return out;
}

TEST(WineInstall, AllThreeStepsWithTheirOutsidePrograms) {
  // The installer's address is http://ccswitch.test/...; as the HTTP proxy, this server receives
  // the request in absolute form and answers it itself.
  const std::string installer = pinnedInstaller();
  TestServer download([&](const ReceivedRequest& request) {
    CannedReply reply;
    if (request.target.starts_with("http://ccswitch.test") &&
        request.target.ends_with(std::string("/v4.0.50/") + kX64)) {
      reply.body = installer;
    } else {
      reply.status = 404;
    }
    return reply;
  });

  TempDir dir;
  FakePrograms fakes;
  for (const char* name : {"powershell.exe", "winget.exe", "msiexec.exe", "icacls.exe"}) {
    fakes.install(name, windowsBuildFolder() / "tests" / "fake_program.exe");
  }
  // Detections in run order: ChatGPT before and after winget.exe, CC Switch before and after
  // msiexec.exe, then the running-client check.
  fakes.scenario("powershell.exe",
                 "when call 2\nstdout installed\nwhen call 4\nstdout installed\nwhen any\nexit 0");
  fakes.scenario("msiexec.exe", "exit 3010");  // success, restart needed

  // Wine gives the program its own %LocalAppData% from the prefix's profile; start without a
  // cached installer there so that the download really happens.
  const char* prefix = std::getenv("WINEPREFIX");
  ASSERT_NE(prefix, nullptr) << "run tests/wine/run.sh";
  const fs::path users = fs::path(prefix) / "drive_c" / "users";
  for (const auto& user : fs::directory_iterator(users)) {
    fs::remove_all(user.path() / "AppData" / "Local" / "ZarmoCodexInstaller");
  }
  const fs::path home = dir.path() / "Users" / "张三" / ".codex";
  Program program(pinnedProgram(fakes, home, download));
  ASSERT_TRUE(program.ready(90s)) << program.stderrText();

  json body = {{"providerName", "Acme"}, {"baseURL", "https://api.acme.test/v1"},
               {"model", "acme-large"},  {"key", "sk-acme-0123456789"},
               {"chatgpt", true},        {"ccswitch", true},
               {"configure", true}};
  HTTPReply started = program.api("POST", "/api/install", body.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  json job;
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    job = json::parse(program.api("GET", "/api/state").body)["job"];
    if (!job["running"].get<bool>()) break;
    std::this_thread::sleep_for(100ms);
  }

  ASSERT_EQ(job["state"], "complete") << job.dump();
  for (const json& step : job["steps"]) EXPECT_EQ(step["state"], "done") << step.dump();

  auto detections = lastArgument(fakes.calls("powershell.exe"));
  ASSERT_EQ(detections.size(), 5u);
  for (std::size_t i : {0, 1}) EXPECT_NE(detections[i].find("Get-AppxPackage"), std::string::npos);
  for (std::size_t i : {2, 3}) EXPECT_NE(detections[i].find("Uninstall"), std::string::npos);
  EXPECT_NE(detections[4].find("Get-Process"), std::string::npos);
  EXPECT_EQ(fakes.calls("winget.exe").size(), 1u);

  auto installs = fakes.calls("msiexec.exe");
  ASSERT_EQ(installs.size(), 1u);
  ASSERT_EQ(installs[0].size(), 4u);
  EXPECT_EQ(installs[0][0], "/i");
  EXPECT_EQ(installs[0][2], "/passive");
  EXPECT_EQ(installs[0][3], "/norestart");
  // C:\users\NAME\AppData\Local\ZarmoCodexInstaller\downloads\FILE, verified and kept there.
  const std::string cached = installs[0][1];
  const std::string tail = std::string("\\AppData\\Local\\ZarmoCodexInstaller\\downloads\\") + kX64;
  ASSERT_TRUE(cached.starts_with("C:\\users\\") && cached.ends_with(tail)) << cached;
  std::string relative = cached.substr(3);
  for (char& c : relative) c = c == '\\' ? '/' : c;
  EXPECT_EQ(readFile(fs::path(prefix) / "drive_c" / relative), installer);
  ASSERT_EQ(download.requests().size(), 1u);
  EXPECT_TRUE(download.requests()[0].target.starts_with("http://ccswitch.test"))
      << download.requests()[0].target;
  ASSERT_NE(download.requests()[0].header("User-Agent"), nullptr);
  EXPECT_EQ(*download.requests()[0].header("User-Agent"), "ZarmoCodexInstaller/1.1.1");

  EXPECT_NE(readFile(home / "config.toml").find("acme-large"), std::string::npos);
  EXPECT_TRUE(std::string(job["backup"]).starts_with(windowsPath(home) + "\\zarmo-installer-backups\\"))
      << job["backup"];
  EXPECT_FALSE(fakes.calls("icacls.exe").empty());
  EXPECT_EQ(program.api("POST", "/api/quit", "{}").status, 200);
  EXPECT_EQ(program.waitExit(60s), 0);
}

// Windows Installer's own exit codes: 1641 (installed, restart started) is a success like 3010,
// 1618 (another installation runs) has its own message. msiexec.exe gets a shown window that may
// take the foreground; the detections stay hidden.
TEST(WineInstall, InstallerExitCodesAndWindow) {
  const std::string installer = pinnedInstaller();
  TestServer download([&](const ReceivedRequest& request) {
    CannedReply reply;
    if (request.target.ends_with(std::string("/v4.0.50/") + kX64)) {
      reply.body = installer;
    } else {
      reply.status = 404;
    }
    return reply;
  });
  struct {
    const char* exit;
    const char* state;
    const char* detail;
  } cases[] = {
      {"1641", "done", nullptr},
      {"1618", "error", "Windows 正在进行另一项安装，请等它完成后再重试安装 CC Switch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("msiexec.exe exit ") + c.exit);
    TempDir dir;
    FakePrograms fakes;
    for (const char* name : {"powershell.exe", "msiexec.exe"}) {
      fakes.install(name, windowsBuildFolder() / "tests" / "fake_program.exe");
    }
    fakes.scenario("powershell.exe",
                   "when call 2\nwindow\nstdout installed\nwhen any\nwindow\nexit 0");
    fakes.scenario("msiexec.exe", std::string("window\nexit ") + c.exit);
    Program program(pinnedProgram(fakes, dir.path() / ".codex", download));
    ASSERT_TRUE(program.ready(90s)) << program.stderrText();

    json body = {{"chatgpt", false}, {"ccswitch", true}, {"configure", false}};
    ASSERT_EQ(program.api("POST", "/api/install", body.dump()).status, 200);
    json job;
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
      job = json::parse(program.api("GET", "/api/state").body)["job"];
      if (!job["running"].get<bool>()) break;
      std::this_thread::sleep_for(100ms);
    }
    const json& step = job["steps"][1];
    ASSERT_EQ(step["id"], "ccswitch") << job.dump();
    EXPECT_EQ(step["state"], c.state) << step.dump();
    if (c.detail) {
      EXPECT_EQ(step["detail"], c.detail);
    }
    EXPECT_EQ(fakes.calls("powershell.exe").size(), c.detail ? 1u : 2u);
    EXPECT_EQ(fakes.calls("msiexec.exe").size(), 1u);
    EXPECT_EQ(readFile(fakes.folder() / "msiexec.window-1"), "shown");
    EXPECT_EQ(readFile(fakes.folder() / "powershell.window-1"), "hidden");
    EXPECT_EQ(program.api("POST", "/api/quit", "{}").status, 200);
    EXPECT_EQ(program.waitExit(60s), 0);
  }
}

TEST(WineKeepAwake, SetAndResetOnOneDedicatedThread) {
  std::string command =
      "wine '" + (windowsBuildFolder() / "tests" / "keep_awake_probe.exe").string() + "' 2>/dev/null";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[1024];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << output;

  std::smatch seam;
  ASSERT_TRUE(std::regex_search(
      output, seam, std::regex(R"(seam main=(\d+) hold=(\d+):80000001 release=(\d+):80000000)")))
      << output;
  EXPECT_EQ(seam[2], seam[3]);  // the thread that set the state reset it
  EXPECT_NE(seam[1], seam[2]);  // and it is not the caller's
  EXPECT_NE(output.find("program during=80000001 after=80000000"), std::string::npos) << output;
}

// /api/open/chatgpt: the Store app's launch script runs through powershell.exe, its run error
// reaches the reply, and the route works while a job runs.
TEST(WineOpenChatGPT, ReportsTheLaunchRunAndWorksDuringAJob) {
  TempDir dir;
  FakePrograms fakes;
  fakes.install("powershell.exe", windowsBuildFolder() / "tests" / "fake_program.exe");
  fakes.scenario("powershell.exe",
                 "when arg Start-Process\nstdout not installed\nexit 1\n"
                 "when arg Get-AppxPackage\nsleep 1500\nstdout installed\n");

  Program program(wineProgram(fakes, dir.path() / "codex"));
  ASSERT_TRUE(program.ready(90s)) << program.stderrText();

  ASSERT_EQ(program.api("POST", "/api/install", R"({"chatgpt":true})").status, 200);
  HTTPReply missing = program.api("POST", "/api/open/chatgpt", "{}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(json::parse(missing.body)["error"], "无法启动 ChatGPT：exit status 1");

  fakes.scenario("powershell.exe", "exit 0");
  HTTPReply launched = program.api("POST", "/api/open/chatgpt", "{}");
  EXPECT_EQ(launched.status, 200);
  EXPECT_EQ(json::parse(launched.body)["message"],
            "已请求打开 ChatGPT；已有进程请先保存任务并完全退出再重开。");
}

}  // namespace
}  // namespace zarmo::test
