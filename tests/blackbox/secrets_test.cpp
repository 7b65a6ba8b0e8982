// Secrets planted in every place a user's machine holds them (config values under every kind of
// secret key, MCP env and headers, a multi-line key, service addresses with user info and secret
// query values in the config and in a backup, proxy variables with "#", "/", "%40" and a 300-byte
// password, a provider that echoes the key whole, shortened, split and upper-cased) reach no reply
// the page shows or copies: not the report and its text, the plan, the backup list, the check, the
// model list, the job's state. No piece of eight bytes of any of them appears.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/config_writer.h"
#include "support/fakes.h"
#include "support/program_harness.h"
#include "support/report_items.h"
#include "support/secret_pieces.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace zarmo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kKey = "sk-RequestKey-ABCDEFGHIJ0123456789";
const std::string kLongPassword = [] {
  std::string text;
  for (int i = 0; text.size() < 300; ++i) text += "Pw" + std::to_string(i * 7919 % 100000) + "z";
  return text.substr(0, 300);
}();

// Each secret with the place it is planted in.
const std::vector<std::string> kConfigSecrets = {
    "PathSecret99/xy-svc",         // a service address's password, in the config and the backup
    "QueryKeyInConfig77",          // its secret query value
    "EnvKeyValue-0123456789",      // env_key
    "HeaderBearer-abcdefgh12",     // a provider's http_headers
    "EnvHeaderName-98765432",      // a provider's env_http_headers
    "ghp_McpEnvToken0123456789",   // an MCP server's env
    "McpHeaderKey-13579bdf",       // an MCP server's headers
    "PlainToken-2468acegik",       // *_token
    "UpperApiKey-1122334455",      // API_KEY
    "DashSecret-5566778899",       // client-secret
    "PasswordValue-qwerty12",      // Password
    "PasswdValue-asdfgh34",        // db_passwd
    "AuthorizationVal-zxcv56",     // authorization
    "CookieValue-poiuyt78",        // session_cookie
    "CredentialVal-lkjhgf90",      // credential
    "MultiLineFirst-0123456789",   // a multi-line key's lines, a continuation among them
    "MultiLineCont-abcdefghij",
    "MultiLineLast-9876543210",
};
const std::vector<std::string> kEnvironmentSecrets = {
    "Pa#ss/w0rd-Proxy1", kLongPassword, "p%40ssEncoded-42", "p@ssEncoded-42", "sk-EnvApiKey-0987654321",
    "OpenAIBaseUrlPw-55"};

std::string plantedConfig() {
  const auto& s = kConfigSecrets;
  return "model_provider = \"old\"\nmodel = \"m\"\n"
         "[model_providers.old]\nname = \"Old\"\n"
         "base_url = \"https://svc:" + s[0] + "@api.example.com/v1?api-key=" + s[1] + "\"\n"
         "env_key = \"" + s[2] + "\"\n"
         "http_headers = { Authorization = \"Bearer " + s[3] + "\" }\n"
         "env_http_headers = { \"X-Org\" = \"" + s[4] + "\" }\n"
         "[mcp_servers.github]\ncommand = \"npx\"\n"
         "env = { GITHUB_PERSONAL_ACCESS_TOKEN = \"" + s[5] + "\" }\n"
         "headers = { \"X-Custom\" = \"" + s[6] + "\" }\n"
         "[vault]\nauth_token = \"" + s[7] + "\"\nAPI_KEY = \"" + s[8] + "\"\nclient-secret = \"" + s[9] +
         "\"\nPassword = \"" + s[10] + "\"\ndb_passwd = \"" + s[11] + "\"\nauthorization = \"" + s[12] +
         "\"\nsession_cookie = \"" + s[13] + "\"\ncredential = \"" + s[14] + "\"\n"
         "private_key = \"\"\"\n" + s[15] + "\n" + s[16] + " \\\n   " + s[17] + "\n\"\"\"\n"
         "# " + s[7] + " is also in this comment\n";
}

