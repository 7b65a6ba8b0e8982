// The HTTP client against real local servers: the headers that go out, redirects left to the
// caller, deadlines and cancellation, certificate checks and proxies from the environment.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "os/http_client.h"
#include "support/test_server.h"

namespace zarmo {
namespace {

using namespace std::chrono_literals;
using test::CannedReply;
using test::ReceivedRequest;
using test::ScopedEnv;
using test::TestServer;

std::string readAll(os::HTTPBody& body) {
  std::string out;
  char buffer[1000];
  while (true) {
    auto count = body.read(buffer);
    EXPECT_TRUE(count.has_value()) << count.error().message;
    if (!count || *count == 0) return out;
    out.append(buffer, *count);
  }
}

// Clears the proxy variables so that a developer's own settings do not leak into a test.
struct NoProxyEnv {
  ScopedEnv vars[6] = {{"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
                       {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                       {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
};

TEST(HTTPClient, SendsExactlyTheCallersHeadersAndStreamsTheBody) {
  NoProxyEnv env;
  TestServer server([](const ReceivedRequest&) { return CannedReply{.body = "hello body"}; });
  os::HTTPClientRequest request{.url = server.url("/v1/models"),
                                .headers = {{"Authorization", "Bearer k"}}};
  auto reply = os::sendHTTPRequest(Context(), request);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->contentLength, 10);
  EXPECT_EQ(readAll(*reply->body), "hello body");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/models");
  std::vector<std::string> names;
  for (const auto& header : seen[0].headers) names.push_back(header.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Authorization"}));
}

TEST(HTTPClient, RedirectsAreOnlyFollowedThroughThePolicy) {
  NoProxyEnv env;
  TestServer target([](const ReceivedRequest&) { return CannedReply{.body = "final"}; });
  TestServer server([&](const ReceivedRequest&) {
    return CannedReply{.status = 302, .headers = {{"Location", target.url("/next")}}};
  });

  auto plain = os::sendHTTPRequest(Context(), {.url = server.url("/start")});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_TRUE(target.requests().empty());

  std::vector<std::string> seenChain;
  std::string seenTarget;
  os::HTTPClientRequest followed{.url = server.url("/start"),
                                 .headers = {{"User-Agent", "ua"}},
                                 .redirectPolicy = [&](const auto& chain, const auto& to) -> Status {
                                   seenChain = chain;
                                   seenTarget = to;
                                   return {};
                                 }};
  auto reply = os::sendHTTPRequest(Context(), followed);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(readAll(*reply->body), "final");
  EXPECT_EQ(seenChain, std::vector<std::string>{server.url("/start")});
  EXPECT_EQ(seenTarget, target.url("/next"));
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(*target.requests()[0].header("User-Agent"), "ua");

  followed.redirectPolicy = [](const auto&, const auto&) -> Status { return fail("refused"); };
  auto refused = os::sendHTTPRequest(Context(), followed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refused");
}

TEST(HTTPClient, DeadlineAndCancellationAbortAWaitingRequest) {
  NoProxyEnv env;
  TestServer server([](const ReceivedRequest&) { return CannedReply{.delay = 20s}; });

  auto started = std::chrono::steady_clock::now();
  auto timedOut = os::sendHTTPRequest(Context(), {.url = server.url("/"), .timeout = 300ms});
  EXPECT_FALSE(timedOut);

  Context context;
  auto pending = std::async(std::launch::async, [&] {
    return os::sendHTTPRequest(context, {.url = server.url("/")});
  });
  std::this_thread::sleep_for(300ms);
  context.cancel();
  EXPECT_FALSE(pending.get());
  // Both ended long before the server would have answered.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST(HTTPClient, CertificatesAreVerified) {
  NoProxyEnv env;
  TestServer server([](const ReceivedRequest&) { return CannedReply{.body = "secret"}; },
                    TestServer::Transport::TLS);
  auto trusted = os::sendHTTPRequest(Context(), {.url = server.url("/")});
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(readAll(*trusted->body), "secret");

  // With only the system's usual roots, nothing vouches for the test CA.
  ScopedEnv otherRoots("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_FALSE(os::sendHTTPRequest(Context(), {.url = server.url("/")}));
}

TEST(HTTPClient, ProxiesComeFromTheEnvironment) {
  NoProxyEnv env;
  TestServer plain([](const ReceivedRequest&) { return CannedReply{.body = "plain"}; });
  TestServer secure([](const ReceivedRequest&) { return CannedReply{.body = "secure"}; },
                    TestServer::Transport::TLS);
  test::TestProxy proxy;
  std::string plainByName = "http://provider.test:" + std::to_string(plain.port()) + "/m";
  std::string secureByName = "https://download.test:" + std::to_string(secure.port()) + "/f";

  {
    ScopedEnv upper("HTTP_PROXY", proxy.url());
    auto reply = os::sendHTTPRequest(Context(), {.url = plainByName});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(readAll(*reply->body), "plain");
    // Loopback addresses never go through the proxy.
    ASSERT_TRUE(os::sendHTTPRequest(Context(), {.url = plain.url("/direct")}));
  }
  {
    ScopedEnv lower("https_proxy", proxy.url());
    auto reply = os::sendHTTPRequest(Context(), {.url = secureByName});
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(readAll(*reply->body), "secure");
  }
  {
    ScopedEnv upper("HTTPS_PROXY", proxy.url());
    ScopedEnv bypass("no_proxy", ".test");
    // Bypassed, the made-up name is looked up directly and cannot be found.
    EXPECT_FALSE(os::sendHTTPRequest(Context(), {.url = secureByName, .timeout = 5s}));
  }
  EXPECT_EQ(proxy.requestLines(),
            (std::vector<std::string>{"GET " + plainByName,
                                      "CONNECT download.test:" + std::to_string(secure.port())}));
  ASSERT_EQ(plain.requests().size(), 2u);
  EXPECT_EQ(plain.requests()[1].target, "/direct");
}

}  // namespace
}  // namespace zarmo
