// The connection check agrees with the real Codex CLI: for a table of local fake providers, the
// check says "ok" exactly when `codex exec` completes a turn against the same provider, with a
// Codex home that holds the config this program writes (plus the provider keys that switch
// Codex's retries off and shorten its stream timeout, so the table stays quick).
//
// The CLI is installed from npm, at the release the check copies, into build/codex-cli once and
// reused; a machine that cannot install it fails this test.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>

#include "connection/config_writer.h"
#include "connection/connection_check.h"
#include "os/os.h"
#include "support/codex_cli.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace zarmo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string sse(std::string_view type, std::string_view data) {
  return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
}

const std::string kCreated = sse("response.created", R"({"type":"response.created","response":{"id":"resp_1"}})");
const std::string kAnswer = sse(
    "response.output_item.done",
    R"({"type":"response.output_item.done","item":{"type":"message","role":"assistant","id":"msg_1","content":[{"type":"output_text","text":"ok"}]}})");
const std::string kCompleted = sse(
    "response.completed",
    R"({"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":5,"input_tokens_details":null,"output_tokens":1,"output_tokens_details":null,"total_tokens":6}}})");

CannedReply eventStream(std::string body, bool chunked = false) {
  return CannedReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = std::move(body),
                     .chunked = chunked};
}

CannedReply refusal(int status, std::string body, std::string type = "application/json") {
  return CannedReply{.status = status, .headers = {{"Content-Type", type}}, .body = std::move(body)};
}

struct Scenario {
  const char* name;
  std::function<CannedReply(const ReceivedRequest&)> reply;
};

const Scenario kScenarios[] = {
    {"working stream", [](auto&) { return eventStream(kCreated + kAnswer + kCompleted); }},
    {"bad key", [](auto&) { return refusal(401, R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})"); }},
    {"html 404", [](auto&) { return refusal(404, "<!DOCTYPE html><html><body><h1>404 Not Found</h1></body></html>", "text/html"); }},
    {"chat only", [](const ReceivedRequest& request) {
       if (request.target.ends_with("/chat/completions")) return refusal(200, R"({"choices":[]})");
       return refusal(404, "404 page not found", "text/plain");
     }},
    {"effort refused", [](auto&) { return refusal(400, R"({"error":{"message":"Unsupported value: 'reasoning.effort' does not support 'high' with this model.","type":"invalid_request_error","param":"reasoning.effort","code":"unsupported_value"}})"); }},
    {"model unknown (404)", [](auto&) { return refusal(404, R"({"error":{"message":"The model `agreement-model` does not exist or you do not have access to it.","type":"invalid_request_error","code":"model_not_found"}})"); }},
    {"model unknown (400)", [](auto&) { return refusal(400, R"({"error":{"message":"model agreement-model is not supported","type":"invalid_request_error"}})"); }},
    {"rate limit", [](auto&) { return refusal(429, R"({"error":{"message":"Rate limit reached","type":"rate_limit_exceeded"}})"); }},
    {"server error", [](auto&) { return refusal(500, R"({"error":{"message":"internal error"}})"); }},
    {"stream cut", [](auto&) {
       CannedReply cut = eventStream(kCreated + kAnswer + kCompleted, true);
       cut.cutAfter = kCreated.size() + kAnswer.size();
       return cut;
     }},
    {"response.failed", [](auto&) {
       return eventStream(kCreated + sse("response.failed", R"({"type":"response.failed","response":{"id":"resp_1","error":{"code":"server_error","message":"upstream failed"}}})"));
     }},
    {"first event never comes", [](auto&) {
       CannedReply silent = eventStream("");
       silent.parts = {{30s, kCompleted}};
       return silent;
     }},
    {"web_search refused", [](const ReceivedRequest& request) {
       if (request.body.find("\"web_search\"") != std::string::npos) {
         return refusal(400, R"({"error":{"message":"Tool type 'web_search' is not supported.","type":"invalid_request_error","param":"tools"}})");
       }
       return eventStream(kCreated + kAnswer + kCompleted);
     }},
};

Connection connectionTo(const TestServer& provider) {
  return {.providerName = "Agreement", .baseURL = provider.url("/v1"), .model = "agreement-model",
          .key = "sk-agreement", .reasoning = "high"};
}

// The config this program writes, plus the retry and stream keys the table needs.
Status writeCodexHome(const TempDir& dir, const Connection& connection) {
  ConfigWriteResult written = writeConfig((dir.path() / "codex-home").string(), connection);
  if (!written.status) return fail(written.status.error());
  std::string text = readFile(dir.path() / "codex-home" / "config.toml");
  // The provider's table is the file's last one, so keys appended here land in it.
  if (text.rfind('[') != text.rfind("[model_providers.zarmo_installer]")) return fail("unexpected layout:\n" + text);
  text += "request_max_retries = 0\nstream_max_retries = 0\nstream_idle_timeout_ms = 4000\n";
  dir.write("codex-home/config.toml", text);
  return {};
}

struct Agreement {
  bool codexSucceeded = false;
  std::string codexOutput;
  CheckOutcome check;
};

Agreement runScenario(const fs::path& cli, const Scenario& scenario) {
  Agreement result;
  TestServer provider(scenario.reply);
  TempDir dir;
  Connection connection = connectionTo(provider);
  if (auto home = writeCodexHome(dir, connection); !home) {
    result.codexOutput = home.error().message;
    return result;
  }
  fs::create_directories(dir.path() / "work");
  os::ProgramResult codex = os::runProgram(
      {.program = "env",
       .args = {"CODEX_HOME=" + (dir.path() / "codex-home").string(), "NO_COLOR=1", cli.string(), "exec",
                "--skip-git-repo-check", "--ephemeral", "--strict-config", "-C", (dir.path() / "work").string(),
                "Reply with the single word ok."},
       .deadline = std::chrono::steady_clock::now() + 90s,
       .captureOutput = true});
  result.codexSucceeded = codex.status.has_value();
  result.codexOutput = codex.output;
  result.check = checkConnection(Context(), connection);
  return result;
}

TEST(CodexAgreement, TheCheckPassesExactlyWhenCodexCompletesATurn) {
  auto cli = codexCLI();
  ASSERT_TRUE(cli) << cli.error().message;

  // A few scenarios at a time: each runs a Codex process and waits on timeouts.
  constexpr std::size_t kAtOnce = 4;
  std::size_t count = std::size(kScenarios);
  std::vector<Agreement> results(count);
  for (std::size_t start = 0; start < count; start += kAtOnce) {
    std::vector<std::future<Agreement>> running;
    for (std::size_t i = start; i < std::min(count, start + kAtOnce); ++i) {
      running.push_back(std::async(std::launch::async, [&, i] { return runScenario(*cli, kScenarios[i]); }));
    }
    for (std::size_t i = 0; i < running.size(); ++i) results[start + i] = running[i].get();
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Agreement& result = results[i];
    bool checkPassed = result.check.verdict == Verdict::ok;
    EXPECT_EQ(checkPassed, result.codexSucceeded)
        << kScenarios[i].name << ": check said " << verdictWord(result.check.verdict) << " ("
        << result.check.message << "); codex exec output:\n" << result.codexOutput;
  }
  // The table holds both outcomes, so agreement is not agreement on one answer.
  EXPECT_TRUE(results[0].codexSucceeded) << results[0].codexOutput;
  EXPECT_FALSE(results[1].codexSucceeded);
}

}  // namespace
}  // namespace zarmo::test
