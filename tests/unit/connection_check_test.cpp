// The connection check against real local providers: the request it sends, and its verdict on
// every kind of reply (refusals, event streams that complete, fail, break off or never end).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "base/json.h"
#include "base/text.h"
#include "connection/check_verdict.h"
#include "connection/connection_check.h"
#include "connection/sse.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/test_server.h"

namespace zarmo {
namespace {

using namespace std::chrono_literals;
using test::CannedReply;
using test::ReceivedRequest;
using test::ReplyPart;
using test::TestServer;

std::string event(std::string_view type, std::string_view data) {
  return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
}

const std::string kCreated = event("response.created", R"({"type":"response.created","response":{"id":"r"}})");
const std::string kCompleted =
    event("response.completed", R"({"type":"response.completed","response":{"id":"r"}})");

std::vector<SSEEvent> readAllEvents(std::string_view stream, std::size_t piece) {
  SSEReader reader(1024);
  std::vector<SSEEvent> events;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    EXPECT_TRUE(reader.feed(stream.substr(at, piece), events));
  }
  return events;
}

TEST(SSEReader, ReadsEventsWhateverThePiecesAndLineEnds) {
  struct Case {
    std::string stream;
    std::vector<std::pair<std::string, std::string>> events;
  } cases[] = {
      {"event: a\ndata: 1\n\n", {{"a", "1"}}},
      {"\xEF\xBB\xBF" "event:a\r\ndata:x\r\ndata: y\r\n\r\n", {{"a", "x\ny"}}},
      {"data: plain\r\r: comment\rid: 7\rretry: 5\r\r", {{"message", "plain"}}},
      {": only a comment\n\nevent: no-data\n\ndata\n\n", {{"message", ""}}},
      {"data: first\n\ndata: left open", {{"message", "first"}}},
      {"data:  two spaces\nfield-we-ignore: v\n\n", {{"message", " two spaces"}}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, c.stream.size()}) {
      auto events = readAllEvents(c.stream, piece);
      std::vector<std::pair<std::string, std::string>> seen;
      for (auto& e : events) seen.emplace_back(e.name, e.data);
      EXPECT_EQ(seen, c.events) << c.stream << " in pieces of " << piece;
    }
  }
}

TEST(SSEReader, RefusesLinesPastItsBoundAndTellsPagesFromStreams) {
  SSEReader endless(64);
  std::vector<SSEEvent> events;
  EXPECT_TRUE(endless.feed(std::string(60, 'x'), events));
  EXPECT_FALSE(endless.feed(std::string(10, 'x'), events));
  EXPECT_FALSE(endless.feed("\n\n", events));

  SSEReader growing(64);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(growing.feed("data: 0123456789\n", events));
  EXPECT_FALSE(growing.feed("data: 0123456789\n", events));

  for (std::string_view page : {"<!DOCTYPE html>\n<html>", "{\"object\":\"response\"}", "dat\n", "ids: x"}) {
    SSEReader reader(1024);
    EXPECT_TRUE(reader.feed(page, events));
    EXPECT_FALSE(reader.looksLikeEvents()) << page;
  }
  SSEReader stream(1024);
  EXPECT_TRUE(stream.feed("\n: keep-alive\n", events));
  EXPECT_TRUE(stream.looksLikeEvents());
}

Connection connectionTo(const TestServer& server, std::string reasoning = "high") {
  return {.providerName = "Test", .baseURL = server.url("/v1"), .model = "test-model",
          .key = "sk-secret-key-123", .reasoning = std::move(reasoning)};
}

