// The WinHTTP client under Wine, through tests/wine/http_probe.cpp built by the windows preset,
// against the same local servers as the native tests: a model list over plain HTTP to 127.0.0.1,
// and downloads over HTTPS with the test CA added to the Wine prefix's roots.
//
// The Windows build folder comes from ZARMO_WINDOWS_BUILD (default build/windows); Wine's own
// variables (WINEPREFIX, WINEDEBUG, ...) from the environment that tests/wine/run.sh sets up.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>

#include "base/path.h"
#include "os/os.h"
#include "os/sha256.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/wine.h"

namespace zarmo::test {
namespace {

std::filesystem::path probePath() { return windowsBuildFolder() / "tests" / "http_probe.exe"; }

// Runs the probe under Wine and returns its one line, with an "error=" value decoded. When the probe
// prints no such line, the answer holds the run's status and everything it printed on either
// stream, so that the failure explains itself. A run that printed nothing at all, not even a crash
// report, is Wine failing to start the program; it is logged and tried once more.
std::string probe(std::vector<std::string> args) {
  using namespace std::chrono_literals;
  args.insert(args.begin(), pathToUTF8(probePath()));
  auto runOnce = [&] {
    return os::runProgram({"wine", args, std::chrono::steady_clock::now() + 120s, true});
  };
  auto statusText = [](const os::ProgramResult& run) {
    return run.status ? std::string("exit status 0") : run.status.error().message;
  };
  auto run = runOnce();
  if (run.output.empty()) {
    std::cerr << "http_probe printed nothing (" << statusText(run) << "); once more\n";
    run = runOnce();
  }
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("error=")) return "error=" + unhex(line.substr(6));
    if (line == "ok" || line.starts_with("ok=")) return line;
  }
  return "no answer (" + statusText(run) + "), output:\n" + run.output;
}

// Wine's certificate check does not match IP addresses, so HTTPS goes to the name localhost.
std::string byName(const TestServer& server, std::string_view path) {
  return "https://localhost:" + std::to_string(server.port()) + std::string(path);
}

class WinHTTPUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(probePath())) << "missing " << probePath();
  }
  ScopedEnv noProxy_[4] = {{"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt},
                           {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt}};
};

TEST_F(WinHTTPUnderWine, ModelListOverLoopbackHTTPSendsOnlyOurHeaders) {
  TestServer provider([](const ReceivedRequest&) {
    return CannedReply{.body = R"({"data":[{"id":"m-b"},{"id":"m-a"},{"id":"m-b"}]})"};
  });
  EXPECT_EQ(probe({"models", provider.url("/v1"), "sk-wine"}), "ok=m-a,m-b");
  ASSERT_EQ(provider.requests().size(), 1u);
  const ReceivedRequest& seen = provider.requests()[0];
  EXPECT_EQ(seen.target, "/v1/models");
  ASSERT_NE(seen.header("Authorization"), nullptr);
  EXPECT_EQ(*seen.header("Authorization"), "Bearer sk-wine");
  EXPECT_EQ(seen.header("User-Agent"), nullptr);
  EXPECT_EQ(seen.header("Accept-Encoding"), nullptr);

  TestServer moved([](const ReceivedRequest&) {
    return CannedReply{.status = 302, .headers = {{"Location", "/elsewhere"}}};
  });
  EXPECT_EQ(probe({"models", moved.url("/v1"), "k"}),
            "error=模型列表返回 HTTP 302；请核对密钥权限和地址");
}