std::string connection(const std::string& baseURL, const std::string& model = "m") {
  return json({{"providerName", "Test"}, {"baseURL", baseURL}, {"key", kKey}, {"model", model},
               {"reasoning", "medium"}, {"configure", true}})
      .dump();
}

// Each reply answered, and neither it nor the copy text it holds shows a piece of any secret.
void expectNoPiece(const std::vector<std::pair<std::string, HTTPReply>>& replies,
                   const std::vector<std::string>& secrets) {
  for (const auto& [name, reply] : replies) {
    SCOPED_TRACE(name);
    ASSERT_EQ(reply.status, 200) << reply.body;
    json body = json::parse(reply.body);
    // The copy text is a member of the report's JSON; it is decoded here, as the page copies it.
    std::string copy = body.contains("text") ? body["text"].get<std::string>() : "";
    for (const std::string& secret : secrets) {
      EXPECT_EQ(leakedPiece(reply.body, secret), "") << secret << "\n" << reply.body;
      EXPECT_EQ(leakedPiece(copy, secret), "") << secret;
    }
  }
}

TEST(Secrets, NoReplyHoldsAPieceOfAny) {
  TempDir dir;
  FakePrograms fakes;
  fakes.install("codex");
  fakes.scenario("codex", "when arg --version\nstdout codex-cli 1.2.3\n");
  const fs::path home = dir.path() / "codex";
  fs::create_directories(home);
  std::ofstream(home / "config.toml", std::ios::binary) << plantedConfig();
  // A config write (the one the install runs, without its check for running clients, which reads
  // the machine's process table) leaves the planted text in a backup.
  {
    Connection written{.providerName = "Test", .baseURL = "https://api.new.test/v1", .model = "m",
                       .key = kKey, .reasoning = "medium"};
    ASSERT_TRUE(writeConfig(home.string(), written).status);
  }

  // The provider echoes the key in the way the model's name asks for, and lists it as a model.
  std::string upper = kKey;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> echoes = {kKey, kKey.substr(0, kKey.size() - 1),
                                           kKey.substr(0, 17) + " " + kKey.substr(17), upper};
  TestServer provider([&](const ReceivedRequest& request) {
    if (request.target.ends_with("/models")) {
      return CannedReply{.body = json({{"data", {{{"id", "gpt-5"}}, {{"id", kKey}}, {{"id", upper}}}}}).dump()};
    }
    std::string said = "Incorrect API key provided";
    for (std::size_t i = 0; i < echoes.size(); ++i) {
      if (request.body.find("\"model\":\"v" + std::to_string(i) + "\"") != std::string::npos) said += ": " + echoes[i];
    }
    return CannedReply{.status = 401, .body = json({{"error", {{"message", said}}}}).dump()};
  });

  ProgramOptions options;
  options.args = {"-no-browser"};
  for (auto& [name, value] : fakes.environment()) options.env.emplace_back(name, value);
  for (const char* name : kReportVariables) options.env.emplace_back(name, std::nullopt);
  options.env.emplace_back("CODEX_HOME", home.string());
  options.env.emplace_back("HTTPS_PROXY", "http://alice:" + kEnvironmentSecrets[0] + "@proxy.corp:8080");
  options.env.emplace_back("HTTP_PROXY", "http://bob:" + kEnvironmentSecrets[1] + "@proxy.corp:3128");
  options.env.emplace_back("NO_PROXY", "127.0.0.1,localhost,http://carol:" + kEnvironmentSecrets[2] + "@x");
  options.env.emplace_back("OPENAI_API_KEY", kEnvironmentSecrets[4]);
  options.env.emplace_back("OPENAI_BASE_URL", "https://u:" + kEnvironmentSecrets[5] + "@x.test/v1");
  Program program(std::move(options));
  ASSERT_TRUE(program.ready()) << program.stderrText();

  std::vector<std::pair<std::string, HTTPReply>> replies;
  const std::string baseURL = provider.url("/v1");
  replies.emplace_back("plan", program.api("POST", "/api/plan", connection(baseURL)));
  for (std::size_t i = 0; i < echoes.size(); ++i) {
    replies.emplace_back("check " + std::to_string(i),
                         program.api("POST", "/api/check", connection(baseURL, "v" + std::to_string(i))));
  }
  replies.emplace_back("models", program.api("POST", "/api/models", connection(baseURL)));
  replies.emplace_back("backups", program.api("GET", "/api/backups"));
  replies.emplace_back("report", program.api("GET", "/api/report"));

  std::vector<std::string> secrets = kConfigSecrets;
  secrets.insert(secrets.end(), kEnvironmentSecrets.begin(), kEnvironmentSecrets.end());
  secrets.push_back(kKey);
  expectNoPiece(replies, secrets);

  // What is not secret still shows, so the replies still help.
  const json plan = json::parse(replies[0].second.body);
  EXPECT_NE(plan["diff"].get<std::string>().find("experimental_bearer_token = '（已隐藏）'"), std::string::npos)
      << plan["diff"];
  EXPECT_EQ(json::parse(replies[1].second.body)["verdict"], "key");
  const json backups = json::parse(replies[replies.size() - 2].second.body);
  EXPECT_EQ(backups["backups"][0]["before"]["baseURL"], "https://api.example.com/v1?api-key=****");
  const json report = json::parse(replies.back().second.body);
  EXPECT_EQ(reportItem(report, "环境变量", "HTTPS_PROXY").second, "HTTPS_PROXY = http://proxy.corp:8080");
}

