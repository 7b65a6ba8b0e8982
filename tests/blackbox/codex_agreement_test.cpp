// The connection check agrees with the real Codex CLI: for a table of local fake providers, the
// check says "ok" exactly when `codex exec` completes a turn against the same provider, with a
// Codex home that holds exactly the config this program writes, so Codex runs at its own
// defaults (its retries, its backoff, its stream timeout). Codex and the check each meet a fresh
// fake of the scenario, so a fake that fails once fails once for each.
//
// A scenario Codex could only end by its five-minute stream timeout (a provider that never sends
// an event) is left to the check's own tests: nothing here changes Codex's defaults.
//
// The CLI is installed from npm, at the release the check copies, into build/codex-cli once and
// reused; a machine that cannot install it fails this test. The request shapes compiled into the
// program must equal a fresh capture from that CLI (scripts/capture-codex-shapes.mjs).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "connection/config_writer.h"
#include "connection/connection_check.h"
#include "os/os.h"
#include "support/codex_cli.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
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

CannedReply working() { return eventStream(kCreated + kAnswer + kCompleted); }

CannedReply cutStream() {
  CannedReply cut = eventStream(kCreated + kAnswer + kCompleted, true);
  cut.cutAfter = kCreated.size() + kAnswer.size();
  return cut;
}

// Whether the request carries what a relay that admits only Codex's clients looks for: one of
// Codex's originators and its window and session headers.
bool fromACodexClient(const ReceivedRequest& request) {
  const std::string* originator = request.header("originator");
  bool known = originator && (*originator == "codex_exec" || *originator == "codex-tui" ||
                              *originator == "Codex Desktop" || *originator == "codex_cli_rs");
  return known && request.header("x-codex-window-id") && request.header("session-id");
}

struct Scenario {
  const char* name;
  // The reply to the `index`th Responses request this fake has had (from 0).
  std::function<CannedReply(const ReceivedRequest&, int index)> reply;
  std::string model = "agreement-model";
};

