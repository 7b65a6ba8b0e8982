// installChatGPT and launchChatGPT against fake powershell.exe, winget.exe and URL opener
// programs found first on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "integration/chatgpt.h"
#include "support/fakes.h"

namespace zarmo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStorePage = "ms-windows-store://pdp/?ProductId=9PLM9XGG6VKS";
constexpr const char* kDetectScript =
    "$p=Get-AppxPackage -Name 'OpenAI.Codex'; if ($p -and $p.PackageFamilyName -eq "
    "'OpenAI.Codex_2p2nqsd0c76g0') { 'installed ' + $p.Version }";

// One case: the scenarios of the outside programs and what must come out.
struct Case {
  const char* name;
  const char* powershell;                // scenario; "when call N" sections tell the detections apart
  std::optional<const char*> winget;     // nullopt: winget.exe is not on PATH
  std::optional<std::string> error;      // nullopt: success
  std::size_t detections;
  std::size_t wingetRuns;
  bool storeOpened;
};

const Case kCases[] = {
    {"already installed", "stdout installed", "exit 0", std::nullopt, 1, 0, false},
    {"first detection fails", "exit 1", "exit 0", "无法检查 ChatGPT 的安装状态", 1, 0, false},
    {"near miss is not installed", "stdout Installed", std::nullopt,
     "未检测到 winget，已打开微软商店。完成 ChatGPT 安装后可重新运行；此步尚未完成", 1, 0, true},
    {"no winget", "exit 0", std::nullopt,
     "未检测到 winget，已打开微软商店。完成 ChatGPT 安装后可重新运行；此步尚未完成", 1, 0, true},
    {"winget fails but app arrives", "when call 1\nexit 0\nwhen call 2\nstdout installed", "exit 1",
     std::nullopt, 2, 1, false},
    {"winget fails and app missing", "exit 0", "exit 1",
     "微软商店自动安装未完成，已打开商店。请核对发布者 OpenAI 并完成安装，再重试", 2, 1, true},
    {"winget succeeds but app missing", "exit 0", "exit 0",
     "安装命令结束，但尚未检测到 OpenAI 的 ChatGPT，请在商店检查", 2, 1, false},
    {"winget succeeds, second detection fails", "when call 1\nexit 0\nwhen call 2\nexit 1",
     "exit 0", "安装命令结束，但尚未检测到 OpenAI 的 ChatGPT，请在商店检查", 2, 1, false},
    {"winget passes its deadline", "exit 0", "sleep 10000",
     "微软商店自动安装未完成，已打开商店。请核对发布者 OpenAI 并完成安装，再重试", 2, 1, true},
};

TEST(InstallChatGPT, DecisionTree) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::FakePrograms fakes;
    fakes.install("powershell.exe");
    fakes.install("xdg-open");
    fakes.scenario("powershell.exe", c.powershell);
    if (c.winget) {
      fakes.install("winget.exe");
      fakes.scenario("winget.exe", *c.winget);
    }
    fakes.activate();

    auto started = std::chrono::steady_clock::now();
    Status status = installChatGPT({.wingetTimeout = 500ms});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);

    if (c.error) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message, *c.error);
    } else {
      EXPECT_TRUE(status) << status.error().message;
    }
    auto detections = fakes.calls("powershell.exe");
    ASSERT_EQ(detections.size(), c.detections);
    for (const auto& args : detections) {
      ASSERT_FALSE(args.empty());
      EXPECT_TRUE(args.back().ends_with(kDetectScript)) << args.back();
    }
    if (c.winget) {
      EXPECT_EQ(fakes.calls("winget.exe").size(), c.wingetRuns);
    }
    auto opened = fakes.calls("xdg-open");
    if (c.storeOpened) {
      ASSERT_EQ(opened.size(), 1u);
      EXPECT_EQ(opened[0], std::vector<std::string>{kStorePage});
    } else {
      EXPECT_TRUE(opened.empty());
    }
  }
}

// The install step's detection also reads the app's version, which the connection check's desktop
// identity then uses without running a detection of its own: the Store package's fourth part
// dropped when it is 0, and nothing for a version that is no version.
TEST(InstallChatGPT, ItsDetectionNamesTheAppsVersionForTheCheck) {
  struct {
    const char* output;
    const char* version;
  } cases[] = {
      {"installed 26.415.2037.0", "26.415.2037"},
      {"installed 26.415.2037.5", "26.415.2037.5"},
      {"installed", ""},
      {R"(installed 26.415\r\nX-Evil: 1)", ""},  // the fake writes the line break itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    test::FakePrograms fakes;
    fakes.install("powershell.exe");
    fakes.scenario("powershell.exe", std::string("stdout ") + c.output);
    fakes.activate();
    ASSERT_TRUE(installChatGPT());
    EXPECT_EQ(chatGPTVersion(Context()), c.version);
    EXPECT_EQ(fakes.calls("powershell.exe").size(), 1u);
  }
}

TEST(InstallChatGPT, RunsWingetFromTheMsstoreSource) {
  test::FakePrograms fakes;
  fakes.install("powershell.exe");
  fakes.install("winget.exe");
  fakes.scenario("powershell.exe", "when call 1\nexit 0\nwhen call 2\nstdout installed");
  fakes.activate();

  ASSERT_TRUE(installChatGPT());
  auto runs = fakes.calls("winget.exe");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{
                         "install", "--id", "9PLM9XGG6VKS", "--source", "msstore", "--exact",
                         "--accept-package-agreements", "--accept-source-agreements", "--silent",
                         "--disable-interactivity"}));
}

TEST(LaunchChatGPT, PassesTheRunErrorThroughAndIgnoresOutput) {
  test::FakePrograms fakes;
  fakes.install("powershell.exe");
  fakes.scenario("powershell.exe", "when arg Start-Process explorer.exe\nstdout not installed\nexit 1");
  fakes.activate();

  Status launched = launchChatGPT();
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message, "exit status 1");

  fakes.scenario("powershell.exe", "stdout whatever");
  EXPECT_TRUE(launchChatGPT());
  auto calls = fakes.calls("powershell.exe");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].back().ends_with(
      "Start-Process explorer.exe -ArgumentList ('shell:AppsFolder\\'+$p.PackageFamilyName+'!'+$id)"));
}

}  // namespace
}  // namespace zarmo