// A secret of `length` random letters and digits in both cases, as keys are drawn.
std::string drawnSecret(std::mt19937& random, std::size_t length = 22) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string secret;
  for (std::size_t i = 0; i < length; ++i) secret += kAlphabet[random() % kAlphabet.size()];
  return secret;
}

// A name no deny-list knows: plain words, so only an allow-list hides what it holds.
std::string drawnName(std::mt19937& random) {
  static const std::vector<std::string> kWords = {"notes", "extra", "label", "value", "item", "misc", "data"};
  return kWords[random() % kWords.size()] + "_" + std::to_string(random() % 1000);
}

// A config.toml with fresh secrets in every place TOML and Codex allow one, under names no
// deny-list knows; the active provider is the relay at `relayURL`, which receives its headers and
// query values. Each planted secret is added to `secrets`.
std::string drawnConfig(std::mt19937& random, const std::string& relayURL, const std::string& headerSecret,
                        std::vector<std::string>& secrets) {
  auto plant = [&](std::size_t length = 22) {
    secrets.push_back(drawnSecret(random, length));
    return secrets.back();
  };
  auto digits = [&] {
    std::string number = std::to_string(1 + random() % 9);
    while (number.size() < 15) number += std::to_string(random() % 10);
    secrets.push_back(number);
    return number;
  };
  std::vector<std::string> lines = {
      "# " + plant(),
      drawnName(random) + " = \"" + plant() + "\" # " + plant(),
      drawnName(random) + " = " + digits(),
      "password = " + digits(),
      drawnName(random) + " = [\"" + plant() + "\", " + digits() + "]",
      drawnName(random) + " = { " + drawnName(random) + " = \"" + plant() + "\", n = " + digits() + " }",
  };
  std::shuffle(lines.begin(), lines.end(), random);
  std::string text = "model_provider = \"relay\"\nmodel = \"m\"\n";
  for (const std::string& line : lines) text += line + "\n";
  text += "[model_providers.relay]\nname = \"Relay\"\nbase_url = \"" + relayURL + "\"\n"
          "query_params = { code = \"" + plant() + "\", " + drawnName(random) + " = \"" + plant() + "\" }\n"
          "http_headers = { \"X-" + drawnName(random) + "\" = \"" + plant() + "\" }\n"
          "env_http_headers = { \"X-From-Env\" = \"ZARMO_PLANTED_HEADER\" }\n";
  secrets.push_back(headerSecret);
  text += "[model_providers.other]\nname = \"Other\"\n"
          "base_url = \"https://user:" + plant() + "@other.example/" + plant() + "/v1?ak=" + plant() + "\"\n"
          "[mcp_servers." + drawnName(random) + "]\ncommand = \"npx\"\nargs = [\"--token\", \"" + plant() +
          "\"]\nenv = { " + drawnName(random) + " = \"" + plant() + "\" }\n"
          "[shell_environment_policy]\nset = { " + drawnName(random) + " = \"" + plant() + "\" }\n"
          "[" + drawnName(random) + "]\n" + drawnName(random) + " = \"\"\"\n" + plant() + "\n\"\"\"\n" +
          drawnName(random) + " = " + digits() + ".5\n# " + plant() + "\n";
  return text;
}

