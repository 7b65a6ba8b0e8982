#include "connection/request_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "base/url.h"
#include "job/request.h"

namespace zarmo {
namespace {

constexpr const char* kURLMessage = "请填写不含账号、参数和锚点的 API Base URL";
constexpr const char* kSchemeMessage = "API 地址必须使用 HTTPS；本机测试地址可使用 HTTP";
constexpr const char* kEndpointMessage =
    "请填写 Base URL（通常以 /v1 结尾），不要填写单个接口地址";

struct URLCase {
  const char* typed;
  const char* normalized;  // nullptr when refused
  const char* message;     // the refusal's text
};

TEST(NormalizeURL, AcceptsAndRefusesByTheRules) {
  const URLCase cases[] = {
      // Trailing slashes, empty paths and the default path.
      {"https://api.example.com/v1/", "https://api.example.com/v1", nullptr},
      {"https://api.example.com", "https://api.example.com/v1", nullptr},
      {"https://api.example.com///", "https://api.example.com/v1", nullptr},
      {"https://api.example.com/api//", "https://api.example.com/api", nullptr},
      {"  https://api.example.com/v1\n", "https://api.example.com/v1", nullptr},
      {"\u3000https://api.example.com/v1\u00a0", "https://api.example.com/v1", nullptr},
      // Scheme lower-cased; host keeps its case and port; empty query and fragment dropped.
      {"HTTPS://API.Example.COM:8443/V1", "https://API.Example.COM:8443/V1", nullptr},
      {"https://api.example.com/v1?", "https://api.example.com/v1", nullptr},
      {"https://api.example.com/v1#", "https://api.example.com/v1", nullptr},
      {"https://api.example.com:/v1", "https://api.example.com:/v1", nullptr},
      // Loopback hosts may use plain HTTP; look-alikes may not.
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1", nullptr},
      {"http://localhost:11434/v1", "http://localhost:11434/v1", nullptr},
      {"http://[::1]:8080/v1", "http://[::1]:8080/v1", nullptr},
      {"HTTP://localhost/v1", "http://localhost/v1", nullptr},
      {"http://LOCALHOST:8080/v1", nullptr, kSchemeMessage},
      {"http://127.0.0.2/v1", nullptr, kSchemeMessage},
      {"http://[0:0:0:0:0:0:0:1]/v1", nullptr, kSchemeMessage},
      {"http://localhost.example.com/v1", nullptr, kSchemeMessage},
      {"http://api.example.com/v1", nullptr, kSchemeMessage},
      {"ftp://api.example.com/v1", nullptr, kSchemeMessage},
      // IPv6 and future literals over HTTPS.
      {"https://[2001:db8::7]:443/v1", "https://[2001:db8::7]:443/v1", nullptr},
      {"https://[::ffff:192.0.2.1]/v1", "https://[::ffff:192.0.2.1]/v1", nullptr},
      {"https://[v7.fe80::1]/v1", "https://[v7.fe80::1]/v1", nullptr},
      // Endpoint paths, checked after the trailing slashes are gone; case-sensitive.
      {"https://api.example.com/v1/chat/completions", nullptr, kEndpointMessage},
      {"https://api.example.com/v1/models/", nullptr, kEndpointMessage},
      {"https://api.example.com/responses", nullptr, kEndpointMessage},
      {"https://api.example.com/v1/Models", "https://api.example.com/v1/Models", nullptr},
      {"https://api.example.com/v1/mymodels", "https://api.example.com/v1/mymodels", nullptr},
      // The path is percent-encoded where URL syntax requires, and valid escapes are kept.
      {"https://api.example.com/我的 api/v1", "https://api.example.com/%E6%88%91%E7%9A%84%20api/v1",
       nullptr},
      {"https://api.example.com/a%2fb/[x]", "https://api.example.com/a%2fb/%5Bx%5D", nullptr},
      {"https://api.example.com/a:b@c;d=e,f!$&'()*+~", "https://api.example.com/a:b@c;d=e,f!$&'()*+~",
       nullptr},
      // Account, parameters, anchor, missing scheme or host, opaque and malformed forms.
      {"https://user:pass@api.example.com/v1", nullptr, kURLMessage},
      {"https://@api.example.com/v1", nullptr, kURLMessage},
      {"https://api.example.com/v1?x=1", nullptr, kURLMessage},
      {"https://api.example.com/v1#top", nullptr, kURLMessage},
      {"api.example.com/v1", nullptr, kURLMessage},
      {"//api.example.com/v1", nullptr, kURLMessage},
      {"localhost:8080", nullptr, kURLMessage},
      {"https:api.example.com/v1", nullptr, kURLMessage},
      {"https:/v1", nullptr, kURLMessage},
      {"https:///v1", nullptr, kURLMessage},
      {"https://:443/v1", nullptr, kURLMessage},
      {"", nullptr, kURLMessage},
      {"https://api example.com/v1", nullptr, kURLMessage},
      {"https://api.example.com\t/v1", nullptr, kURLMessage},
      {"https://api.example.com/v1\x7f/x", nullptr, kURLMessage},
      {"https://api.example.com:80a/v1", nullptr, kURLMessage},
      {"https://[::1/v1", nullptr, kURLMessage},
      {"https://[1:2:3:4:5:6:7:8:9]/v1", nullptr, kURLMessage},
      {"https://[127.0.0.1]/v1", nullptr, kURLMessage},
      {"https://例子.com/v1", nullptr, kURLMessage},
      {"https://api.example.com/100%", nullptr, kURLMessage},
      {"1https://api.example.com/v1", nullptr, kURLMessage},
  };
  for (const URLCase& c : cases) {
    SCOPED_TRACE(c.typed);
    Result<std::string> got = normalizeURL(c.typed);
    if (c.normalized != nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.normalized);
      Result<std::string> again = normalizeURL(*got);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *got);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message, c.message);
    }
  }
}