std::vector<std::string> namesOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> names;
  for (auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

std::vector<std::string> typesOf(const nlohmann::ordered_json& list) {
  std::vector<std::string> types;
  for (auto& item : list) types.push_back(item.value("type", "") + "/" + item.value("role", ""));
  return types;
}

// For one model of every captured shape (and a name the capture never saw): the headers in
// Codex's order, the body members, the tool types with their formats and the input item types,
// with the key, fresh IDs and the desktop app's identity.
TEST(ConnectionCheck, SendsTheShapeCodexSendsForTheModel) {
  auto data = nlohmann::ordered_json::parse(test::readFile(std::filesystem::path(test::kSourceDir) / "src" / "connection" /
                                                     "codex_request_shapes.json"));
  TestServer server([](const ReceivedRequest&) {
    return CannedReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = kCreated + kCompleted};
  });
  for (const auto& shape : data["shapes"]) {
    std::string model = shape["models"][0];
    Connection connection = connectionTo(server, "");
    connection.model = model == "*" ? "a-model-codex-does-not-know" : model;
    CheckOutcome outcome = checkConnection(Context(), connection, {.tools = false});
    EXPECT_EQ(outcome.verdict, Verdict::ok) << model << ": " << outcome.message;
    EXPECT_EQ(outcome.client.rfind("Codex 桌面版", 0), 0u) << outcome.client;
    const ReceivedRequest sent = server.requests().back();
    EXPECT_EQ(sent.target, "/v1/responses");

    std::vector<std::string> wanted, seen;
    for (const auto& header : shape["headers"]) {
      if (header[0] != "accept-encoding") wanted.push_back(header[0]);
    }
    for (const auto& [name, value] : sent.headers) {
      std::string lower = name;
      for (char& c : lower) c = lowerASCII(c);
      if (lower != "host" && lower != "content-length" && lower != "accept-encoding") seen.push_back(lower);
    }
    EXPECT_EQ(seen, wanted) << model;
    EXPECT_EQ(*sent.header("Authorization"), "Bearer sk-secret-key-123");
    EXPECT_EQ(*sent.header("originator"), "Codex Desktop");
    EXPECT_TRUE(sent.header("User-Agent")->starts_with("Codex Desktop/" + std::string(kCodexVersion) + " ("));
    EXPECT_NE(sent.header("User-Agent")->find("zarmo-codex-installer"), std::string::npos);
    EXPECT_NE(sent.header("Accept-Encoding")->find("gzip"), std::string::npos);
    std::string window = *sent.header("x-codex-window-id");
    EXPECT_TRUE(window.ends_with(":0") && window.size() == 38 && window[14] == '7') << window;
    EXPECT_EQ(*sent.header("session-id"), window.substr(0, 36));
    auto metadata = nlohmann::json::parse(*sent.header("x-codex-turn-metadata"));
    EXPECT_EQ(metadata["model"], connection.model);

    auto body = nlohmann::ordered_json::parse(sent.body);
    EXPECT_EQ(namesOf(body), namesOf(shape["body"])) << model;
    EXPECT_EQ(body["model"], connection.model);
    EXPECT_EQ(body["prompt_cache_key"], window.substr(0, 36));
    EXPECT_EQ(typesOf(body["input"]), typesOf(shape["body"]["input"])) << model;
    EXPECT_EQ(body.value("tools", nlohmann::ordered_json()), shape["body"].value("tools", nlohmann::ordered_json()));
    EXPECT_EQ(namesOf(body["client_metadata"]), namesOf(shape["body"]["client_metadata"])) << model;
    EXPECT_EQ(sent.body.find('{' + std::string("uuid")), std::string::npos) << sent.body;
    EXPECT_LT(sent.body.size(), 6000u);
  }
  auto seen = server.requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_NE(*seen[0].header("session-id"), *seen[1].header("session-id"));
}

