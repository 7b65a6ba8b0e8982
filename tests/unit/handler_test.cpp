#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <set>
#include <string_view>

#include "app/handler.h"
#include "app/route_table.h"

namespace zarmo {
namespace {

// Records close() so the quit route's closer can be observed without a real server.
class RecordingServer : public HTTPServer {
 public:
  std::string address() const override { return "127.0.0.1:1"; }
  Status serve(Triage, TokenCheck) override { return {}; }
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

// An App on a recording server, with the token and host of quitRequest().
struct RecordedApp {
  RecordingServer server;
  App app;
  RecordedApp() {
    app.token = std::string(64, 'a');
    app.host = "127.0.0.1:1";
    app.server = &server;
    app.configDir = "/nonexistent/.codex";
  }
};

TEST(QuitRoute, RefusedWhileBusyElseClosesTheServerAfterReplying) {
  RecordedApp recorded;
  App& app = recorded.app;
  RecordingServer& server = recorded.server;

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

// Every row of the route table is guarded as its access column says, whatever its path: the
// host check for all; for the page's routes the token (401, and the connection ends) and, when
// an Origin is sent, the page's own (403). The page's files are the only rows anyone may call.
TEST(RouteAccess, EveryRouteIsGuardedAsItsRowSays) {
  RecordedApp recorded;
  App& app = recorded.app;
  const std::set<std::string_view> anyone = {"/", "/style.css", "/app.js", "/favicon.ico"};

  for (const Route& route : routeTable()) {
    const std::string label = std::string(route.method) + " " + std::string(route.path);
    EXPECT_EQ(route.access == Access::anyone, anyone.contains(route.path)) << label;
    auto request = [&](HeaderList headers) {
      HTTPRequest r;
      r.method = route.method;
      r.path = route.path;
      r.headers = std::move(headers);
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = "{}";
      return r;
    };
    auto status = [&](HeaderList headers) {
      HTTPResponse response;
      triageRequest(app, request(std::move(headers)), response);
      return std::pair(response.status, response.closeAfter);
    };
    const HeaderList own = {{"Host", app.host}};
    const HeaderList withToken = {{"Host", app.host}, {"X-Installer-Token", app.token}};
    auto plus = [](HeaderList headers, std::string name, std::string value) {
      headers.emplace_back(std::move(name), std::move(value));
      return headers;
    };

    EXPECT_EQ(status({{"Host", "localhost:1"}, {"X-Installer-Token", app.token}}).first, 403u)
        << label;
    if (route.access == Access::anyone) {
      EXPECT_EQ(status(own).first, route.path == "/favicon.ico" ? 204u : 200u) << label;
      EXPECT_EQ(status(plus(own, "Origin", "https://evil.test")).first,
                route.path == "/favicon.ico" ? 204u : 200u)
          << label;
      continue;
    }
    EXPECT_EQ(status(own), std::pair(401u, true)) << label;
    EXPECT_EQ(status(plus(own, "X-Installer-Token", std::string(64, 'b'))).first, 401u) << label;
    EXPECT_EQ(status(plus(withToken, "Origin", "https://evil.test")), std::pair(403u, false))
        << label;
    // Past the token and origin checks: its route runs or is handed to its lane. The quit route
    // is left out here, as it would close the server (its own test above).
    if (route.path == "/api/quit") continue;
    HTTPResponse passed;
    auto work = triageRequest(app, request(plus(withToken, "Origin", "http://" + app.host)),
                              passed);
    EXPECT_TRUE(passed.trusted) << label;
    if (route.lane) {
      EXPECT_TRUE(work.handler) << label;
    } else {
      EXPECT_EQ(passed.status, 200u) << label;
    }
  }
  EXPECT_EQ(accessWithoutRoute("/api/nothing"), Access::page);
  EXPECT_EQ(accessWithoutRoute("/nothing"), Access::anyone);
}

}  // namespace
}  // namespace zarmo