TEST(ParseURL, SplitsTheComponents) {
  std::optional<URL> url = parseURL("Git+SSH://me:pw@[fe80::1]:22/a/b?q=1#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "git+ssh");
  EXPECT_TRUE(url->hasUserInfo);
  EXPECT_EQ(url->userInfo, "me:pw");
  EXPECT_EQ(url->host, "[fe80::1]");
  EXPECT_EQ(url->hostName(), "fe80::1");
  EXPECT_EQ(url->port, "22");
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "frag");

  std::optional<URL> opaque = parseURL("mailto:someone@example.com");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_TRUE(opaque->opaque());
  EXPECT_EQ(opaque->path, "someone@example.com");
}

Request validRequest() {
  Request r;
  r.providerName = "Provider";
  r.baseURL = "https://api.example.com/v1";
  r.model = "gpt-5";
  r.key = "sk-test";
  r.reasoning = "high";
  return r;
}

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

constexpr const char* kName = "请填写供应商名称（最多 100 字节）";
constexpr const char* kKey = "请填写有效的 API 密钥";
constexpr const char* kModel = "请填写供应商提供的准确模型 ID";
constexpr const char* kReasoning = "推理强度不正确";

TEST(ValidateRequest, ChecksEachFieldInOrder) {
  struct Case {
    const char* what;
    void (*edit)(Request&);
    const char* message;  // nullptr when accepted
  };
  const Case cases[] = {
      {"name of 100 bytes", [](Request& r) { r.providerName = std::string(100, 'n'); }, nullptr},
      {"name of 101 bytes", [](Request& r) { r.providerName = std::string(101, 'n'); }, kName},
      {"name of 33 Chinese characters (99 bytes)",
       [](Request& r) { r.providerName = repeat("中", 33); }, nullptr},
      {"name of 34 Chinese characters (102 bytes)",
       [](Request& r) { r.providerName = repeat("中", 34); }, kName},
      {"name of spaces only", [](Request& r) { r.providerName = " \t\u3000 "; }, kName},
      {"name with a line break inside", [](Request& r) { r.providerName = "a\nb"; }, nullptr},
      {"name with NUL inside", [](Request& r) { r.providerName = std::string("a\0b", 3); }, nullptr},
      {"key of 8192 bytes", [](Request& r) { r.key = std::string(8192, 'k'); }, nullptr},
      {"key of 8193 bytes", [](Request& r) { r.key = std::string(8193, 'k'); }, kKey},
      {"empty key", [](Request& r) { r.key = ""; }, kKey},
      {"key with a line break inside", [](Request& r) { r.key = "sk-a\nb"; }, kKey},
      {"key with a carriage return inside", [](Request& r) { r.key = "sk-a\rb"; }, kKey},
      {"key with NUL inside", [](Request& r) { r.key = std::string("sk\0x", 4); }, kKey},
      {"key with a line break at its end", [](Request& r) { r.key = "sk-abc\r\n"; }, nullptr},
      {"key of 8192 bytes plus surrounding space",
       [](Request& r) { r.key = " " + std::string(8192, 'k') + "\n"; }, nullptr},
      {"model of 256 bytes", [](Request& r) { r.model = std::string(256, 'm'); }, nullptr},
      {"model of 257 bytes", [](Request& r) { r.model = std::string(257, 'm'); }, kModel},
      {"model with a line break inside", [](Request& r) { r.model = "gpt\n5"; }, kModel},
      {"model with a line break at its end", [](Request& r) { r.model = "gpt-5\n"; }, nullptr},
      {"empty reasoning", [](Request& r) { r.reasoning = ""; }, nullptr},
      {"reasoning low", [](Request& r) { r.reasoning = "low"; }, nullptr},
      {"reasoning medium", [](Request& r) { r.reasoning = "medium"; }, nullptr},
      {"reasoning Low", [](Request& r) { r.reasoning = "Low"; }, kReasoning},
      {"reasoning with a leading space", [](Request& r) { r.reasoning = " low"; }, kReasoning},
      {"reasoning minimal", [](Request& r) { r.reasoning = "minimal"; }, kReasoning},
      {"bad URL", [](Request& r) { r.baseURL = "api.example.com"; }, kURLMessage},
      {"empty name and key: only the name is reported",
       [](Request& r) { r.providerName = r.key = ""; }, kName},
      {"bad model and bad URL: only the model is reported",
       [](Request& r) { r.model = ""; r.baseURL = "x"; }, kModel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request r = validRequest();
    c.edit(r);
    Status status = validateRequest(r);
    if (c.message == nullptr) {
      EXPECT_TRUE(status.has_value()) << status.error().message;
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message, c.message);
    }
  }
}

