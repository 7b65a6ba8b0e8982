// /api/check through the built program, against fake providers on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/program_harness.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace zarmo::test {
namespace {

using namespace std::chrono_literals;

std::string connection(const std::string& baseURL, std::string key = "sk-check-secret",
                       std::string reasoning = "medium") {
  return nlohmann::json({{"providerName", "Test"}, {"baseURL", baseURL}, {"key", key},
                         {"model", "test-model"}, {"reasoning", reasoning}})
      .dump();
}

TEST(CheckRoute, ValidatesAsTheConfigStepDoes) {
  TempDir dir;
  auto program = startWithCodexHome(dir);
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"baseURL":"https://x.example/v1","key":"k","model":"m"})", "请填写供应商名称（最多 100 字节）"},
      {connection("https://x.example/v1", ""), "请填写有效的 API 密钥"},
      {connection("https://x.example/v1", "k", "max"), "推理强度不正确"},
      {connection("http://x.example/v1"), "API 地址必须使用 HTTPS；本机测试地址可使用 HTTP"},
      {connection("https://x.example/v1/responses"), "请填写 Base URL（通常以 /v1 结尾），不要填写单个接口地址"},
  };
  for (const auto& c : cases) {
    HTTPReply reply = program->api("POST", "/api/check", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(nlohmann::json::parse(reply.body)["error"], c.error) << c.body;
  }
}

TEST(CheckRoute, AnswersEveryCompletedCheckWithItsVerdict) {
  TempDir dir;
  TestServer working([](const ReceivedRequest&) {
    return CannedReply{.headers = {{"Content-Type", "text/event-stream"}},
                       .body = "event: response.created\ndata: {\"type\":\"response.created\"}\n\n"
                               "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"r\"}}\n\n"};
  });
  TestServer refusing([](const ReceivedRequest&) {
    return CannedReply{.status = 401,
                       .body = R"({"error":{"message":"Invalid key sk-check-secret <b>bold</b>"}})"};
  });
  auto program = startWithCodexHome(dir);

  HTTPReply passed = program->api("POST", "/api/check", connection(working.url("/v1/")));
  ASSERT_EQ(passed.status, 200) << passed.body;
  auto ok = nlohmann::json::parse(passed.body);
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["verdict"], "ok");
  EXPECT_TRUE(ok["firstEventMs"].is_number());
  EXPECT_TRUE(ok["totalMs"].is_number());
  EXPECT_EQ(ok["client"].get<std::string>().rfind("Codex 桌面版", 0), 0u) << passed.body;
  EXPECT_EQ(ok["tools"]["ok"], true) << passed.body;
  // The turn, then the tool stage's forced call of the function tool (the only one Codex offers
  // at the top level for a model it does not know).
  ASSERT_EQ(working.requests().size(), 2u);
  EXPECT_EQ(working.requests()[0].target, "/v1/responses");

  HTTPReply failed = program->api("POST", "/api/check", connection(refusing.url("/v1")));
  ASSERT_EQ(failed.status, 200);
  auto key = nlohmann::json::parse(failed.body);
  EXPECT_EQ(key["ok"], false);
  EXPECT_EQ(key["verdict"], "key");
  EXPECT_FALSE(key.contains("totalMs"));
  // The provider's text is quoted without the key, and its markup stays escaped text.
  EXPECT_EQ(failed.body.find("sk-check-secret"), std::string::npos);
  EXPECT_EQ(failed.body.find("<b>"), std::string::npos);
  EXPECT_NE(failed.body.find("\\u003cb\\u003ebold"), std::string::npos);
}

