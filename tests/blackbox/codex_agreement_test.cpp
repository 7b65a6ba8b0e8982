// The connection check agrees with the real Codex CLI: for a table of local fake providers, the
// check says "ok" exactly when `codex exec` completes a turn against the same provider, with a
// Codex home that holds exactly the config this program writes, so Codex runs at its own
// defaults (its retries, its backoff, its stream timeout). Codex and the check each meet a fresh
// fake of the scenario, so a fake that fails once fails once for each.
//
// A scenario Codex could only end by its five-minute stream timeout (a provider that never sends
// an event) is left to the check's own tests: nothing here changes Codex's patience or retries.
// A first event after 100 s, which both wait for, is in CodexAgreementSlow, labelled "slow" (see
// tests/CMakeLists.txt), so a quick run (ctest -LE slow) leaves it out.
//
// The edit scenarios ask Codex to create a file, through a fake whose scripted model calls Codex's
// freeform file-editing tool: `apply_patch` at the top level, or for a Responses-Lite model the
// `exec` code tool in the additional_tools item, whose script applies the patch. Codex succeeds
// there when the file exists (`codex exec` ends with 0 either way), the check when its tool line
// passes. One departure from Codex's defaults, for these scenarios only: `--sandbox
// workspace-write`. `codex exec` starts read-only and, having no one to ask, declines every file
// change ("file change approval is not supported in exec mode"), so no edit could ever succeed;
// workspace-write is the mode in which a user lets Codex edit the project (the desktop app's
// agent), a choice of what Codex may touch, not of how it talks to the provider.
//
// The CLI is installed from npm, at the release the check copies, into build/codex-cli once and
// reused; a machine that cannot install it fails this test. The request shapes compiled into the
// program must equal a fresh capture from that CLI (scripts/capture-codex-shapes.mjs).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

CannedReply tooManyRequests(std::string body, std::string retryAfter = "") {
  CannedReply reply = refusal(429, std::move(body));
  if (!retryAfter.empty()) reply.headers.emplace_back("Retry-After", std::move(retryAfter));
  return reply;
}

const std::string kRateLimited = R"({"error":{"message":"Rate limit reached","type":"rate_limit_exceeded"}})";
const std::string kBadKey = R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error","code":"invalid_api_key"}})";
constexpr const char* kKey = "sk-agreement";

// A relay that serves only requests that carry the key.
CannedReply needsTheKey(const ReceivedRequest& request) {
  const std::string* authorization = request.header("Authorization");
  if (authorization && *authorization == std::string("Bearer ") + kKey) return working();
  return refusal(401, kBadKey);
}

// A relay behind `hops` same-host 307s in a row (/v1/ -> /r1/ -> ... -> /rN/), which needs the key.
auto redirectsThenTheRelay(int hops) {
  return [hops](const ReceivedRequest& request, int) {
    int hop = request.target.starts_with("/r") ? std::stoi(request.target.substr(2)) : 0;
    if (hop < hops) return CannedReply{.status = 307, .headers = {{"Location", "/r" + std::to_string(hop + 1) + "/responses"}}};
    return needsTheKey(request);
  };
}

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

// The file an edit scenario asks Codex to create, and the patch the scripted model sends for it.
constexpr const char* kMadeFile = "made.txt";
const std::string kPatch = std::string("*** Begin Patch\n*** Add File: ") + kMadeFile + "\n+made by the tool\n*** End Patch\n";

using JSON = nlohmann::json;

// Every tool a request offers, at the top level or in an additional_tools input item, namespaces
// opened.
std::vector<JSON> offeredTools(const JSON& body) {
  std::vector<JSON> found;
  std::function<void(const JSON&)> walk = [&](const JSON& tools) {
    for (const JSON& tool : tools) {
      if (tool.value("type", "") == "namespace") walk(tool.value("tools", JSON::array()));
      else found.push_back(tool);
    }
  };
  walk(body.value("tools", JSON::array()));
  for (const JSON& item : body.value("input", JSON::array())) {
    if (item.value("type", "") == "additional_tools") walk(item.value("tools", JSON::array()));
  }
  return found;
}

