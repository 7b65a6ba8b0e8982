#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/handler.h"

namespace zarmo {
namespace {

// Records close() so the quit route's closer can be observed without a real server.
class RecordingServer : public HTTPServer {
 public:
  std::string address() const override { return "127.0.0.1:1"; }
  Status serve(Triage) override { return {}; }
  void close() override { closed = true; }
  std::atomic<bool> closed = false;
};

HTTPRequest quitRequest() {
  HTTPRequest request;
  request.method = "POST";
  request.path = "/api/quit";
  request.headers = {{"Host", "127.0.0.1:1"},
                     {"X-Installer-Token", std::string(64, 'a')},
                     {"Content-Type", "application/json"}};
  request.body = "{}";
  return request;
}

TEST(QuitRoute, RefusedWhileBusyElseClosesTheServerAfterReplying) {
  RecordingServer server;
  App app;
  app.token = std::string(64, 'a');
  app.host = "127.0.0.1:1";
  app.server = &server;

  app.job.running = true;  // an install or a restore
  HTTPResponse busy;
  EXPECT_FALSE(triageRequest(app, quitRequest(), busy).handler);
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(busy.body, "{\"error\":\"安装中，请等待结束再退出\"}\n");

  app.job.running = false;
  HTTPResponse response;
  EXPECT_FALSE(triageRequest(app, quitRequest(), response).handler);
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "{\"closed\":true}\n");
  EXPECT_FALSE(server.closed);  // the reply must get out first
  ASSERT_TRUE(response.afterSent);
  response.afterSent();  // as the server does once the reply is written
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server.closed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(server.closed);
}

}  // namespace
}  // namespace zarmo
