// The redactor: secrets planted in every place a config, an address or a provider's text holds
// them come out with no piece of eight bytes or more, and what is not secret is left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/redactor.h"
#include "support/secret_pieces.h"

namespace zarmo {
namespace {

using test::leakedPiece;

const std::string kSecret = "Zq7xW2mK9pL4vN8rT3bY6cJ1";  // 24 bytes, the same in every planted place

TEST(Redactor, HidesEverySecretValueOfAConfigWhereverItStands) {
  const std::string s = kSecret;
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"bearer token", "[model_providers.a]\nexperimental_bearer_token = \"" + s + "\"\n"},
      {"api_key", "api_key = '" + s + "'\n"},
      {"upper case and dashes", "[x]\nMY-SECRET = \"" + s + "\"\n"},
      {"password", "Password = \"" + s + "\"\n"},
      {"passwd", "db_passwd = \"" + s + "\"\n"},
      {"authorization", "authorization = \"Bearer " + s + "\"\n"},
      {"cookie", "session_cookie = \"" + s + "\"\n"},
      {"credential", "credentials = [\"a\", \"" + s + "\"]\n"},
      {"env_key holding a key", "[model_providers.a]\nenv_key = \"" + s + "\"\n"},
      {"mcp env", "[mcp_servers.github]\ncommand = \"npx\"\nenv = { GITHUB_PERSONAL_ACCESS_TOKEN = \"ghp_" + s + "\" }\n"},
      {"mcp env as a table", "[mcp_servers.db.env]\nDATABASE = \"" + s + "\"\n"},
      {"mcp headers", "[mcp_servers.web]\nheaders = { X-Custom = \"" + s + "\" }\n"},
      {"provider http_headers", "[model_providers.a]\nhttp_headers = { Authorization = \"Bearer " + s + "\" }\n"},
      {"provider env_http_headers", "[model_providers.a.env_http_headers]\nX-Org = \"" + s + "\"\n"},
      {"escaped spelling", "token = \"" + s.substr(0, 6) + "\\u0041" + s.substr(6) + "\"\n"},
      {"multi-line with continuations",
       "token = \"\"\"\n" + s.substr(0, 12) + "\\\n    " + s.substr(12) + "\n\"\"\"\nmodel = \"m\"\n"},
      {"multi-line literal", "secret = '''\nline one " + s + "\nline two " + s + "\n'''\n"},
      {"dotted key", "a.b.api-key = \"" + s + "\"\n"},
      {"also in a comment and another value",
       "token = \"" + s + "\"\n# the old one was " + s + "\nnote = \"copy of " + s + "\"\n"},
      {"address with user info", "base_url = \"https://svc:" + s + "/xy@api.example.com/v1\"\n"},
      {"address with a secret query", "base_url = \"https://api.example.com/v1?api-key=" + s + "&x=1\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Redactor redactor;
    redactor.addConfigText(c.text);
    const std::string out = redactor.redactConfigText(c.text);
    EXPECT_EQ(leakedPiece(out, s), "") << out;
    EXPECT_EQ(leakedPiece(redactor.redact("自由文本 " + c.text), s), "");
    // The redacted text still reads as TOML: the diff of it stays a diff of a config.
    EXPECT_NO_THROW((void)toml::parse(out)) << out;
  }
}

TEST(Redactor, ShowsAtMostAWholeSecretsEndsAndLeavesOtherValues) {
  const std::string text =
      "model = \"gpt-5\"\n"
      "[model_providers.a]\nbase_url = \"https://api.example.com/v1\"\n"
      "experimental_bearer_token = 'sk-0123456789abcdef'\nenv_key = \"SHORTKEY\"\n"
      "supports_websockets = true\n[mcp_servers.x]\nenv = { DEBUG = \"true\" }\n";
  Redactor redactor;
  redactor.addConfigText(text);
  // A short value is hidden where it stands, not wherever its letters appear.
  EXPECT_EQ(redactor.redactConfigText(text),
            "model = \"gpt-5\"\n"
            "[model_providers.a]\nbase_url = \"https://api.example.com/v1\"\n"
            "experimental_bearer_token = 'sk-****cdef'\nenv_key = \"****\"\n"
            "supports_websockets = true\n[mcp_servers.x]\nenv = { DEBUG = \"****\" }\n");
  EXPECT_EQ(maskSecret("sk-0123456789abcdef"), "sk-****cdef");
  EXPECT_EQ(maskSecret("abcdefghijk"), "****");           // eleven bytes: nothing shown
  EXPECT_EQ(maskSecret("密钥密钥密钥密钥密钥"), "****");  // never cut inside a character
}

TEST(Redactor, AddressesLoseUserInfoToTheLastAtAndSecretQueryValues) {
  const std::string long300(300, 'p');
  struct Case {
    std::string url, shown, secret;
  } cases[] = {
      {"http://alice:" + long300 + "@proxy.corp:8080", "http://proxy.corp:8080", long300},
      {"http://alice:Pa#ss/w0rd!!@proxy.corp:8080", "http://proxy.corp:8080", "Pa#ss/w0rd!!"},
      {"http://alice:Pa?ss@w0rd@proxy.corp:8080/", "http://proxy.corp:8080/", "Pa?ss@w0rd"},
      {"http://alice:p%40ssw0rd-long@proxy.corp:8080", "http://proxy.corp:8080", "p%40ssw0rd-long"},
      {"alice:SecretPass99@proxy.corp:8080", "proxy.corp:8080", "SecretPass99"},
      {"socks5://:secret-pass-1@[::1]:1080", "socks5://[::1]:1080", "secret-pass-1"},
      // WinHTTP's per-user setting: a list of "scheme=address" entries.
      {"http=alice:" + long300 + "@proxy:80;https=bob:WinPass-0123@proxy:443", "proxy:443", long300},
      {"https://svc:PathSecret99/xy@api.example.com/v1", "https://api.example.com/v1", "PathSecret99/xy"},
      {"https://api.example.com/v1?api-key=QueryKey12345&x=1", "https://api.example.com/v1?api-key=****&x=1",
       "QueryKey12345"},
      {"https://h/v1?Token=QueryKey12345#sig=FragmentSig99", "https://h/v1?Token=****#sig=****", "FragmentSig99"},
      {"https://api.example.com/v1", "https://api.example.com/v1", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redactURL(c.url), c.shown);
    // In prose the address is found, and learned secrets are hidden wherever else they appear.
    Redactor redactor;
    redactor.addURL(c.url);
    const std::string prose = "代理 " + c.url + "（来自代理环境变量）；密码是 " + c.secret + "。";
    const std::string out = redactor.redact(prose);
    if (!c.secret.empty()) {
      EXPECT_EQ(leakedPiece(out, c.secret), "") << out;
    }
    EXPECT_NE(out.find("（来自代理环境变量）"), std::string::npos) << out;
  }
  // Decoded, the password is hidden too.
  Redactor redactor;
  redactor.addURL("http://alice:p%40ssw0rd-long@proxy.corp:8080");
  EXPECT_EQ(leakedPiece(redactor.redact("p@ssw0rd-long"), "p@ssw0rd-long"), "");
}

TEST(Redactor, HidesAKeyInAProvidersTextHoweverItIsEchoed) {
  const std::string key = "sk-live-0123456789abcdefXYZ";
  const std::string cases[] = {
      "invalid key " + key,
      "invalid key " + key.substr(0, key.size() - 1) + ", check it",
      "key " + key.substr(0, 13) + " " + key.substr(13) + " rejected",
      "KEY " + std::string("SK-LIVE-0123456789ABCDEFXYZ") + " UNKNOWN",
      "{\"error\":{\"message\":\"bad key: " + key.substr(4) + "\"}}",
  };
  Redactor redactor;
  redactor.addSecret(key);
  for (const std::string& text : cases) {
    const std::string out = redactor.redact(text);
    EXPECT_EQ(leakedPiece(out, key), "") << out;
  }
  EXPECT_EQ(redactor.redact("invalid key " + key), "invalid key sk-****fXYZ");
  EXPECT_EQ(redactor.redact("model not found"), "model not found");
}

// A redaction under a context gives the same text while the context lasts, and once it has ended
// hides the whole text rather than show any of it unredacted.
TEST(Redactor, StopsWithItsContextAndThenShowsNothing) {
  Redactor redactor;
  redactor.addSecret(kSecret);
  std::string text = "https://relay.example/v1?";
  while (text.size() < 1024 * 1024) text += "a&" + kSecret + "&";
  EXPECT_EQ(redactor.redact(text, Context()), redactor.redact(text));
  Context stopped;
  stopped.cancel();
  EXPECT_EQ(redactor.redact(text, stopped), "****");
}

TEST(Redactor, NamesOfSecretKeys) {
  for (const char* name : {"token", "API_KEY", "api-key", "apiKey", "client_secret", "PASSWORD", "passwd",
                           "Authorization", "cookie", "credentials", "experimental_bearer_token"}) {
    EXPECT_TRUE(isSecretName(name)) << name;
  }
  for (const char* name : {"model", "base_url", "name", "command", "args", "wire_api"}) {
    EXPECT_FALSE(isSecretName(name)) << name;
  }
}

}  // namespace
}  // namespace zarmo
