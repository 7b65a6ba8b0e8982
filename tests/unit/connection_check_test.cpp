// The connection check against real local providers: the request it sends, and its verdict on
// every kind of reply (refusals, event streams that complete, fail, break off or never end).
#include <gtest/gtest.h>

#include <future>

#include "base/json.h"
#include "base/text.h"
#include "connection/check_verdict.h"
#include "connection/connection_check.h"
#include "connection/sse.h"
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

TEST(ConnectionCheck, SendsOneRequestShapedLikeCodexs) {
  TestServer server([](const ReceivedRequest&) {
    return CannedReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = kCreated + kCompleted};
  });
  for (std::string reasoning : {"high", ""}) {
    CheckOutcome outcome = checkConnection(Context(), connectionTo(server, reasoning));
    EXPECT_EQ(outcome.verdict, Verdict::ok) << outcome.message;
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  const ReceivedRequest& sent = seen[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/responses");
  EXPECT_EQ(*sent.header("Authorization"), "Bearer sk-secret-key-123");
  EXPECT_EQ(*sent.header("Accept"), "text/event-stream");
  EXPECT_EQ(*sent.header("Content-Type"), "application/json");
  EXPECT_EQ(*sent.header("originator"), "codex_exec");
  EXPECT_TRUE(sent.header("User-Agent")->starts_with("codex_exec/"));
  EXPECT_NE(sent.header("Accept-Encoding")->find("gzip"), std::string::npos);

  auto body = nlohmann::ordered_json::parse(sent.body);
  std::vector<std::string> members;
  for (auto& [name, value] : body.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"model", "stream", "input", "tools", "tool_choice",
                                               "parallel_tool_calls", "reasoning", "store", "include",
                                               "prompt_cache_key", "client_metadata"}));
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["input"][0]["role"], "developer");
  EXPECT_EQ(body["input"][1]["role"], "user");
  EXPECT_EQ(body["input"][1]["content"][0]["type"], "input_text");
  std::vector<std::string> toolTypes;
  for (auto& tool : body["tools"]) toolTypes.push_back(tool["type"]);
  EXPECT_EQ(toolTypes, (std::vector<std::string>{"function", "namespace", "web_search"}));
  EXPECT_EQ(body["reasoning"], nlohmann::ordered_json({{"effort", "high"}, {"summary", "auto"}}));
  EXPECT_EQ(body["store"], false);
  EXPECT_LT(sent.body.size(), 2000u);
  // Without an effort the reasoning member keeps only the summary, as Codex sends it.
  EXPECT_EQ(nlohmann::json::parse(seen[1].body)["reasoning"], nlohmann::json({{"summary", "auto"}}));
  EXPECT_NE(body["prompt_cache_key"], nlohmann::json::parse(seen[1].body)["prompt_cache_key"]);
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
      {"working stream, one piece", CannedReply{.body = kCreated + kCompleted}, Verdict::ok},
      {"events without names", CannedReply{.body = "data: {\"type\":\"response.completed\",\"response\":{}}\n\n"},
       Verdict::ok},
      {"bad key", status(401, R"({"error":{"message":"Incorrect API key provided: sk-secret-key-123"}})"),
       Verdict::key, "HTTP 401"},
      {"forbidden", status(403, R"({"error":"forbidden"})"), Verdict::key},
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
       }(), Verdict::timeout, "10 秒"},
      {"first event never comes", CannedReply{.delay = 30s}, Verdict::timeout, "10 秒"},
  };

  // Every scenario has its own server and runs at once, so the ten-second waits overlap.
  std::vector<std::unique_ptr<TestServer>> servers;
  std::vector<std::future<CheckOutcome>> outcomes;
  for (const Scenario& scenario : scenarios) {
    servers.push_back(std::make_unique<TestServer>(
        [reply = scenario.reply](const ReceivedRequest&) { return reply; }));
    outcomes.push_back(std::async(std::launch::async, [connection = connectionTo(*servers.back())] {
      return checkConnection(Context(), connection);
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