TEST_F(WinHTTPUnderWine, TheDeadlineAbortsAWaitingRequest) {
  using namespace std::chrono_literals;
  TestServer slow([](const ReceivedRequest&) { return CannedReply{.delay = 30s}; });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(probe({"fetch", "GET", slow.url("/"), "-", "0", "1000"}),
            "error=timeout: the request timed out");
  // Wine's own start-up takes a few seconds; the server would have answered only after 30.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// The outcomes of a `cancel` probe run, and the longest wait from a cancel to its request's end.
struct CancelRun {
  std::vector<std::string> outcomes;
  int slowestMs = -1;
};

CancelRun cancelInTurn(const std::string& url, int count, int firstMs, int stepMs) {
  std::string line = probe({"cancel", url, std::to_string(count), std::to_string(firstMs),
                            std::to_string(stepMs)});
  CancelRun run;
  std::size_t slowest = line.find(";slowest=");
  if (!line.starts_with("ok=") || slowest == std::string::npos) {
    ADD_FAILURE() << line;
    return run;
  }
  std::istringstream outcomes(line.substr(3, slowest - 3));
  for (std::string outcome; std::getline(outcomes, outcome, '|');) run.outcomes.push_back(outcome);
  run.slowestMs = std::stoi(line.substr(slowest + 9));
  return run;
}

// Several requests under way at once, each cancelled in turn while it waits for the reply's headers
// or in the middle of its body: each ends at once with the cancellation, and the others go on.
TEST_F(WinHTTPUnderWine, CancellingEndsEachRequestAtOnce) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    CannedReply reply;
    std::string outcome;
  };
  for (const Case& c : std::vector<Case>{
           {"waiting for headers", {.delay = 60s}, "cancelled"},
           {"mid-body", {.parts = {{0s, "hello"}, {60s, "never sent"}}},
            "read the request was cancelled"},
       }) {
    TestServer server([&](const ReceivedRequest&) { return c.reply; });
    CancelRun run = cancelInTurn(server.url("/"), 4, 1500, 300);
    EXPECT_EQ(run.outcomes, std::vector<std::string>(4, c.outcome)) << c.name;
    EXPECT_GE(run.slowestMs, 0) << c.name;
    EXPECT_LT(run.slowestMs, 1000) << c.name;
  }
}

// Cancels that land anywhere from before the send to after the body: every request either
// completes with the real status or ends as cancelled, never with a made-up status such as 0.
TEST_F(WinHTTPUnderWine, ACancelAtAnyMomentNeverShowsAStatusOfZero) {
  TestServer server([](const ReceivedRequest&) { return CannedReply{.body = "done"}; });
  CancelRun run = cancelInTurn(server.url("/"), 24, 0, 4);
  ASSERT_EQ(run.outcomes.size(), 24u);
  for (const std::string& outcome : run.outcomes) {
    EXPECT_TRUE(outcome == "ok 200" || outcome == "cancelled" ||
                outcome == "read the request was cancelled")
        << outcome;
  }
}

// The reply is gzip-compressed only when the request offers gzip, and the caller reads decoded
// bytes either way. (Wine's WinHTTP offers no compression; Windows 8.1 and later do.)
TEST_F(WinHTTPUnderWine, PostsABodyAndDecodesACompressedReply) {
  static constexpr unsigned char kGzip[] = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xab, 0x56, 0x4a, 0x49, 0x2c, 0x49,
      0x54, 0xb2, 0x8a, 0xae, 0x56, 0xca, 0x4c, 0x51, 0xb2, 0x52, 0x4a, 0xaf, 0xd2, 0xcd, 0xcd, 0x4f,
      0x49, 0xcd, 0x51, 0xaa, 0x8d, 0xad, 0x05, 0x00, 0x52, 0x3e, 0x64, 0xc2, 0x1c, 0x00, 0x00, 0x00};
  const std::string decoded = R"({"data":[{"id":"gz-model"}]})";
  TestServer server([&](const ReceivedRequest& request) {
    const std::string* accepted = request.header("Accept-Encoding");
    if (accepted == nullptr || accepted->find("gzip") == std::string::npos) {
      return CannedReply{.body = decoded};
    }
    return CannedReply{.headers = {{"Content-Encoding", "gzip"}},
                       .body = std::string(std::begin(kGzip), std::end(kGzip))};
  });
  const std::string payload = R"({"model":"m","input":"ping"})";
  EXPECT_EQ(probe({"fetch", "POST", server.url("/v1/responses"), payload, "1", "20000"}),
            "ok=200 " + decoded);
  EXPECT_EQ(probe({"fetch", "GET", server.url("/plain"), "-", "0", "20000"}), "ok=200 " + decoded);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, payload);
  ASSERT_NE(seen[0].header("Content-Length"), nullptr);
  EXPECT_EQ(*seen[0].header("Content-Length"), std::to_string(payload.size()));
  EXPECT_EQ(seen[1].header("Accept-Encoding"), nullptr);
  EXPECT_EQ(seen[1].body, "");
}