TEST(ConnectionCheck, TheUsersEffortLeadsReasoningAndTheCLIIdentityIsCodexs) {
  TestServer server([](const ReceivedRequest&) {
    return CannedReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = kCreated + kCompleted};
  });
  Connection unknown = connectionTo(server, "high");
  CheckOutcome outcome = checkConnection(Context(), unknown, {.identity = clientIdentity(CodexClient::cli), .tools = false});
  EXPECT_EQ(outcome.verdict, Verdict::ok) << outcome.message;
  EXPECT_EQ(outcome.client, "Codex CLI " + std::string(kCodexVersion));
  Connection catalogued = unknown;
  catalogued.model = "gpt-5.5";
  EXPECT_EQ(checkConnection(Context(), catalogued, {.tools = false}).verdict, Verdict::ok);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(*seen[0].header("originator"), "codex-tui");
  EXPECT_TRUE(seen[0].header("User-Agent")->starts_with("codex-tui/" + std::string(kCodexVersion) + " ("));
  EXPECT_EQ(nlohmann::ordered_json::parse(seen[0].body)["reasoning"],
            nlohmann::ordered_json({{"effort", "high"}, {"summary", "auto"}}));
  EXPECT_EQ(nlohmann::ordered_json::parse(seen[1].body)["reasoning"]["effort"], "high");
  EXPECT_NE(seen[1].header("x-codex-turn-metadata")->find("\"reasoning_effort\":\"high\""), std::string::npos);
}

// The config's keys that change Codex's request apply when the check is about the configured
// provider, where Codex puts them; for another base URL nothing applies.
TEST(ConnectionCheck, AppliesTheConfigKeysCodexApplies) {
  TestServer server([](const ReceivedRequest&) {
    return CannedReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = kCreated + kCompleted};
  });
  test::ScopedEnv variable("ZARMO_CHECK_ENV_HEADER", "from-env");
  Connection connection = connectionTo(server, "");
  connection.model = "gpt-5.5";
  auto config = toml::parse(
      "model_provider = \"mine\"\nservice_tier = \"fast\"\nmodel_verbosity = \"high\"\n"
      "model_reasoning_summary = \"detailed\"\n[model_providers.mine]\nbase_url = \"" + connection.baseURL + "/\"\n"
      "query_params = { \"api-version\" = \"2025 01\" }\nhttp_headers = { \"X-Test\" = \"v\" }\n"
      "env_http_headers = { \"X-Env\" = \"ZARMO_CHECK_ENV_HEADER\", \"X-Unset\" = \"ZARMO_CHECK_UNSET\" }\n");
  RequestKeys keys = configuredRequestKeys(config, connection);
  EXPECT_EQ(checkConnection(Context(), connection, {.tools = false, .keys = keys}).verdict, Verdict::ok);
  Connection elsewhere = connection;
  elsewhere.baseURL = "https://elsewhere.test/v1";
  EXPECT_TRUE(configuredRequestKeys(config, elsewhere).headers.empty());
  EXPECT_TRUE(configuredRequestKeys(config, elsewhere).serviceTier.empty());

  const ReceivedRequest sent = server.requests().at(0);
  EXPECT_EQ(sent.target, "/v1/responses?api-version=2025%2001");
  EXPECT_EQ(*sent.header("X-Test"), "v");
  EXPECT_EQ(*sent.header("X-Env"), "from-env");
  EXPECT_EQ(sent.header("X-Unset"), nullptr);
  auto body = nlohmann::ordered_json::parse(sent.body);
  EXPECT_EQ(namesOf(body)[2], "service_tier");
  EXPECT_EQ(body["service_tier"], "priority");
  EXPECT_EQ(body["text"]["verbosity"], "high");
  EXPECT_EQ(body["reasoning"], nlohmann::ordered_json({{"effort", "medium"}, {"summary", "detailed"}}));
}

struct Scenario {
  const char* name;
  CannedReply reply;
  Verdict expected;
  const char* saying = "";  // a piece of the message
};

CannedReply status(int code, std::string body, std::string type = "application/json") {
  return CannedReply{.status = code, .headers = {{"Content-Type", type}}, .body = std::move(body)};
}

