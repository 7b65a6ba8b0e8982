// The CC Switch import of the Windows build under Wine: the link reaches a fake rundll32.exe
// exactly as the program builds it, behind "url.dll,FileProtocolHandler", with a Chinese provider
// name crossing the UTF-16 command line; a failing opener gives the route's message.
// tests/wine/run.sh sets up Wine and names the Windows build.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/request.h"
#include "connection/deep_link.h"
#include "connection/request_rules.h"
#include "support/fakes.h"
#include "support/program_harness.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace zarmo::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

TEST(WineImport, LinkReachesRundll32Exactly) {
  TempDir dir;
  FakePrograms fakes;
  fakes.install("rundll32.exe", windowsBuildFolder() / "tests" / "fake_program.exe");

  Program program(wineProgram(fakes, dir.path() / "codex"));
  ASSERT_TRUE(program.ready(90s)) << program.stderrText();

  const json body = {{"providerName", " 星河 'AI' "}, {"baseURL", "https://api.xinghe.test/v1/"},
                     {"model", "xh-pro"},           {"key", "sk-it's-mine"},
                     {"reasoning", "high"}};
  Request expected;
  expected.providerName = body["providerName"];
  expected.baseURL = body["baseURL"];
  expected.model = body["model"];
  expected.key = body["key"];
  expected.reasoning = body["reasoning"];
  ASSERT_TRUE(validateRequest(expected));
  auto link = deepLink(expected);
  ASSERT_TRUE(link);

  HTTPReply sent = program.api("POST", "/api/import", body.dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(json::parse(sent.body)["message"],
            "已发送导入请求。请在 CC Switch 确认并选择立即切换；本工具无法读取导入结果。");
  auto calls = fakes.calls("rundll32.exe");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"url.dll,FileProtocolHandler", *link}));

  fakes.scenario("rundll32.exe", "exit 1");
  HTTPReply refused = program.api("POST", "/api/import", body.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["error"],
            "无法打开 CC Switch，请确认已安装并至少手动打开过一次");

  EXPECT_EQ(program.api("POST", "/api/quit", "{}").status, 200);
  EXPECT_EQ(program.waitExit(60s), 0);
}

}  // namespace
}  // namespace zarmo::test