TEST(CheckRoute, PreviewAnswersACannedPassWithoutTheNetwork) {
  TempDir dir;
  auto program = startWithCodexHome(dir, {"-preview"});
  // An address nothing listens on: preview never goes there.
  HTTPReply reply = program->api("POST", "/api/check", connection("http://127.0.0.1:9/v1"));
  ASSERT_EQ(reply.status, 200);
  auto body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body["verdict"], "ok");
  EXPECT_EQ(body["ok"], true);
  EXPECT_NE(body["message"].get<std::string>().find("未访问任何模型服务"), std::string::npos);
  EXPECT_EQ(body["client"], "Codex 桌面版 26.1210.0");  // the known version: no detection runs
  auto cli = nlohmann::json::parse(connection("http://127.0.0.1:9/v1"));
  cli["client"] = "cli";
  reply = program->api("POST", "/api/check", cli.dump());
  ASSERT_EQ(reply.status, 200);
  EXPECT_TRUE(nlohmann::json::parse(reply.body)["client"].get<std::string>().starts_with("Codex CLI "))
      << reply.body;
  // Preview still checks the fields.
  EXPECT_EQ(program->api("POST", "/api/check", "{}").status, 400);
}

// Codex changes its requests for a provider named exactly "OpenAI"; the check's reply says so
// whatever its verdict, and only for that name.
TEST(CheckRoute, WarnsAboutTheNameOpenAIOnAnotherService) {
  TempDir dir;
  TestServer refusing([](const ReceivedRequest&) { return CannedReply{.status = 401, .body = "{}"}; });
  auto program = startWithCodexHome(dir);
  const std::string warning = "供应商名称为 OpenAI 时，Codex 会按 OpenAI 官方服务改变请求内容";
  for (const auto& [name, warned] : {std::pair{"OpenAI", true}, std::pair{"openai", false}}) {
    auto body = nlohmann::json::parse(connection(refusing.url("/v1")));
    body["providerName"] = name;
    HTTPReply reply = program->api("POST", "/api/check", body.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::string message = nlohmann::json::parse(reply.body)["message"];
    EXPECT_EQ(message.find(warning) != std::string::npos, warned) << name << ": " << message;
  }
}

// While a check runs, GET /api/check/progress under the page's id tells what it does: each retry
// of Codex's, then the tool stage; before and after, and for any other id, nothing.
TEST(CheckRoute, TellsThePageWhatTheCheckUnderWayDoes) {
  TempDir dir;
  std::atomic<int> received = 0;
  TestServer flaky([&](const ReceivedRequest&) {
    // The first two sendings fail as a busy relay does; Codex, and the check, send them again.
    if (++received <= 2) return CannedReply{.status = 502, .body = "{}", .delay = 600ms};
    return CannedReply{.headers = {{"Content-Type", "text/event-stream"}},
                       .body = "event: response.created\ndata: {\"type\":\"response.created\"}\n\n"
                               "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"r\"}}\n\n",
                       .delay = 600ms};
  });
  auto program = startWithCodexHome(dir);
  auto progress = [&](const std::string& id) {
    Headers headers = {{"Host", program->host()}, {"X-Installer-Token", program->token()}, {"X-Check-Id", id}};
    HTTPReply reply = program->request("GET", "/api/check/progress", headers);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body)["message"].get<std::string>();
  };
  const std::string id = "0123456789abcdef";
  EXPECT_EQ(progress(id), "");

  std::atomic<bool> done = false;
  HTTPReply verdict;
  std::thread check([&] {
    Headers headers = {{"Host", program->host()}, {"X-Installer-Token", program->token()},
                       {"Content-Type", "application/json"}, {"X-Check-Id", id}};
    verdict = program->request("POST", "/api/check", headers, connection(flaky.url("/v1")));
    done = true;
  });
  std::set<std::string> seen;
  while (!done) {
    seen.insert(progress(id));
    EXPECT_EQ(progress("another-check-id"), "");
    std::this_thread::sleep_for(100ms);
  }
  check.join();
  ASSERT_EQ(verdict.status, 200) << verdict.body;
  EXPECT_EQ(nlohmann::json::parse(verdict.body)["ok"], true) << verdict.body;
  EXPECT_TRUE(seen.contains("正在发送测试请求")) << testing::PrintToString(seen);
  EXPECT_TRUE(seen.contains("正在发送测试请求（上次未成功，Codex 也会自动重试；第 3 次尝试）")) << testing::PrintToString(seen);
  EXPECT_TRUE(seen.contains("正在测试工具调用")) << testing::PrintToString(seen);
  EXPECT_EQ(progress(id), "");
}

}  // namespace
}  // namespace zarmo::test