CannedReply stream(std::vector<ReplyPart> parts, bool chunked = true) {
  return CannedReply{.headers = {{"Content-Type", "text/event-stream"}}, .parts = std::move(parts),
                     .chunked = chunked};
}

TEST(ConnectionCheck, GivesTheVerdictOfEachKindOfReply) {
  std::string hugeText(200 * 1024, 'e');
  hugeText.replace(1000, 3, "\xff\xfe\xc3");
  std::vector<Scenario> scenarios = {
      {"working stream", stream({{0ms, kCreated}, {50ms, kCompleted}}), Verdict::ok, "首个事件"},
      {"first event in time, the rest later than the first-event wait",
       stream({{0ms, kCreated}, {2500ms, kCompleted}}), Verdict::ok, "首个事件"},
      {"working stream, one piece", CannedReply{.body = kCreated + kCompleted}, Verdict::ok},
      {"events without names", CannedReply{.body = "data: {\"type\":\"response.completed\",\"response\":{}}\n\n"},
       Verdict::ok},
      {"bad key", status(401, R"({"error":{"message":"Incorrect API key provided: sk-secret-key-123"}})"),
       Verdict::key, "HTTP 401"},
      {"forbidden", status(403, R"({"error":"forbidden"})"), Verdict::key},
      {"missing scopes", status(401, R"({"error":{"message":"You have insufficient permissions for this operation. Missing scopes: api.responses.write."}})"),
       Verdict::key},
      {"official clients only",
       status(403, R"({"error":{"type":"forbidden_error","message":"This account only allows Codex official clients"}})"),
       Verdict::officialOnly, "官方客户端"},
      {"official clients only, in Chinese", status(403, R"({"error":{"message":"该分组仅允许 Codex 官方客户端访问"}})"),
       Verdict::officialOnly},
      {"version below the minimum",
       status(403, R"({"error":{"type":"forbidden_error","message":"Codex client version 0.100.0 is below the minimum version 0.120.0"}})"),
       Verdict::version, "0.120.0"},
      {"upgrade required", status(426, "Upgrade Required", "text/plain"), Verdict::version, "HTTP 426"},
      {"too large", status(413, "Request Entity Too Large", "text/plain"), Verdict::rejected, "过大"},
      {"html 404", status(404, "<html><body><h1>Not Found</h1></body></html>", "text/html"),
       Verdict::noResponses, "/v1"},
      {"chat only", status(404, R"j({"error":{"message":"Invalid URL (POST /v1/responses)"}})j"),
       Verdict::noResponses},
      {"no such method", status(405, "Method Not Allowed", "text/plain"), Verdict::noResponses},
      {"html page at 200", status(200, "<!doctype html><title>portal</title>", "text/html"),
       Verdict::noResponses},
      {"json at 200", status(200, R"({"object":"response","output":[]})"), Verdict::noResponses},
      {"effort refused",
       status(400, R"({"error":{"message":"Unsupported value: 'reasoning.effort' does not support 'high' with this model.","param":"reasoning.effort"}})"),
       Verdict::effort, "high"},
      {"model unknown", status(404, R"({"error":{"message":"The model `test-model` does not exist","code":"model_not_found"}})"),
       Verdict::model, "test-model"},
      {"model without channel", status(503, R"({"error":{"message":"当前分组 default 下对于模型 test-model 无可用渠道"}})"),
       Verdict::model},
      {"tool refused", status(400, R"({"error":{"message":"Tool type 'web_search' is not supported for model test-model"}})"),
       Verdict::rejected, "web_search"},
      {"other refusal", status(422, R"({"detail":"bad request"})"), Verdict::rejected, "bad request"},
      {"redirect", CannedReply{.status = 301, .headers = {{"Location", "https://example.com/v1/responses"}}},
       Verdict::rejected, "HTTP 301"},
      {"rate limit", status(429, R"({"error":{"message":"Rate limit reached"}})"), Verdict::rateLimit},
      {"quota", status(402, R"({"error":{"code":"insufficient_quota","message":"余额不足"}})"), Verdict::rateLimit},
      {"server", status(500, "Internal Server Error", "text/plain"), Verdict::server, "HTTP 500"},
      {"huge error text", status(400, hugeText, "text/plain"), Verdict::rejected},
      {"cut before completed", CannedReply{.body = kCreated + kCompleted, .cutAfter = kCreated.size() + 10, .chunked = true},
       Verdict::streamCut},
      {"ends before completed", stream({{0ms, kCreated}}, false), Verdict::streamCut},
      {"empty stream", stream({{0ms, ""}}), Verdict::streamCut},
      {"response.failed",
       stream({{0ms, kCreated}, {0ms, event("response.failed", R"({"type":"response.failed","response":{"error":{"code":"server_error","message":"upstream broke"}}})")}}),
       Verdict::failed, "upstream broke"},
      {"error event", stream({{0ms, event("error", R"({"type":"error","message":"bad things"})")}}), Verdict::failed,
       "bad things"},
      {"incomplete",
       stream({{0ms, kCreated}, {0ms, event("response.incomplete", R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})")}}),
       Verdict::failed, "长度上限"},
      {"context window in stream",
       stream({{0ms, event("response.failed", R"({"type":"response.failed","response":{"error":{"code":"context_length_exceeded","message":"Your input exceeds the context window of this model."}}})")}}),
       Verdict::failed, "上下文"},
      {"unknown model in stream",
       stream({{0ms, event("error", R"({"type":"error","error":{"code":"model_not_found","message":"The model test-model does not exist"}})")}}),
       Verdict::model, "test-model"},
      {"quota in stream",
       stream({{0ms, event("response.failed", R"({"type":"response.failed","response":{"error":{"code":"insufficient_quota","message":"quota"}}})")}}),
       Verdict::rateLimit},
      {"endless events", [] {
         CannedReply endless = stream({{0ms, kCreated}, {0ms, event("response.output_text.delta", R"({"type":"response.output_text.delta","delta":"ok ok ok ok ok ok ok ok"})")}});
         endless.repeatLastPart = true;
         return endless;
       }(), Verdict::streamCut, "KiB"},
      {"endless comments", [] {
         CannedReply endless = stream({{0ms, ": keep-alive\n\n"}, {200ms, ": keep-alive\n\n"}});
         endless.repeatLastPart = true;
         return endless;
       }(), Verdict::timeout, "2 秒"},
      {"first event never comes", CannedReply{.delay = 30s}, Verdict::timeout, "2 秒"},
  };

  // Every scenario has its own server and runs at once, so the waits overlap. The first event is
  // awaited for 2 s here, not the minute and a half a real check waits.
  std::vector<std::unique_ptr<TestServer>> servers;
  std::vector<std::future<CheckOutcome>> outcomes;
  for (const Scenario& scenario : scenarios) {
    servers.push_back(std::make_unique<TestServer>(
        [reply = scenario.reply](const ReceivedRequest&) { return reply; }));
    outcomes.push_back(std::async(std::launch::async, [connection = connectionTo(*servers.back())] {
      return checkConnection(Context(), connection, {.firstEvent = 2s});
    }));
  }
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    CheckOutcome outcome = outcomes[i].get();
    const Scenario& scenario = scenarios[i];
    EXPECT_EQ(verdictWord(outcome.verdict), verdictWord(scenario.expected))
        << scenario.name << ": " << outcome.message;
    EXPECT_NE(outcome.message.find(scenario.saying), std::string::npos) << scenario.name << ": " << outcome.message;
    EXPECT_EQ(outcome.message.find("sk-secret-key-123"), std::string::npos) << scenario.name;
    EXPECT_TRUE(isValidUTF8(outcome.message)) << scenario.name;
    EXPECT_LT(outcome.message.size(), 1000u) << scenario.name;
    EXPECT_EQ(outcome.totalMs.has_value(), scenario.expected == Verdict::ok) << scenario.name;
  }
}

// Codex tries again after a 5xx, a failed connection or a stream cut before its end; so does the
// check, and a retry that completes is a working service.
TEST(ConnectionCheck, RetriesWhatCodexRetries) {
  struct Case {
    const char* name;
    CannedReply first;
    int failures;  // how many times the first reply comes before a working stream
    Verdict expected;
    std::size_t requests;
  } cases[] = {
      {"one 502", status(502, "Bad Gateway", "text/plain"), 1, Verdict::ok, 2},
      {"one cut stream", CannedReply{.body = kCreated + kCompleted, .cutAfter = kCreated.size() + 5, .chunked = true},
       1, Verdict::ok, 2},
      {"always 500", status(500, "Internal Server Error", "text/plain"), 100, Verdict::server, 1 + kCheckRetries},
      {"bad key", status(401, R"({"error":{"message":"bad key"}})"), 100, Verdict::key, 1},
  };
  for (const Case& c : cases) {
    auto served = std::make_shared<std::atomic<int>>(0);
    TestServer server([&c, served](const ReceivedRequest&) {
      if ((*served)++ < c.failures) return c.first;
      return CannedReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = kCreated + kCompleted};
    });
    CheckOutcome outcome = checkConnection(Context(), connectionTo(server), {.tools = false});
    EXPECT_EQ(verdictWord(outcome.verdict), verdictWord(c.expected)) << c.name << ": " << outcome.message;
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
    if (c.expected == Verdict::ok) {
      EXPECT_NE(outcome.message.find("重试"), std::string::npos) << outcome.message;
    }
  }
}

