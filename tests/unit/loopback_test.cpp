// The one loopback rule, and the two places that act on it: the client's proxy choice and the
// report's proxy line. Only a literal loopback address or localhost goes direct; a name that
// begins with "127." is an outside name and takes the proxy.
#include <gtest/gtest.h>

#include "base/loopback.h"
#include "os/http_client.h"
#include "os/proxy_setting.h"
#include "support/test_server.h"

namespace zarmo {
namespace {

using test::ScopedEnv;

TEST(Loopback, OnlyLiteralLoopbackAddressesAndLocalhost) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.255.254", true},  {"127.0.0.01", true},
      {"localhost", true},        {"LocalHost", true},        {"::1", true},
      {"[::1]", true},            {"127.0.0.1.nip.io", false}, {"127.example.com", false},
      {"127.0.0", false},         {"127.0.0.1.", false},      {"127.0.0.256", false},
      {"127.0.0.1:80", false},    {"127..0.1", false},        {"127.0.0.0x1", false},
      {"128.0.0.1", false},       {"0177.0.0.1", false},      {"localhost.", false},
      {"localhost.example", false}, {"[::2]", false},          {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(Loopback, NamesThatBeginWith127TakeTheProxyInTheClientAndTheReport) {
  ScopedEnv clear[] = {{"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt},
                       {"https_proxy", std::nullopt}, {"NO_PROXY", std::nullopt},
                       {"no_proxy", std::nullopt}};
  test::TestProxy proxy;
  ScopedEnv secure("HTTPS_PROXY", proxy.url());
  ScopedEnv plain("HTTP_PROXY", proxy.url());
  for (std::string host : {"127.0.0.1.nip.io", "127.example.com"}) {
    EXPECT_EQ(*os::proxyFor("https://" + host + "/v1"), "代理 " + proxy.url() + "（来自代理环境变量）");
    // The proxy cannot reach the made-up name; that it was asked is what counts.
    (void)os::sendHTTPRequest(Context(), {.url = "http://" + host + ":9/v1/models", .timeout = std::chrono::seconds(5)});
  }
  EXPECT_EQ(*os::proxyFor("https://127.0.0.2:8443/v1"), "直连（本机地址）");
  EXPECT_EQ(*os::proxyFor("https://[::1]:8443/v1"), "直连（本机地址）");
  EXPECT_EQ(proxy.requestLines(), (std::vector<std::string>{"GET http://127.0.0.1.nip.io:9/v1/models",
                                                            "GET http://127.example.com:9/v1/models"}));
}

}  // namespace
}  // namespace zarmo