// The connection check through WinHTTP over HTTPS: Codex's request for a catalogue model with its
// headers and the desktop app's identity, an event stream that completes (compressed when the
// client offers gzip), a refused key and a stream cut before its end (after Codex's retries).
TEST_F(WinHTTPUnderWine, ConnectionCheckOverHTTPS) {
  // Two events, response.created and response.completed, gzip-compressed.
  static constexpr unsigned char kGzipStream[] = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x4b, 0x2d, 0x4b, 0xcd, 0x2b, 0xb1,
      0x52, 0x28, 0x4a, 0x2d, 0x2e, 0xc8, 0xcf, 0x2b, 0x4e, 0xd5, 0x4b, 0x2e, 0x4a, 0x4d, 0x2c, 0x49,
      0x4d, 0xe1, 0x4a, 0x49, 0x2c, 0x49, 0xb4, 0x52, 0xa8, 0x56, 0x2a, 0xa9, 0x2c, 0x48, 0x55, 0xb2,
      0x52, 0x42, 0x97, 0x57, 0xd2, 0x81, 0x0b, 0x29, 0x59, 0x55, 0x2b, 0x65, 0xa6, 0x80, 0xd4, 0x28,
      0xd5, 0xd6, 0x72, 0x71, 0xa5, 0xa2, 0x1b, 0x98, 0x9f, 0x5b, 0x90, 0x93, 0x8a, 0xd7, 0x48, 0x98,
      0x0a, 0xdc, 0x86, 0x02, 0x00, 0x71, 0x41, 0xc7, 0x65, 0xa6, 0x00, 0x00, 0x00};
  ASSERT_EQ(probe({"trust", windowsPath(testCa().caCert)}), "ok");
  auto verdict = [](const std::string& answer) {
    std::size_t space = answer.find(' ');
    return space == std::string::npos ? answer : answer.substr(0, space) + " " + unhex(answer.substr(space + 1));
  };
  TestServer working(
      [](const ReceivedRequest& request) {
        // Compressed only where the client offers it (Wine's WinHTTP may not).
        const std::string* accepted = request.header("Accept-Encoding");
        if (accepted == nullptr || accepted->find("gzip") == std::string::npos) {
          return CannedReply{.headers = {{"Content-Type", "text/event-stream"}},
                             .body = "data: {\"type\":\"response.created\"}\n\n"
                                     "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r\"}}\n\n"};
        }
        return CannedReply{.headers = {{"Content-Type", "text/event-stream"}, {"Content-Encoding", "gzip"}},
                           .body = std::string(std::begin(kGzipStream), std::end(kGzipStream))};
      },
      TestServer::Transport::TLS);
  std::string passed = verdict(probe({"check", byName(working, "/v1"), "sk-wine-check", "gpt-5.5", "high"}));
  EXPECT_TRUE(passed.starts_with("ok=ok 连接正常")) << passed;
  auto seen = working.requests();
  ASSERT_GE(seen.size(), 1u);  // the turn, then the tool stage's forced calls
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/responses");
  ASSERT_NE(seen[0].header("Authorization"), nullptr);
  EXPECT_EQ(*seen[0].header("Authorization"), "Bearer sk-wine-check");
  ASSERT_NE(seen[0].header("originator"), nullptr);
  EXPECT_EQ(*seen[0].header("originator"), "Codex Desktop");
  ASSERT_NE(seen[0].header("User-Agent"), nullptr);
  EXPECT_TRUE(seen[0].header("User-Agent")->starts_with("Codex Desktop/")) << *seen[0].header("User-Agent");
  EXPECT_NE(seen[0].header("User-Agent")->find("(Windows "), std::string::npos) << *seen[0].header("User-Agent");
  for (const char* name : {"x-codex-window-id", "x-codex-turn-metadata", "x-client-request-id", "session-id",
                           "thread-id", "x-codex-beta-features"}) {
    EXPECT_NE(seen[0].header(name), nullptr) << name;
  }
  EXPECT_NE(seen[0].header("x-codex-turn-metadata")->find(R"("model":"gpt-5.5")"), std::string::npos);
  EXPECT_NE(seen[0].body.find(R"({"type":"custom","name":"apply_patch")"), std::string::npos) << seen[0].body;
  EXPECT_NE(seen[0].body.find(R"({"type":"web_search")"), std::string::npos) << seen[0].body;

  TestServer refusing([](const ReceivedRequest&) { return CannedReply{.status = 401, .body = "{}"}; },
                      TestServer::Transport::TLS);
  EXPECT_TRUE(verdict(probe({"check", byName(refusing, "/v1"), "k", "m", ""})).starts_with("ok=key "));

  const std::string created = "data: {\"type\":\"response.created\"}\n\n";
  TestServer cut([&](const ReceivedRequest&) {
        return CannedReply{.body = created + "data: {\"type\":\"response.completed\"}\n\n",
                           .cutAfter = created.size() + 5};
      },
      TestServer::Transport::TLS);
  std::string broken = verdict(probe({"check", byName(cut, "/v1"), "k", "m", ""}));
  EXPECT_TRUE(broken.starts_with("ok=stream-cut ")) << broken;
}