// The tool stage: the turn again with the custom tool forced, then the function tool. A service
// that drops or rewrites the custom tool gets "tools"; a model that answers in words when forced
// leaves the verdict alone.
TEST(ConnectionCheck, TheToolStageTellsADroppedToolFromAModelThatAnsweredOtherwise) {
  const std::string customCall = event("response.output_item.done",
      R"({"type":"response.output_item.done","item":{"type":"custom_tool_call","call_id":"c1","name":"apply_patch","input":"ok"}})");
  const std::string functionCall = event("response.output_item.done",
      R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":"c2","name":"exec_command","arguments":"{}"}})");
  const std::string patchAsFunction = event("response.output_item.done",
      R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":"c3","name":"apply_patch","arguments":"{\"input\":\"ok\"}"}})");
  auto streamOf = [](std::string items) {
    return CannedReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = kCreated + items + kCompleted};
  };
  struct Case {
    const char* name;
    CannedReply custom;  // the reply when the custom tool is forced
    CannedReply function;
    Verdict expected;
    const char* saying;
  } cases[] = {
      {"both calls", streamOf(customCall), streamOf(functionCall), Verdict::ok, "工具调用正常"},
      {"custom rewritten", streamOf(patchAsFunction), streamOf(functionCall), Verdict::tools, "改写"},
      {"custom refused",
       status(400, R"({"error":{"message":"Invalid value: 'custom'. Supported values are: 'function'.","param":"tools[1].type"}})"),
       streamOf(functionCall), Verdict::tools, "拒绝"},
      {"custom dropped", streamOf(""), streamOf(functionCall), Verdict::tools, "丢弃"},
      {"words when forced", streamOf(""), streamOf(""), Verdict::ok, "模型"},
  };
  for (const Case& c : cases) {
    TestServer server([&c, &streamOf](const ReceivedRequest& request) {
      auto body = nlohmann::json::parse(request.body);
      if (!body["tool_choice"].is_object()) return streamOf("");
      return body["tool_choice"]["type"] == "custom" ? c.custom : c.function;
    });
    Connection connection = connectionTo(server);
    connection.model = "gpt-5.5";
    CheckOutcome outcome = checkConnection(Context(), connection);
    EXPECT_EQ(verdictWord(outcome.verdict), verdictWord(c.expected)) << c.name << ": " << outcome.message;
    ASSERT_TRUE(outcome.tools) << c.name;
    EXPECT_NE(outcome.tools->message.find(c.saying), std::string::npos) << c.name << ": " << outcome.tools->message;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u) << c.name;
    EXPECT_EQ(nlohmann::json::parse(seen[1].body)["tool_choice"],
              nlohmann::json({{"type", "custom"}, {"name", "apply_patch"}}));
    EXPECT_EQ(nlohmann::json::parse(seen[2].body)["tool_choice"],
              nlohmann::json({{"type", "function"}, {"name", "exec_command"}}));
  }
}

