// The HTTP client against real local servers: the headers that go out, redirects left to the
// caller, deadlines and cancellation, certificate checks and proxies from the environment.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>

#include "os/http_client.h"
#include "support/redirect_cases.h"
#include "support/test_server.h"

namespace zarmo {
namespace {

using namespace std::chrono_literals;
using test::CannedReply;
using test::ReceivedRequest;
using test::ScopedEnv;
using test::TestServer;

// Reads in pieces of up to 1000 bytes until a read gives zero, which is the end of the body. A
// failed read is recorded as a test failure and also ends the loop, so the caller still gets the
// bytes that came before it.
std::string readAll(os::HTTPBody& body) {
  std::string out;
  char buffer[1000];
  while (true) {
    auto count = body.read(buffer);
    // The streamed part of an expectation is evaluated only when it fails, so error() is not asked
    // for after a successful read.
    EXPECT_TRUE(count.has_value()) << count.error().message;
    if (!count || *count == 0) return out;
    out.append(buffer, *count);
  }
}

// Clears the proxy variables so that a developer's own settings do not leak into a test.
struct NoProxyEnv {
  // Both spellings are listed because environment names are case-sensitive on Linux. The entries
  // last as long as the struct, so a test has to keep it as a named local; a temporary would be
  // gone before the first request.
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
  // "hello body" is 5 + 1 + 4 = 10 bytes, and the length is known before the body is read.
  EXPECT_EQ(reply->contentLength, 10);
  EXPECT_EQ(readAll(*reply->body), "hello body");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/models");
  std::vector<std::string> names;
  for (const auto& header : seen[0].headers) names.push_back(header.first);
  // The whole list is compared, order and count included, so a User-Agent or Accept header that
  // the client added by itself would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Authorization"}));
}

// Sends the same start URL three ways: with no policy, with one that agrees and with one that
// refuses.
TEST(HTTPClient, RedirectsAreOnlyFollowedThroughThePolicy) {
  NoProxyEnv env;
  TestServer target([](const ReceivedRequest&) { return CannedReply{.body = "final"}; });
  // The handler refers to target, which is declared first and therefore outlives this server.
  TestServer server([&](const ReceivedRequest&) {
    return CannedReply{.status = 302, .headers = {{"Location", target.url("/next")}}};
  });

  // Without a policy the 302 itself is the reply and counts as success. The empty request list of
  // the target shows that nothing was sent on.
  auto plain = os::sendHTTPRequest(Context(), {.url = server.url("/start")});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_TRUE(target.requests().empty());

  std::vector<std::string> seenChain;
  std::string seenTarget;
  os::HTTPClientRequest followed{.url = server.url("/start"),
                                 .headers = {{"User-Agent", "ua"}},
                                 .redirectPolicy = [&](const auto& chain, const auto& to) -> Status {
                                   // The policy is asked before a hop, with the URLs visited so
                                   // far and the one to come. An empty Status lets the hop go
                                   // ahead.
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
  // The earlier request without a policy never got here, so the single entry belongs to the
  // followed one, and index 0 is valid below.
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(*target.requests()[0].header("User-Agent"), "ua");

  // A failing policy turns the whole request into an error carrying the policy's own message; the
  // caller does not get the 302 back.
  followed.redirectPolicy = [](const auto&, const auto&) -> Status { return fail("refused"); };
  auto refused = os::sendHTTPRequest(Context(), followed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refused");
}

// Which listener each hop reached, at which target, and whether the credentials came along.
struct Hop {
  std::string listener;
  std::string target;
  bool credentials;
  // Lets EXPECT_EQ compare whole vectors of hops, so a missing, extra or reordered hop fails as
  // well as a wrong one.
  bool operator==(const Hop&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Hop. A
// mismatch then prints as "b /x without" and not as raw bytes.
void PrintTo(const Hop& hop, std::ostream* out) {
  *out << hop.listener << " " << hop.target << (hop.credentials ? " with" : " without");
}

// Each case starts on listener "a" and is redirected once for each entry in its locations. The
// listeners write down what reached them, and that record is compared with the expected hops.
TEST(HTTPClient, RedirectsResolveTheLocationAndLeaveCredentialsAtAnotherHostOrPort) {
  NoProxyEnv env;
  test::testCa();
  struct Case {
    const char* name;
    std::string start;                   // a path on listener "a"
    std::vector<std::string> locations;  // sent in turn; {a}, {a-by-name}, {b}, {tls} stand for listeners
    // One entry longer than locations, because the first request is recorded too: two redirects
    // make three hops.
    std::vector<Hop> hops;
  } cases[] = {
      {"same host and port", "/v1/responses", {"/v2/responses"},
       {{"a", "/v1/responses", true}, {"a", "/v2/responses", true}}},
      {"a query alone keeps the path", "/v1/responses", {"?route=2"},
       {{"a", "/v1/responses", true}, {"a", "/v1/responses?route=2", true}}},
      {"dot segments go", "/v1/responses", {"../v2/./responses#frag"},
       {{"a", "/v1/responses", true}, {"a", "/v2/responses", true}}},
      {"another host name, same port", "/v1", {"{a-by-name}/x"}, {{"a", "/v1", true}, {"a", "/x", false}}},
      {"another port", "/v1", {"{b}/x"}, {{"a", "/v1", true}, {"b", "/x", false}}},
      {"a hop that stays where the last one went", "/v1", {"{b}/x", "/y"},
       {{"a", "/v1", true}, {"b", "/x", false}, {"b", "/y", true}}},
      {"back to the first port", "/v1", {"{b}/x", "{a}/z"},
       {{"a", "/v1", true}, {"b", "/x", false}, {"a", "/z", false}}},
      {"http to https", "/v1", {"{tls}/x"}, {{"a", "/v1", true}, {"tls", "/x", false}}},
  };
  // Guards seen, current and served, which the handlers and the test body share.
  std::mutex mu;
  std::vector<Hop> seen;
  const Case* current = nullptr;
  std::size_t served = 0;
  std::map<std::string, std::string> origins;
  // The name is copied into the inner lambda because the parameter ends when this outer call
  // returns. The rest is held by reference to locals of the test, which outlive the servers.
  auto handler = [&](std::string listener) {
    return [&, listener](const ReceivedRequest& request) {
      std::lock_guard lock(mu);
      bool credentials = request.header("Authorization") != nullptr && request.header("Cookie") != nullptr &&
                         request.header("Proxy-Authorization") != nullptr;
      EXPECT_NE(request.header("User-Agent"), nullptr);  // the other headers always go
      seen.push_back({listener, request.target, credentials});
      // served counts the redirects given in this case. With {"{b}/x", "/y"} the first request
      // gets {b}/x, the second gets /y, and the third finds served at 2 and gets the final "done".
      if (served >= current->locations.size()) return CannedReply{.body = "done"};
      std::string location = current->locations[served++];
      for (const auto& [name, origin] : origins) {
        // The closing brace is part of the search, so "{a}" does not match inside "{a-by-name}".
        // The two added to the size are the braces: "{tls}" is 3 + 2 = 5 characters. A location
        // without a placeholder goes out as written, which is how relative ones reach the client.
        if (std::size_t at = location.find("{" + name + "}"); at != std::string::npos) {
          location.replace(at, name.size() + 2, origin);
        }
      }
      // A 307 keeps the method and body on the next hop, so the POST stays a POST.
      return CannedReply{.status = 307, .headers = {{"Location", location}}};
    };
  };
  // The servers come after the state their handlers use, so they are destroyed before it.
  TestServer a(handler("a"));
  TestServer b(handler("b"));
  TestServer tls(handler("tls"), TestServer::Transport::TLS);
  // The ports are known only once the servers exist, so the map is filled here, before the first
  // request; the handlers only read it. "a" and "a-by-name" share a port and differ in the host
  // alone.
  origins = {{"a", a.url("")},
             {"a-by-name", "http://localhost:" + std::to_string(a.port())},
             {"b", b.url("")},
             {"tls", tls.url("")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The block lets go of the mutex before the request is sent. The handlers need the same
      // mutex, so holding it across the call would keep them from answering.
      std::lock_guard lock(mu);
      current = &c;
      served = 0;
      seen.clear();
    }
    os::HTTPClientRequest request = test::credentialedPost(a.url(c.start));
    auto reply = os::sendHTTPRequest(Context(), request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(readAll(*reply->body), "done");
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, c.hops);
  }
}

// Asks the decision function directly about pairs of URLs, so no listener is needed. Hosts compare
// without regard to case, and a missing port counts as the scheme's default: http with :443 and
// https with none both come to 443 and match. A subdomain is another host, and a target that is
// not a URL keeps nothing.
TEST(HTTPClient, CredentialsStayOnlyWithTheSameHostAndPortDefaultsCounted) {
  struct Case {
    const char* from;
    const char* to;
    bool kept;
  } cases[] = {
      {"http://relay.example/a", "http://relay.example:80/b", true},
      {"https://relay.example/a", "https://relay.example:443/b", true},
      {"http://Relay.Example/a", "http://relay.example/b", true},
      {"http://relay.example:443/a", "https://relay.example/b", true},  // the port decides, not the scheme
      {"http://[::1]:80/a", "http://[::1]/b", true},
      {"http://relay.example/a", "https://relay.example/b", false},  // 80 to 443
      {"http://relay.example/a", "http://relay.example:8080/b", false},
      {"http://relay.example/a", "http://api.relay.example/b", false},
      {"http://relay.example/a", "not a url:", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os::keepsCredentials(c.from, c.to), c.kept) << c.from << " -> " << c.to;
  }
}

TEST(HTTPClient, DeadlineAndCancellationAbortAWaitingRequest) {
  NoProxyEnv env;
  // The delay is far longer than both the 300ms deadline and the 15s limit at the end, so an
  // answer cannot be mistaken for an abort.
  TestServer server([](const ReceivedRequest&) { return CannedReply{.delay = 20s}; });

  auto started = std::chrono::steady_clock::now();
  auto timedOut = os::sendHTTPRequest(Context(), {.url = server.url("/"), .timeout = 300ms});
  EXPECT_FALSE(timedOut);

  // Declared before the future, whose destructor waits for the task. The context that the task
  // refers to therefore outlives it, even if the test leaves early.
  Context context;
  auto pending = std::async(std::launch::async, [&] {
    return os::sendHTTPRequest(context, {.url = server.url("/")});
  });
  // Gives the request time to connect and start waiting, so the cancel meets a request under way
  // and not one still to begin.
  std::this_thread::sleep_for(300ms);
  context.cancel();
  // This request sets no timeout of its own, so it is the cancel that has to end it.
  EXPECT_FALSE(pending.get());
  // Both ended long before the server would have answered.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST(HTTPClient, SendsTheBodyOnEveryHopAndDecodesOnlyWhenAsked) {
  NoProxyEnv env;
  // "decoded text", gzip-compressed.
  const std::string gzipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\x49\x4d\xce\x4f\x49\x4d\x51\x28\x49"
      "\xad\x28\x01\x00\xf4\x8d\x4c\x0d\x0c\x00\x00\x00", 32);
  // The reply depends on what was offered, so the text that comes back shows both whether gzip was
  // asked for and whether it was undone.
  TestServer target([&](const ReceivedRequest& request) {
    const std::string* offered = request.header("Accept-Encoding");
    if (offered == nullptr || offered->find("gzip") == std::string::npos) {
      return CannedReply{.body = "plain text"};
    }
    return CannedReply{.headers = {{"Content-Encoding", "gzip"}}, .body = gzipped};
  });
  TestServer server([&](const ReceivedRequest&) {
    return CannedReply{.status = 307, .headers = {{"Location", target.url("/next")}}};
  });
  const std::string body = R"({"model":"m","stream":true})";
  os::HTTPClientRequest request{.method = "POST",
                                .url = server.url("/start"),
                                .headers = {{"Content-Type", "application/json"}},
                                .body = body,
                                .redirectPolicy = [](const auto&, const auto&) -> Status { return {}; }};

  auto plain = os::sendHTTPRequest(Context(), request);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(readAll(*plain->body), "plain text");

  // The same request object is sent again with only this switch changed.
  request.acceptCompressed = true;
  auto decoded = os::sendHTTPRequest(Context(), request);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(readAll(*decoded->body), "decoded text");

  auto seen = server.requests();
  auto hops = target.requests();
  // The first server's two requests come first, then the target's two, giving four. Indexes 0 and
  // 1 are thus the first hops of the plain and the compressed request.
  seen.insert(seen.end(), hops.begin(), hops.end());
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& received : seen) {
    EXPECT_EQ(received.method, "POST");
    EXPECT_EQ(received.body, body);
    // A stated length on both hops means the body is sent whole and not in chunks.
    EXPECT_EQ(*received.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(*received.header("Content-Type"), "application/json");
    EXPECT_EQ(received.header("Expect"), nullptr);
  }
  EXPECT_EQ(seen[0].header("Accept-Encoding"), nullptr);
  EXPECT_NE(seen[1].header("Accept-Encoding"), nullptr);
}

TEST(HTTPClient, FailuresSayWhatEndedThem) {
  NoProxyEnv env;
  TestServer silent([](const ReceivedRequest&) { return CannedReply{.delay = 20s}; });
  TestServer secure([](const ReceivedRequest&) { return CannedReply{}; }, TestServer::Transport::TLS);
  TestServer redirecting([](const ReceivedRequest&) {
    return CannedReply{.status = 302, .headers = {{"Location", "/elsewhere"}}};
  });
  // Starting a server and letting it end yields a port that was just in use and has no listener
  // now, so connecting is refused.
  std::string closedPort;
  {
    TestServer gone([](const ReceivedRequest&) { return CannedReply{}; });
    closedPort = gone.url("/");
  }
  Context cancelled;
  cancelled.cancel();
  struct Case {
    const char* name;
    std::string url;
    Context context;
    std::optional<std::string> roots;
    os::HTTPFailure expected;
  } cases[] = {
      {"refused", closedPort, Context(), std::nullopt, os::HTTPFailure::unreachable},
      {"unknown name", "http://no-such-host.invalid/", Context(), std::nullopt, os::HTTPFailure::unreachable},
      {"untrusted", secure.url("/"), Context(), "/etc/ssl/certs/ca-certificates.crt", os::HTTPFailure::tls},
      {"deadline", silent.url("/"), Context(), std::nullopt, os::HTTPFailure::timeout},
      {"cancelled", silent.url("/"), cancelled, std::nullopt, os::HTTPFailure::cancelled},
      {"refused redirect", redirecting.url("/"), Context(), std::nullopt, os::HTTPFailure::other},
  };
  for (auto& c : cases) {
    // Lives for one pass of the loop, so the other roots apply to the one case that names them.
    std::optional<ScopedEnv> roots;
    if (c.roots) roots.emplace("SSL_CERT_FILE", *c.roots);
    os::HTTPFailure failure = os::HTTPFailure::other;
    // The starting value always differs from the expected one, so a client that never wrote to
    // failure could not pass. It is other, except where other is the expected answer.
    if (c.expected == os::HTTPFailure::other) failure = os::HTTPFailure::timeout;
    // All cases share the 500ms timeout and the refusing policy. The policy matters only for the
    // server that redirects, and the timeout ends the wait on the silent server.
    auto reply = os::sendHTTPRequest(
        c.context,
        {.url = c.url, .timeout = 500ms,
         .redirectPolicy = [](const auto&, const auto&) -> Status { return fail("no"); }},
        &failure);
    EXPECT_FALSE(reply) << c.name;
    EXPECT_EQ(failure, c.expected) << c.name;
  }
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
  // Only the roots differ from the request that succeeded above, so the refusal comes from the
  // certificate check. The roots must also follow the variable within one process and not stay as
  // the first request found them.
  EXPECT_FALSE(os::sendHTTPRequest(Context(), {.url = server.url("/")}));
}

TEST(HTTPClient, ProxiesComeFromTheEnvironment) {
  NoProxyEnv env;
  TestServer plain([](const ReceivedRequest&) { return CannedReply{.body = "plain"}; });
  TestServer secure([](const ReceivedRequest&) { return CannedReply{.body = "secure"}; },
                    TestServer::Transport::TLS);
  // One proxy serves all the blocks below, so its record builds up and is compared once at the
  // end.
  test::TestProxy proxy;
  // Names under .test are reserved and not found in public DNS, so a reply to one shows that the
  // proxy made the connection.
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
  // Plain HTTP reaches a proxy as a GET with the full URL, while HTTPS asks for a tunnel with
  // CONNECT and only host and port. Two lines in all also prove that the loopback and bypassed
  // requests stayed away.
  EXPECT_EQ(proxy.requestLines(),
            (std::vector<std::string>{"GET " + plainByName,
                                      "CONNECT download.test:" + std::to_string(secure.port())}));
  // One request came through the proxy and one directly, in that order, so index 1 is the direct
  // one.
  ASSERT_EQ(plain.requests().size(), 2u);
  EXPECT_EQ(plain.requests()[1].target, "/direct");
}

}  // namespace
}  // namespace zarmo