// Which listener a redirect's hop reached, at which target, and whether the credentials came along.
struct Hop {
  std::string listener, target;
  bool credentials;
  bool operator==(const Hop&) const = default;
};

void PrintTo(const Hop& hop, std::ostream* out) {
  *out << hop.listener << " " << hop.target << (hop.credentials ? " with" : " without");
}

// The Windows build resolves a Location with the same code and table as the native one, and
// leaves the credentials where the native client does.
TEST_F(WinHTTPUnderWine, RedirectsGoWhereTheNativeClientGoes) {
  std::string resolved = probe({"resolve"});
  EXPECT_TRUE(resolved.starts_with("ok=")) << resolved;

  std::mutex mu;
  std::vector<Hop> seen;
  std::vector<std::string> locations = {"?route=2", "../v2/./responses", "{b}/x", "/y"};
  std::string otherOrigin;
  auto handler = [&](std::string listener) {
    return [&, listener](const ReceivedRequest& request) {
      std::lock_guard lock(mu);
      bool credentials = request.header("Authorization") != nullptr && request.header("Cookie") != nullptr &&
                         request.header("Proxy-Authorization") != nullptr;
      seen.push_back({listener, request.target, credentials});
      if (seen.size() > locations.size()) return CannedReply{.body = "done"};
      std::string location = locations[seen.size() - 1];
      if (location.starts_with("{b}")) location.replace(0, 3, otherOrigin);
      return CannedReply{.status = 307, .headers = {{"Location", location}}};
    };
  };
  TestServer a(handler("a"));
  TestServer b(handler("b"));
  otherOrigin = b.url("");
  EXPECT_EQ(probe({"redirect", a.url("/v1/responses")}), "ok=200");
  std::lock_guard lock(mu);
  std::vector<Hop> expected = {{"a", "/v1/responses", true},
                               {"a", "/v1/responses?route=2", true},
                               {"a", "/v2/responses", true},
                               {"b", "/x", false},
                               {"b", "/y", true}};
  EXPECT_EQ(seen, expected);
}

