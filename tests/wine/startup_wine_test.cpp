// Start-up of the Windows build under Wine: a Codex home folder and a -settings file below a
// non-ASCII user name reach the program through the wide command line and environment, and the
// process ends with status 0 after quit. tests/wine/run.sh sets up Wine and names the build.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "support/program_harness.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace zarmo::test {
namespace {

using namespace std::chrono_literals;

TEST(WineStartup, NonASCIICodexHomeAndSettingsPath) {
  TempDir dir;
  auto settings = dir.write("Users/张三/品牌设置.json", R"({"brand":"星火","model":"m-1"})");
  const std::string home = windowsPath(dir.path() / "Users" / "张三" / ".codex");

  ProgramOptions options;
  options.launcher = {"wine", (windowsBuildFolder() / "zarmo-codex-installer.exe").string()};
  options.args = {"-no-browser", "-settings", windowsPath(settings)};
  options.env = {{"CODEX_HOME", home}};
  Program program(std::move(options));
  ASSERT_TRUE(program.ready(90s)) << program.stderrText();

  EXPECT_EQ(program.stdoutText(), "星火 · Codex 安装助手 1.1.1\n" + program.url() + "\n");
  HTTPReply state = program.api("GET", "/api/state");
  ASSERT_EQ(state.status, 200) << state.body;
  auto reply = nlohmann::json::parse(state.body);
  EXPECT_EQ(reply["configDir"], home);
  EXPECT_EQ(reply["os"], "windows");
  EXPECT_EQ(reply["arch"], "amd64");
  EXPECT_EQ(reply["settings"]["brand"], "星火");
  EXPECT_EQ(reply["settings"]["model"], "m-1");
  EXPECT_EQ(reply["settings"]["reasoning"], "medium");

  EXPECT_EQ(program.api("POST", "/api/quit", "{}").status, 200);
  EXPECT_EQ(program.waitExit(60s), 0);
}

}  // namespace
}  // namespace zarmo::test
