// /api/models through the built program, against a fake provider on 127.0.0.1.
#include <gtest/gtest.h>

#include <future>

#include "support/program_harness.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace zarmo::test {
namespace {

using namespace std::chrono_literals;

// The body has neither address nor key, yet the answer is 200 with a fixed list.
TEST(ModelsRoute, PreviewAnswersWithoutLookingAtTheRequest) {
  TempDir dir;
  auto program = startWithCodexHome(dir, {"-preview"});
  HTTPReply reply = program->api("POST", "/api/models", "{}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            "{\"message\":\"界面演示数据，未访问任何模型服务\",\"models\":[\"preview-model\"]}\n");
}

TEST(ModelsRoute, ListsTheProvidersModelsAndReportsItsErrors) {
  TempDir dir;
  // A missing or different key gets 401. The ids come unsorted with m-2 twice, so the expected
  // m-1, m-2 shows that the route sorts and removes duplicates.
  TestServer provider([](const ReceivedRequest& request) {
    const std::string* auth = request.header("Authorization");
    if (auth == nullptr || *auth != "Bearer sk-good") return CannedReply{.status = 401};
    return CannedReply{.body = R"({"data":[{"id":"m-2"},{"id":"m-1"},{"id":"m-2"}]})",
                       .delay = 300ms};
  });
  auto program = startWithCodexHome(dir);
  // The key is pasted in unescaped, so callers must pass text that is valid inside a JSON string.
  auto body = [&](std::string key) {
    return R"({"providerName":"","baseURL":")" + provider.url("/v1/") + R"(","key":")" + key + "\"}";
  };

  // Queries run side by side: neither waits for a busy mark.
  auto first = std::async(std::launch::async, [&] { return program->api("POST", "/api/models", body("sk-good")); });
  HTTPReply second = program->api("POST", "/api/models", body("sk-good"));
  // get() waits for the other thread and rethrows anything it threw.
  for (const HTTPReply& reply : {first.get(), second}) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              "{\"message\":\"已读取模型列表（尚未试过对话）\",\"models\":[\"m-1\",\"m-2\"]}\n");
  }

  HTTPReply denied = program->api("POST", "/api/models", body("sk-bad"));
  EXPECT_EQ(denied.status, 400);
  EXPECT_EQ(denied.body,
            "{\"error\":\"模型列表：服务拒绝了 API 密钥（HTTP 401）；请核对密钥是否完整、有效，且有权使用该服务。\"}\n");

  // C++ turns this into a backslash and an n, which JSON reads as a line break inside the key.
  HTTPReply noKey = program->api("POST", "/api/models", body("a\\nb"));
  EXPECT_EQ(noKey.status, 400);
  EXPECT_EQ(noKey.body, "{\"error\":\"请先填写密钥\"}\n");
  // Two good queries and the denied one make three; the key with the line break never reached the
  // provider.
  EXPECT_EQ(provider.requests().size(), 3u);
}

}  // namespace
}  // namespace zarmo::test
