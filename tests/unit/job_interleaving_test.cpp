// The real server, triage and routes in one process, driven over real sockets while a (preview)
// install runs: many pollers of the state, a restore and a quit against the running job, then the
// quit that ends serving. Built under ThreadSanitizer this is the check for data races between the
// I/O thread, the workers, the runner and the keep-awake thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/handler.h"
#include "app/server.h"
#include "support/program_harness.h"

namespace zarmo {
namespace {

using namespace std::chrono_literals;
using test::HTTPReply;

TEST(JobInterleaving, PollersRestoreAndQuitAgainstARunningInstall) {
  auto listening = HTTPServer::listen(securityHeaders());
  ASSERT_TRUE(listening.has_value()) << listening.error().message;
  std::unique_ptr<HTTPServer> server = std::move(*listening);
  App app;
  app.token = std::string(64, 'f');
  app.host = server->address();
  app.configDir = "/nonexistent/.codex";
  app.preview = true;
  app.server = server.get();
  const int port = std::stoi(app.host.substr(app.host.find(':') + 1));
  auto served = std::async(std::launch::async,
                           [&] { return server->serve(triage(app), tokenCheck(app)); });

  auto post = [&](const char* path, std::string body = "{}") {
    return test::httpRequest(port, "POST", path,
                             {{"Host", app.host}, {"X-Installer-Token", app.token},
                              {"Content-Type", "application/json"}},
                             body);
  };
  auto state = [&] {
    return test::httpRequest(port, "GET", "/api/state",
                             {{"Host", app.host}, {"X-Installer-Token", app.token}});
  };

  HTTPReply started = post("/api/install", R"({"chatgpt":true,"ccswitch":true})");
  ASSERT_EQ(started.status, 200) << started.body;

  std::atomic<bool> stop = false;
  std::atomic<int> polls = 0, finished = 0;
  std::vector<std::jthread> pollers;
  for (int i = 0; i < 6; ++i) {
    pollers.emplace_back([&] {
      while (!stop) {
        HTTPReply reply = state();
        EXPECT_EQ(reply.status, 200);
        ++polls;
        if (reply.body.find(R"("running":false,"state":"preview")") != std::string::npos) {
          ++finished;
        }
      }
    });
  }
  EXPECT_EQ(post("/api/restore").status, 409);
  EXPECT_EQ(post("/api/install", R"({"chatgpt":true})").status, 409);
  EXPECT_EQ(post("/api/quit").body, "{\"error\":\"安装中，请等待结束再退出\"}\n");

  for (int i = 0; i < 2000 && finished == 0; ++i) std::this_thread::sleep_for(5ms);
  stop = true;
  pollers.clear();
  EXPECT_GT(finished, 0) << "the job never ended; polls: " << polls;

  // The job has ended (its runner may still be releasing the keep-awake hold): restore takes the
  // mark and gives it back, then quit closes the server once its reply is out.
  EXPECT_EQ(post("/api/restore").status, 200);
  HTTPReply quit = post("/api/quit");
  EXPECT_EQ(quit.body, "{\"closed\":true}\n");
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
}

}  // namespace
}  // namespace zarmo