TEST_F(WinHTTPUnderWine, FailuresSayWhatEndedThem) {
  TestServer secure([](const ReceivedRequest&) { return CannedReply{.body = "secure"}; },
                    TestServer::Transport::TLS);
  ASSERT_EQ(probe({"trust", windowsPath(testCa().caCert)}), "ok");
  auto kind = [](const std::string& answer) { return answer.substr(0, answer.find(':')); };
  EXPECT_EQ(kind(probe({"fetch", "GET", "http://127.0.0.1:1/", "-", "0", "20000"})), "error=unreachable");
  // A trusted certificate that does not name the host asked for, reached through the proxy.
  TestProxy proxy;
  ScopedEnv viaProxy("HTTPS_PROXY", proxy.url());
  EXPECT_EQ(kind(probe({"fetch", "GET", "https://wrong-name.test:" + std::to_string(secure.port()) + "/",
                        "-", "0", "20000"})),
            "error=tls");
  EXPECT_EQ(probe({"fetch", "GET", byName(secure, "/"), "-", "0", "20000"}), "ok=200 secure");
}

TEST_F(WinHTTPUnderWine, ProxyVariablesAreHonoured) {
  TestServer plain([](const ReceivedRequest&) { return CannedReply{.body = "plain"}; });
  TestServer secure([](const ReceivedRequest&) { return CannedReply{.body = "secure"}; },
                    TestServer::Transport::TLS);
  ASSERT_EQ(probe({"trust", windowsPath(testCa().caCert)}), "ok");
  TestProxy proxy;
  std::string plainByName = "http://provider.test:" + std::to_string(plain.port()) + "/m";
  std::string secureByName = "https://download.test:" + std::to_string(secure.port()) + "/f";
  {
    ScopedEnv upper("HTTP_PROXY", proxy.url());
    ScopedEnv lower("https_proxy", proxy.url());
    EXPECT_EQ(probe({"get", plainByName}), "ok=200");
    EXPECT_EQ(probe({"get", secureByName}), "ok=200");
    ScopedEnv bypass("NO_PROXY", "provider.test");
    EXPECT_TRUE(probe({"get", plainByName, "5000"}).starts_with("error="));
  }
  EXPECT_EQ(proxy.requestLines(),
            (std::vector<std::string>{"GET " + plainByName,
                                      "CONNECT download.test:" + std::to_string(secure.port())}));
}

TEST_F(WinHTTPUnderWine, HTTPSDownloadWithRedirectsAndItsFailures) {
  ASSERT_EQ(probe({"trust", windowsPath(testCa().caCert)}), "ok");
  const std::string content = "windows installer bytes";
  TestServer server(
      [&](const ReceivedRequest& request) {
        if (request.target == "/start") {
          return CannedReply{.status = 302, .headers = {{"Location", "/setup.msi"}}};
        }
        if (request.target == "/to-http") {
          return CannedReply{.status = 302, .headers = {{"Location", "http://127.0.0.1:1/x"}}};
        }
        if (request.target == "/cut") return CannedReply{.body = content, .cutAfter = 5};
        if (request.target == "/setup.msi") return CannedReply{.body = content};
        return CannedReply{.status = 404};
      },
      TestServer::Transport::TLS);
  TempDir dir;
  std::string destination = windowsPath(dir.path() / "setup.msi");
  std::string sha = zarmo::digest(content);

  EXPECT_EQ(probe({"download", byName(server, "/start"), destination, sha, "1000"}), "ok");
  EXPECT_EQ(readFile(dir.path() / "setup.msi"), content);
  for (const auto& request : server.requests()) {
    ASSERT_NE(request.header("User-Agent"), nullptr);
    EXPECT_EQ(*request.header("User-Agent"), "ZarmoCodexInstaller/1.1.1");
  }

  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"/to-http", "官方下载失败，请检查 VPN / 代理网络后重试"},
           {"/missing", "官方下载返回 HTTP 404，未执行安装"},
           {"/cut", "下载中断或文件过大，请重试"},
       }) {
    EXPECT_EQ(probe({"download", byName(server, c.path), destination, "-", "1000"}), "error=" + c.message)
        << c.path;
  }
  EXPECT_EQ(readFile(dir.path() / "setup.msi"), content);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace zarmo::test