// The scripted model of the edit scenarios: once a tool's output has come back it ends the turn in
// words; before, it calls the tool the request forces (by name, or the one tool of a "required"
// request), or else the freeform tool it is offered, with an edit that creates kMadeFile. A
// freeform call carries raw text: the patch itself, or for Codex's `exec` code tool a script that
// applies it.
CannedReply scriptedModel(const ReceivedRequest& request, bool rewriteCustomTool) {
  JSON body = JSON::parse(request.body, nullptr, false);
  if (!body.is_object()) return working();
  for (const JSON& item : body.value("input", JSON::array())) {
    if (item.value("type", "").ends_with("_call_output")) return working();
  }
  std::vector<JSON> tools = offeredTools(body);
  const JSON& choice = body["tool_choice"];
  auto chosen = std::find_if(tools.begin(), tools.end(), [&](const JSON& tool) {
    std::string type = tool.value("type", "");
    if (choice.is_object()) return type == choice.value("type", "") && tool.value("name", "") == choice.value("name", "");
    if (choice == "required") return true;
    return type == "custom";
  });
  if (chosen == tools.end()) return working();
  std::string name = chosen->value("name", "");
  JSON call = {{"id", "call_item_1"}, {"call_id", "call_1"}, {"name", name}, {"status", "completed"}};
  if (chosen->value("type", "") == "custom") {
    std::string input = name == "exec" ? "text(JSON.stringify(await tools.apply_patch(" + JSON(kPatch).dump() + ")))"
                                       : kPatch;
    call["type"] = "custom_tool_call";
    call["input"] = input;
    // What a relay translating to chat completions makes of it: a function call with JSON arguments.
    if (rewriteCustomTool) {
      call.erase("input");
      call["type"] = "function_call";
      call["arguments"] = JSON({{"input", input}}).dump();
    }
  } else {
    call["type"] = "function_call";
    call["arguments"] = "{}";
  }
  JSON done = {{"type", "response.output_item.done"}, {"item", call}};
  return eventStream(kCreated + sse("response.output_item.done", done.dump()) + kCompleted);
}

enum class Edit { none, honest, rewritten };

// A relay reached through a redirect from the configured address to another port of 127.0.0.1:
// the redirect's status, and whether the relay speaks TLS (an http -> https redirect).
struct Moved {
  int status;
  TestServer::Transport transport = TestServer::Transport::Plain;
};

struct Scenario {
  const char* name;
  // The reply to the `index`th Responses request this fake has had (from 0).
  std::function<CannedReply(const ReceivedRequest&, int index)> reply;
  std::string model = "agreement-model";
  Edit edit = Edit::none;  // an edit scenario, and what its relay does with the freeform tool
  std::optional<Moved> moved{};  // the relay is elsewhere, and the configured address redirects there
};