// Codex repeats its POST after a 307 or 308 and turns a 301 to 303 into a GET that fails; the check
// follows the first kind to the same host only, where the key may go.
TEST(ConnectionCheck, FollowsTheRedirectsCodexFollowsWithinTheHost) {
  struct Case {
    int status;
    std::string location;  // "{port}" stands for the server's port
    Verdict expected;
    const char* saying;
  } cases[] = {
      {307, "/v2/responses", Verdict::ok, "连接正常"},
      {308, "http://127.0.0.1:{port}/v2/responses", Verdict::ok, "连接正常"},
      {302, "/v2/responses", Verdict::rejected, "HTTP 302"},
      {307, "http://localhost:{port}/v2/responses", Verdict::rejected, "其他主机"},
  };
  for (const Case& c : cases) {
    std::atomic<int> port{0};
    TestServer server([&c, &port](const ReceivedRequest& request) {
      if (request.target == "/v2/responses" && request.method == "POST" && !request.body.empty()) {
        return CannedReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = kCreated + kCompleted};
      }
      std::string location = c.location;
      if (std::size_t at = location.find("{port}"); at != std::string::npos) {
        location.replace(at, 6, std::to_string(port.load()));
      }
      return CannedReply{.status = c.status, .headers = {{"Location", location}}};
    });
    port = server.port();
    CheckOutcome outcome = checkConnection(Context(), connectionTo(server), {.tools = false});
    EXPECT_EQ(verdictWord(outcome.verdict), verdictWord(c.expected)) << c.status << " " << c.location << ": " << outcome.message;
    EXPECT_NE(outcome.message.find(c.saying), std::string::npos) << outcome.message;
  }
}

