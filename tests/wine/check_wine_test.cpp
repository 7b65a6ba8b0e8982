// The provider routes of the Windows build under Wine speak as the desktop app installed on the
// machine: the app's version from the Store detection (a fake powershell.exe first on Wine's PATH)
// goes into the User-Agent of the check and the model list, and into the check's `client`. The
// detection runs once per process; a machine whose detection fails gets the fallback version.
// tests/wine/run.sh sets up Wine and names the Windows build.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "connection/codex_request.h"
#include "support/fakes.h"
#include "support/program_harness.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/wine.h"

namespace zarmo::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

TEST(WineCheck, SpeaksAsTheDesktopAppInstalledHere) {
  struct Case {
    const char* powershell;
    std::string version;  // the one the identity carries
  } cases[] = {
      {"when arg Get-AppxPackage\nstdout installed 26.415.2037.0\nwhen any\nexit 0\n", "26.415.2037"},
      {"exit 1\n", std::string(kCodexDesktopAppVersion)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.powershell);
    TempDir dir;
    FakePrograms fakes;
    fakes.install("powershell.exe", windowsBuildFolder() / "tests" / "fake_program.exe");
    fakes.scenario("powershell.exe", c.powershell);
    TestServer provider([](const ReceivedRequest& request) {
      if (request.target.ends_with("/models")) return CannedReply{.body = R"({"data":[{"id":"m"}]})"};
      return CannedReply{.headers = {{"Content-Type", "text/event-stream"}},
                         .body = "data: {\"type\":\"response.created\"}\n\n"
                                 "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r\"}}\n\n"};
    });
    Program program(wineProgram(fakes, dir.path() / "codex"));
    ASSERT_TRUE(program.ready(90s)) << program.stderrText();

    const json body = {{"providerName", "Acme"}, {"baseURL", provider.url("/v1")}, {"model", "gpt-5.5"},
                       {"key", "sk-wine-identity"}};
    for (int i = 0; i < 2; ++i) {
      HTTPReply checked = program.api("POST", "/api/check", body.dump());
      ASSERT_EQ(checked.status, 200) << checked.body;
      json answer = json::parse(checked.body);
      EXPECT_EQ(answer["verdict"], "ok") << checked.body;
      EXPECT_EQ(answer["client"], "Codex 桌面版 " + c.version);
    }
    EXPECT_EQ(program.api("POST", "/api/models", body.dump()).status, 200);
    auto seen = provider.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().target.ends_with("/models"));
    for (const ReceivedRequest& request : seen) {
      ASSERT_NE(request.header("User-Agent"), nullptr);
      EXPECT_NE(request.header("User-Agent")->find("(Codex Desktop; " + c.version + "; zarmo-codex-installer "),
                std::string::npos)
          << *request.header("User-Agent");
    }
    EXPECT_EQ(fakes.calls("powershell.exe").size(), 1u);
    (void)program.api("POST", "/api/quit", "{}");
  }
}

}  // namespace
}  // namespace zarmo::test