TEST(ValidateRequest, CleansFieldsLeavesStepsAndIsIdempotent) {
  Request r = validRequest();
  r.providerName = "\u3000 我的供应商 \n";
  r.key = " sk-abc\r\n";
  r.model = "\tgpt-5 ";
  r.baseURL = " HTTPS://Api.Example.com:8443/v1/ ";
  r.reasoning = "";
  r.chatGPT = true;
  r.configure = true;
  ASSERT_TRUE(validateRequest(r).has_value());
  EXPECT_EQ(r.providerName, "我的供应商");
  EXPECT_EQ(r.key, "sk-abc");
  EXPECT_EQ(r.model, "gpt-5");
  EXPECT_EQ(r.baseURL, "https://Api.Example.com:8443/v1");
  EXPECT_EQ(r.reasoning, "");
  EXPECT_TRUE(r.chatGPT);
  EXPECT_FALSE(r.ccSwitch);
  EXPECT_TRUE(r.configure);

  Request again = r;
  ASSERT_TRUE(validateRequest(again).has_value());
  EXPECT_EQ(again.providerName, r.providerName);
  EXPECT_EQ(again.key, r.key);
  EXPECT_EQ(again.model, r.model);
  EXPECT_EQ(again.baseURL, r.baseURL);
}

TEST(ValidateRequest, EmptiesBaseURLWhenItIsRefused) {
  Request r = validRequest();
  r.baseURL = "https://api.example.com/v1/models";
  ASSERT_FALSE(validateRequest(r).has_value());
  EXPECT_EQ(r.baseURL, "");
}

}  // namespace
}  // namespace zarmo