TEST(ConnectionCheck, NetworkFailuresNameTheirKind) {
  std::string closed;
  {
    TestServer gone([](const ReceivedRequest&) { return CannedReply{}; });
    closed = gone.url("/v1");
  }
  Connection connection{.providerName = "T", .baseURL = closed, .model = "m", .key = "k", .reasoning = ""};
  EXPECT_EQ(checkConnection(Context(), connection).verdict, Verdict::unreachable);

  TestServer secure([](const ReceivedRequest&) { return CannedReply{.body = kCompleted}; },
                    TestServer::Transport::TLS);
  connection.baseURL = secure.url("/v1");
  EXPECT_EQ(checkConnection(Context(), connection).verdict, Verdict::ok);
  test::ScopedEnv otherRoots("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(checkConnection(Context(), connection).verdict, Verdict::tls);
}

TEST(ProviderText, IsShortSingleLineValidAndWithoutTheKey) {
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"error":{"message":"bad\nkey KEY1234 here"}})", "bad key **** here"},
      {R"({"error":"plain"})", "plain"},
      {R"({"message":"top"})", "top"},
      {"  <html><b>x</b></html>", ""},
      {"raw \x01 text\xff", "raw text\xEF\xBF\xBD"},
      {std::string(400, 'a'), std::string(300, 'a') + "…"},
      {std::string(299, 'a') + "中文", std::string(299, 'a') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(providerText(c.body, "KEY1234"), c.expected) << c.body;
}

}  // namespace
}  // namespace zarmo