// Random configs with secrets planted in every place TOML allows, under names no deny-list knows,
// behind a relay that echoes every header value and query value it received: no planted secret
// reaches the plan, the check, the model list, the backup list or the report.
TEST(Secrets, DrawnConfigsShowNoPlantedSecret) {
  TempDir dir;
  const fs::path home = dir.path() / "codex";
  fs::create_directories(home);
  TestServer relay([](const ReceivedRequest& request) {
    if (request.target.ends_with("/models")) return CannedReply{.body = R"({"data":[{"id":"m"}]})"};
    std::string echoed = "unknown client";
    for (const auto& [name, value] : request.headers) {
      if (name.starts_with("X-") || name.starts_with("x-")) echoed += " " + value;
    }
    echoed += " at " + request.target;
    return CannedReply{.status = 401, .body = json({{"error", {{"message", echoed}}}}).dump()};
  });
  const std::string baseURL = relay.url("/v1");
  std::mt19937 random(20261218);
  const std::string headerSecret = drawnSecret(random);

  ProgramOptions options;
  options.args = {"-no-browser"};
  for (const char* name : kReportVariables) options.env.emplace_back(name, std::nullopt);
  options.env.emplace_back("CODEX_HOME", home.string());
  options.env.emplace_back("ZARMO_PLANTED_HEADER", headerSecret);
  Program program(std::move(options));
  ASSERT_TRUE(program.ready()) << program.stderrText();

  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> secrets;
    const std::string planted = drawnConfig(random, baseURL, headerSecret, secrets);
    // A write leaves the planted text in a backup; the file then holds it again, comments and all.
    std::ofstream(home / "config.toml", std::ios::binary | std::ios::trunc) << planted;
    Connection written{.providerName = "Relay", .baseURL = baseURL, .model = "m", .key = kKey, .reasoning = "medium"};
    ASSERT_TRUE(writeConfig(home.string(), written).status);
    std::ofstream(home / "config.toml", std::ios::binary | std::ios::trunc) << planted;

    std::vector<std::pair<std::string, HTTPReply>> replies;
    replies.emplace_back("plan", program.api("POST", "/api/plan", connection(baseURL)));
    replies.emplace_back("check", program.api("POST", "/api/check", connection(baseURL)));
    replies.emplace_back("models", program.api("POST", "/api/models", connection(baseURL)));
    replies.emplace_back("backups", program.api("GET", "/api/backups"));
    replies.emplace_back("report", program.api("GET", "/api/report"));
    expectNoPiece(replies, secrets);
    // The relay did receive the planted values, and the plan still shows what changes.
    const json check = json::parse(replies[1].second.body);
    EXPECT_EQ(check["verdict"], "key") << check.dump();
    EXPECT_NE(check["message"].get<std::string>().find("unknown client"), std::string::npos) << check.dump();
    const std::string diff = json::parse(replies[0].second.body)["diff"];
    EXPECT_NE(diff.find("+experimental_bearer_token = '（已隐藏）'"), std::string::npos) << diff;
    const json notes = json::parse(replies[0].second.body)["notes"];
    EXPECT_NE(std::find(notes.begin(), notes.end(), "将删除 3 行注释。"), notes.end()) << notes.dump();
  }
}

}  // namespace
}  // namespace zarmo::test