std::vector<Scenario> scenarios() {
  std::vector<Scenario> table = {
      {"working stream", [](auto&, int) { return working(); }},
      {"bad key", [](auto&, int) { return refusal(401, R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})"); }},
      {"html 404", [](auto&, int) { return refusal(404, "<!DOCTYPE html><html><body><h1>404 Not Found</h1></body></html>", "text/html"); }},
      {"chat only", [](const ReceivedRequest& request, int) {
         if (request.target.ends_with("/chat/completions")) return refusal(200, R"({"choices":[]})");
         return refusal(404, "404 page not found", "text/plain");
       }},
      {"effort refused", [](auto&, int) { return refusal(400, R"({"error":{"message":"Unsupported value: 'reasoning.effort' does not support 'high' with this model.","type":"invalid_request_error","param":"reasoning.effort","code":"unsupported_value"}})"); }},
      {"model unknown (404)", [](auto&, int) { return refusal(404, R"({"error":{"message":"The model `agreement-model` does not exist or you do not have access to it.","type":"invalid_request_error","code":"model_not_found"}})"); }},
      {"model unknown (400)", [](auto&, int) { return refusal(400, R"({"error":{"message":"model agreement-model is not supported","type":"invalid_request_error"}})"); }},
      {"rate limit", [](auto&, int) { return refusal(429, R"({"error":{"message":"Rate limit reached","type":"rate_limit_exceeded"}})"); }},
      {"server error", [](auto&, int) { return refusal(500, R"({"error":{"message":"internal error"}})"); }},
      {"stream cut", [](auto&, int) { return cutStream(); }},
      {"response.failed", [](auto&, int) {
         return eventStream(kCreated + sse("response.failed", R"({"type":"response.failed","response":{"id":"resp_1","error":{"code":"server_error","message":"upstream failed"}}})"));
       }},
      {"response.incomplete", [](auto&, int) {
         return eventStream(kCreated + sse("response.incomplete", R"({"type":"response.incomplete","response":{"id":"resp_1","incomplete_details":{"reason":"max_output_tokens"}}})"));
       }},
      {"web_search refused", [](const ReceivedRequest& request, int) {
         if (request.body.find("\"web_search\"") != std::string::npos) {
           return refusal(400, R"({"error":{"message":"Tool type 'web_search' is not supported.","type":"invalid_request_error","param":"tools"}})");
         }
         return working();
       }},
      {"only the plain tool and input types", [](const ReceivedRequest& request, int) {
         for (std::string_view type : {"\"custom\"", "\"tool_search\"", "\"additional_tools\""}) {
           if (request.body.find(type) != std::string::npos) {
             return refusal(400, R"({"error":{"message":"Invalid value: unsupported tool type","type":"invalid_request_error","param":"tools"}})");
           }
         }
         return working();
       }, "gpt-5.5"},
      {"Codex's clients only", [](const ReceivedRequest& request, int) {
         if (!fromACodexClient(request)) {
           return refusal(403, R"({"error":{"type":"forbidden_error","message":"This account only allows Codex official clients"}})");
         }
         return working();
       }},
      {"first event after 15 s", [](auto&, int) {
         CannedReply slow = eventStream("");
         slow.parts = {{15s, kCreated}, {0ms, kAnswer + kCompleted}};
         return slow;
       }},
      {"one 502, then working", [](auto&, int index) {
         return index == 0 ? refusal(502, "Bad Gateway", "text/plain") : working();
       }},
      {"one cut stream, then working", [](auto&, int index) { return index == 0 ? cutStream() : working(); }},
      {"307 to another path", [](const ReceivedRequest& request, int) {
         if (request.target.starts_with("/v1/")) return CannedReply{.status = 307, .headers = {{"Location", "/v2/responses"}}};
         return request.method == "POST" ? working() : refusal(405, "Method Not Allowed", "text/plain");
       }},
      {"302 to another path", [](const ReceivedRequest& request, int) {
         if (request.target.starts_with("/v1/")) return CannedReply{.status = 302, .headers = {{"Location", "/v2/responses"}}};
         return request.method == "POST" ? working() : refusal(405, "Method Not Allowed", "text/plain");
       }},
  };
  // One model of each request shape Codex has (the unknown name is the table's own model).
  auto shapes = nlohmann::ordered_json::parse(
      readFile(fs::path(kSourceDir) / "src" / "connection" / "codex_request_shapes.json"));
  for (const auto& shape : shapes["shapes"]) {
    std::string model = shape["models"][0];
    if (model != "*") table.push_back({"working stream", [](auto&, int) { return working(); }, model});
  }
  return table;
}

Connection connectionTo(const TestServer& provider, const std::string& model) {
  return {.providerName = "Agreement", .baseURL = provider.url("/v1"), .model = model,
          .key = "sk-agreement", .reasoning = "high"};
}

// A fake of the scenario with a count of its own.
std::unique_ptr<TestServer> fakeOf(const Scenario& scenario) {
  auto count = std::make_shared<std::atomic<int>>(0);
  return std::make_unique<TestServer>([&scenario, count](const ReceivedRequest& request) {
    if (request.target.find("/responses") == std::string::npos) return refusal(404, R"({"error":{"message":"not found"}})");
    return scenario.reply(request, (*count)++);
  });
}

struct Agreement {
  bool codexSucceeded = false;
  std::string codexOutput;
  CheckOutcome check;
};

Agreement runScenario(const fs::path& cli, const Scenario& scenario) {
  Agreement result;
  auto forCodex = fakeOf(scenario);
  TempDir dir;
  ConfigWriteResult written = writeConfig((dir.path() / "codex-home").string(), connectionTo(*forCodex, scenario.model));
  if (!written.status) {
    result.codexOutput = written.status.error().message;
    return result;
  }
  fs::create_directories(dir.path() / "work");
  os::ProgramResult codex = os::runProgram(
      {.program = "env",
       .args = {"CODEX_HOME=" + (dir.path() / "codex-home").string(), "NO_COLOR=1", cli.string(), "exec",
                "--skip-git-repo-check", "--ephemeral", "--strict-config", "-C", (dir.path() / "work").string(),
                "Reply with the single word ok."},
       .deadline = std::chrono::steady_clock::now() + 150s,
       .captureOutput = true});
  result.codexSucceeded = codex.status.has_value();
  result.codexOutput = codex.output;
  auto forCheck = fakeOf(scenario);
  result.check = checkConnection(Context(), connectionTo(*forCheck, scenario.model));
  return result;
}

TEST(CodexAgreement, TheCheckPassesExactlyWhenCodexCompletesATurn) {
  auto cli = codexCLI();
  ASSERT_TRUE(cli) << cli.error().message;

  // A few scenarios at a time: each runs a Codex process and waits on timeouts.
  constexpr std::size_t kAtOnce = 4;
  const std::vector<Scenario> table = scenarios();
  std::size_t count = table.size();
  std::vector<Agreement> results(count);
  for (std::size_t start = 0; start < count; start += kAtOnce) {
    std::vector<std::future<Agreement>> running;
    for (std::size_t i = start; i < std::min(count, start + kAtOnce); ++i) {
      running.push_back(std::async(std::launch::async, [&, i] { return runScenario(*cli, table[i]); }));
    }
    for (std::size_t i = 0; i < running.size(); ++i) results[start + i] = running[i].get();
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Agreement& result = results[i];
    bool checkPassed = result.check.verdict == Verdict::ok;
    EXPECT_EQ(checkPassed, result.codexSucceeded)
        << table[i].name << " (" << table[i].model << "): check said " << verdictWord(result.check.verdict) << " ("
        << result.check.message << "); codex exec output:\n" << result.codexOutput;
  }
  // The table holds both outcomes, so agreement is not agreement on one answer.
  EXPECT_TRUE(results[0].codexSucceeded) << results[0].codexOutput;
  EXPECT_FALSE(results[1].codexSucceeded);
}

// The shapes compiled in are what the pinned CLI sends today: following a new Codex is one run of
// the capture script and one review of its diff.
TEST(CodexAgreement, TheCompiledShapesEqualAFreshCapture) {
  auto cli = codexCLI();
  ASSERT_TRUE(cli) << cli.error().message;
  TempDir dir;
  os::ProgramResult captured = os::runProgram(
      {.program = "node",
       .args = {(fs::path(kSourceDir) / "scripts" / "capture-codex-shapes.mjs").string(), "--cli", cli->string(),
                "--out", (dir.path() / "shapes.json").string()},
       .deadline = std::chrono::steady_clock::now() + 5min,
       .captureOutput = true});
  ASSERT_TRUE(captured.status) << captured.output;
  EXPECT_EQ(readFile(dir.path() / "shapes.json"),
            readFile(fs::path(kSourceDir) / "src" / "connection" / "codex_request_shapes.json"))
      << "run scripts/capture-codex-shapes.mjs --out src/connection/codex_request_shapes.json and review the diff";
}

}  // namespace
}  // namespace zarmo::test