std::vector<Scenario> scenarios() {
  std::vector<Scenario> table = {
      {"working stream", [](auto&, int) { return working(); }},
      {"bad key", [](auto&, int) { return refusal(401, kBadKey); }},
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
      // Codex's request retries (4) are spent, and its stream retry sends the request again.
      {"five 502s, then working", [](auto&, int index) {
         return index < 5 ? refusal(502, "Bad Gateway", "text/plain") : working();
       }},
      {"five cut streams, then working", [](auto&, int index) { return index < 5 ? cutStream() : working(); }},
      // Codex sends a 429 again only when Retry-After says when; never one that says the quota is spent.
      {"one 429 with Retry-After, then working", [](auto&, int index) {
         return index == 0 ? tooManyRequests(kRateLimited, "1") : working();
       }},
      {"one 429 without Retry-After, then working", [](auto&, int index) {
         return index == 0 ? tooManyRequests(kRateLimited) : working();
       }},
      {"quota 429 with Retry-After, then working", [](auto&, int index) {
         return index == 0 ? tooManyRequests(R"({"error":{"message":"You exceeded your current quota, please check your plan and billing details.","type":"insufficient_quota","code":"insufficient_quota"}})", "1")
                           : working();
       }},
      // A relay translating from chat completions: Codex cannot read the usage and fails.
      {"chat-style usage", [](auto&, int) {
         return eventStream(kCreated + kAnswer + sse("response.completed", R"({"type":"response.completed","response":{"id":"resp_1","usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6}}})"));
       }},
      {"307 to another path", [](const ReceivedRequest& request, int) {
         if (request.target.starts_with("/v1/")) return CannedReply{.status = 307, .headers = {{"Location", "/v2/responses"}}};
         return request.method == "POST" ? working() : refusal(405, "Method Not Allowed", "text/plain");
       }},
      {"302 to another path", [](const ReceivedRequest& request, int) {
         if (request.target.starts_with("/v1/")) return CannedReply{.status = 302, .headers = {{"Location", "/v2/responses"}}};
         return request.method == "POST" ? working() : refusal(405, "Method Not Allowed", "text/plain");
       }},
      // A hop to another port (a change of scheme is one: 80 -> 443) leaves the key behind, for
      // Codex as for the check; a relay there that does not ask for it shows the hop is followed.
      {.name = "307 to another port, which needs the key", .reply = [](auto& request, int) { return needsTheKey(request); },
       .moved = Moved{307}},
      {.name = "308 to another port, open", .reply = [](auto&, int) { return working(); }, .moved = Moved{308}},
      {.name = "308 from http to https, which needs the key", .reply = [](auto& request, int) { return needsTheKey(request); },
       .moved = Moved{308, TestServer::Transport::TLS}},
      {.name = "307 from http to https, open", .reply = [](auto&, int) { return working(); },
       .moved = Moved{307, TestServer::Transport::TLS}},
      // Same-host hops keep the key; ten are followed, the eleventh fails the request.
      {"10 redirects on the same host", redirectsThenTheRelay(10)},
      {"11 redirects on the same host", redirectsThenTheRelay(11)},
  };
  // One model of each request shape Codex has (the unknown name is the table's own model).
  auto shapes = nlohmann::ordered_json::parse(
      readFile(fs::path(kSourceDir) / "src" / "connection" / "codex_request_shapes.json"));
  std::string lite;  // a model whose tools come in an additional_tools input item
  for (const auto& shape : shapes["shapes"]) {
    std::string model = shape["models"][0];
    if (model != "*") table.push_back({"working stream", [](auto&, int) { return working(); }, model});
    for (const auto& item : shape["body"]["input"]) {
      if (item["type"] == "additional_tools" && lite.empty()) lite = model;
    }
  }
  // The file edit through a relay that keeps the freeform tool, and through one that rewrites it,
  // for each family of Codex's tools.
  for (const std::string& model : {std::string("gpt-5.5"), lite}) {
    table.push_back({"honest relay, file edit", [](const ReceivedRequest& request, int) {
                       return scriptedModel(request, false);
                     }, model, Edit::honest});
    table.push_back({"relay rewrites the freeform tool, file edit", [](const ReceivedRequest& request, int) {
                       return scriptedModel(request, true);
                     }, model, Edit::rewritten});
  }
  return table;
}

Connection connectionTo(const TestServer& provider, const std::string& model) {
  return {.providerName = "Agreement", .baseURL = provider.url("/v1"), .model = model,
          .key = kKey, .reasoning = "high"};
}

// A fake of the scenario with a count of its own; for a moved relay, also the server at the
// configured address that redirects every request there.
struct Fake {
  std::unique_ptr<TestServer> relay;
  std::unique_ptr<TestServer> front;  // declared after the relay it points to, so it stops first
  const TestServer& configured() const { return front ? *front : *relay; }
};

Fake fakeOf(const Scenario& scenario) {
  auto count = std::make_shared<std::atomic<int>>(0);
  Fake fake;
  fake.relay = std::make_unique<TestServer>(
      [&scenario, count](const ReceivedRequest& request) {
        if (request.target.find("/responses") == std::string::npos) return refusal(404, R"({"error":{"message":"not found"}})");
        return scenario.reply(request, (*count)++);
      },
      scenario.moved ? scenario.moved->transport : TestServer::Transport::Plain);
  if (scenario.moved) {
    fake.front = std::make_unique<TestServer>([relay = fake.relay.get(), status = scenario.moved->status](
                                                  const ReceivedRequest& request) {
      return CannedReply{.status = status, .headers = {{"Location", relay->url(request.target)}}};
    });
  }
  return fake;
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
  ConfigWriteResult written =
      writeConfig((dir.path() / "codex-home").string(), connectionTo(forCodex.configured(), scenario.model));
  if (!written.status) {
    result.codexOutput = written.status.error().message;
    return result;
  }
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  std::vector<std::string> args = {"CODEX_HOME=" + (dir.path() / "codex-home").string(), "NO_COLOR=1", cli.string(),
                                   "exec", "--skip-git-repo-check", "--ephemeral", "--strict-config", "-C",
                                   work.string()};
  if (scenario.edit != Edit::none) {
    args.insert(args.end(), {"--sandbox", "workspace-write", std::string("Create the file ") + kMadeFile + "."});
  } else {
    args.push_back("Reply with the single word ok.");
  }
  // Codex and the check run at the same time, each against its own fake.
  auto forCheck = fakeOf(scenario);
  auto check = std::async(std::launch::async,
                          [&] { return checkConnection(Context(), connectionTo(forCheck.configured(), scenario.model)); });
  os::ProgramResult codex = os::runProgram(
      {.program = "env", .args = args, .deadline = std::chrono::steady_clock::now() + 200s, .captureOutput = true});
  std::error_code ignored;
  result.codexSucceeded =
      codex.status.has_value() && (scenario.edit == Edit::none || fs::exists(work / kMadeFile, ignored));
  result.codexOutput = codex.output;
  result.check = check.get();
  return result;
}

TEST(CodexAgreement, TheCheckPassesExactlyWhenCodexCompletesATurn) {
  auto cli = codexCLI();
  ASSERT_TRUE(cli) << cli.error().message;
  // The TLS relays' CA, made (and named in SSL_CERT_FILE, which Codex and the check both trust)
  // before any thread runs, so no Codex process starts while the environment changes.
  testCa();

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
  // The table holds both outcomes, so agreement is not agreement on one answer; in the edit
  // scenarios Codex edits through the honest relay and not through the rewriting one, and the check
  // names the rewrite as "tools".
  EXPECT_TRUE(results[0].codexSucceeded) << results[0].codexOutput;
  EXPECT_FALSE(results[1].codexSucceeded);
  for (std::size_t i = 0; i < count; ++i) {
    if (table[i].edit == Edit::none) continue;
    bool honest = table[i].edit == Edit::honest;
    EXPECT_EQ(results[i].codexSucceeded, honest) << table[i].name << " (" << table[i].model << "):\n"
                                                 << results[i].codexOutput;
    EXPECT_EQ(verdictWord(results[i].check.verdict), honest ? "ok" : "tools")
        << table[i].name << " (" << table[i].model << "): " << results[i].check.message;
    ASSERT_TRUE(results[i].check.tools) << table[i].name;
    EXPECT_EQ(results[i].check.tools->ok, honest) << table[i].name << ": " << results[i].check.tools->message;
  }
}

// Codex waits minutes for a first event (its stream idle timeout is 300 s), and so does the check,
// as long as its own deadline allows.
TEST(CodexAgreementSlow, BothWaitForAFirstEventAfter100Seconds) {
  auto cli = codexCLI();
  ASSERT_TRUE(cli) << cli.error().message;
  // Only a fake's first request is slow, so the check's tool probes that follow take no longer.
  Scenario slow{"first event after 100 s", [](auto&, int index) {
                  if (index > 0) return working();
                  CannedReply reply = eventStream("");
                  reply.parts = {{100s, kCreated}, {0ms, kAnswer + kCompleted}};
                  return reply;
                }};
  Agreement result = runScenario(*cli, slow);
  EXPECT_TRUE(result.codexSucceeded) << result.codexOutput;
  EXPECT_EQ(verdictWord(result.check.verdict), "ok") << result.check.message;
  ASSERT_TRUE(result.check.firstEventMs);
  EXPECT_GE(*result.check.firstEventMs, 100'000);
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
