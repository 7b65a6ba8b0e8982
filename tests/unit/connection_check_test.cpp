// The connection check against real local providers: the request it sends, and its verdict on
// every kind of reply (refusals, event streams that complete, fail, break off or never end).
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <future>
#include <memory>
#include <tuple>

#include "base/json.h"
#include "base/text.h"
#include "connection/check_verdict.h"
#include "connection/connection_check.h"
#include "connection/sse.h"
#include "connection/tool_check.h"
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

// Builds one event as it goes over the wire. The empty line at the end is what closes an event:
// without it the reader keeps the event open and never hands it over, as the "left open" row of
// the reader test shows. The data must be a single line, since a line feed inside it would start a
// new field.
std::string event(std::string_view type, std::string_view data) {
  return "event: " + std::string(type) + "\ndata: " + std::string(data) + "\n\n";
}

// With the next constant this makes the smallest turn that counts as working: a first event and a
// readable completion. The id inside the response is needed, because a completion without one is
// read as broken and the check would not give ok.
const std::string kCreated = event("response.created", R"({"type":"response.created","response":{"id":"r"}})");
const std::string kCompleted =
    event("response.completed", R"({"type":"response.completed","response":{"id":"r"}})");

// Cuts the stream into slices of the given size and feeds them to one reader, so a line or a line
// end split between two slices has to be joined from the reader's own state. The last slice may be
// shorter, since substr stops at the end. The size must be above zero or the loop never advances.
// The bound of 1024 is well above the streams used here, so a refused feed is a failure.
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
    // The rows mix the three line ends of the format (LF, CRLF and a lone CR), a leading byte
    // order mark, comments, and the id and retry fields, which leave no trace in the result.
    std::string stream;
    // The expected name and data of each event. The name falls back to "message" when the stream
    // gives none, several data lines join with a line feed ("x" and "y" give "x\ny"), and just one
    // space after the colon is dropped, so two spaces leave " two spaces". A bare "data" line
    // gives an event with empty data, while an event with no data line gives nothing.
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
    // One byte at a time puts the CR and the LF of a pair in separate calls and splits the
    // three-byte mark at the start; two and three move the cuts elsewhere; the full length is the
    // plain case of one call.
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
  // Sixty bytes without a line end stay within the bound of 64. The next ten make 70, so the
  // second call is refused.
  EXPECT_TRUE(endless.feed(std::string(60, 'x'), events));
  EXPECT_FALSE(endless.feed(std::string(10, 'x'), events));
  // The refusal lasts: a line end that would have closed the long line does not bring the reader
  // back.
  EXPECT_FALSE(endless.feed("\n\n", events));

  // Here no single line is too long, but the data of one open event adds up. Five lines hold 50
  // bytes and four joining line feeds, 54 in all; the sixth makes 60 and five, 65, which is past
  // 64. Without this bound a stream that never sends an empty line could grow the event without
  // end.
  SSEReader growing(64);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(growing.feed("data: 0123456789\n", events));
  EXPECT_FALSE(growing.feed("data: 0123456789\n", events));

  // These are ordinary bytes to feed, which accepts them; that they are no event stream is told by
  // looksLikeEvents alone. The last two come close to real field names on purpose: "dat" is a cut
  // "data", and "ids" merely begins with "id".
  for (std::string_view page : {"<!DOCTYPE html>\n<html>", "{\"object\":\"response\"}", "dat\n", "ids: x"}) {
    SSEReader reader(1024);
    EXPECT_TRUE(reader.feed(page, events));
    EXPECT_FALSE(reader.looksLikeEvents()) << page;
  }
  SSEReader stream(1024);
  // An empty line and a comment are enough to recognise a stream, although neither yields an
  // event. A service that sends keep-alives before its first event must not be taken for a web
  // page.
  EXPECT_TRUE(stream.feed("\n: keep-alive\n", events));
  EXPECT_TRUE(stream.looksLikeEvents());
}

// The key has a text that is easy to search for, so the scenarios can check that it does not turn
// up in a message even when the reply repeats it. An empty reasoning states no effort of the
// user's; the request then carries the model's own, such as "medium" for the gpt-5.5 request in
// the config test.
Connection connectionTo(const TestServer& server, std::string reasoning = "high") {
  return {.providerName = "Test", .baseURL = server.url("/v1"), .model = "test-model",
          .key = "sk-secret-key-123", .reasoning = std::move(reasoning)};
}

// Takes ordered_json because the order of the names is part of what is compared. The plain json
// type sorts its members, so a wrong order would go unnoticed.
std::vector<std::string> namesOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> names;
  for (auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

// Reduces each input item to "type/role", with an empty half where the member is absent, so an
// item without a role reads "type/". The texts inside the items stay out of the comparison.
std::vector<std::string> typesOf(const nlohmann::ordered_json& list) {
  std::vector<std::string> types;
  for (auto& item : list) types.push_back(item.value("type", "") + "/" + item.value("role", ""));
  return types;
}

// For one model of every captured shape (and a name the capture never saw): the headers in
// Codex's order, the body members, the tool types with their formats and the input item types,
// with the key, fresh IDs and the desktop app's identity.
TEST(ConnectionCheck, SendsTheShapeCodexSendsForTheModel) {
  // The expected shapes come from the same file in the source tree that lies beside the connection
  // code, parsed with its member order kept.
  auto data = nlohmann::ordered_json::parse(test::readFile(std::filesystem::path(test::kSourceDir) / "src" / "connection" /
                                                     "codex_request_shapes.json"));
  TestServer server([](const ReceivedRequest&) {
    return CannedReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = kCreated + kCompleted};
  });
  for (const auto& shape : data["shapes"]) {
    // The first name stands for its whole shape, as the models listed together share one. "*"
    // marks the shape for names that have no entry, so a made-up name is sent to reach it.
    std::string model = shape["models"][0];
    Connection connection = connectionTo(server, "");
    connection.model = model == "*" ? "a-model-codex-does-not-know" : model;
    // With the tool stage off, a successful check makes one request, so the last request the
    // server holds is the turn of this shape.
    CheckOutcome outcome = checkConnection(Context(), connection, {.tools = false});
    EXPECT_EQ(outcome.verdict, Verdict::ok) << model << ": " << outcome.message;
    EXPECT_EQ(outcome.client.rfind("Codex 桌面版", 0), 0u) << outcome.client;
    const ReceivedRequest sent = server.requests().back();
    EXPECT_EQ(sent.target, "/v1/responses");

    // The order of the headers is compared, not just their presence. Three names are left out:
    // host and content-length depend on the server's address and the body, and accept-encoding is
    // checked on its own below, where just gzip is required.
    std::vector<std::string> wanted, seen;
    for (const auto& header : shape["headers"]) {
      if (header[0] != "accept-encoding") wanted.push_back(header[0]);
    }
    for (const auto& [name, value] : sent.headers) {
      // Header names ignore case in HTTP, while the capture is compared as it stands, so the sent
      // names are brought to lower case and the wanted ones must already be so.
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
    // The window ID is a UUID of 36 characters followed by ":0", which makes 38. Index 14 is the
    // first digit of the UUID's third group (8 + 1 + 4 + 1 characters come before it), where the
    // version stands, so '7' means a version 7 UUID.
    std::string window = *sent.header("x-codex-window-id");
    EXPECT_TRUE(window.ends_with(":0") && window.size() == 38 && window[14] == '7') << window;
    // One UUID ties the request together: the session header, the window ID and, further down, the
    // prompt_cache_key of the body must carry the same one.
    EXPECT_EQ(*sent.header("session-id"), window.substr(0, 36));
    auto metadata = nlohmann::json::parse(*sent.header("x-codex-turn-metadata"));
    EXPECT_EQ(metadata["model"], connection.model);

    auto body = nlohmann::ordered_json::parse(sent.body);
    EXPECT_EQ(namesOf(body), namesOf(shape["body"])) << model;
    EXPECT_EQ(body["model"], connection.model);
    EXPECT_EQ(body["prompt_cache_key"], window.substr(0, 36));
    EXPECT_EQ(typesOf(body["input"]), typesOf(shape["body"]["input"])) << model;
    // The null default makes two bodies without top-level tools compare equal. That happens for
    // shapes whose tools travel in an input item instead.
    EXPECT_EQ(body.value("tools", nlohmann::ordered_json()), shape["body"].value("tools", nlohmann::ordered_json()));
    EXPECT_EQ(namesOf(body["client_metadata"]), namesOf(shape["body"]["client_metadata"])) << model;
    EXPECT_EQ(sent.body.find('{' + std::string("uuid")), std::string::npos) << sent.body;
    EXPECT_LT(sent.body.size(), 6000u);
  }
  // The IDs must be new for each check, not fixed once for the process, so the first two requests
  // may not share a session. The size is asserted first because the next line indexes both.
  auto seen = server.requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_NE(*seen[0].header("session-id"), *seen[1].header("session-id"));
}

// Two requests show the user's effort in both situations. For a model without an entry the whole
// reasoning object is fixed, effort and summary; for a known model just the effort is compared, as
// it replaces the one of the model's shape. The first request also sets the command-line identity,
// which changes the originator and the User-Agent.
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
  // The effort appears twice in a request, in the body and in this metadata header, and the two
  // must agree. The search is for compact JSON, so a space after the colon would already fail it.
  EXPECT_NE(seen[1].header("x-codex-turn-metadata")->find("\"reasoning_effort\":\"high\""), std::string::npos);
}

// The config's keys that change Codex's request apply when the check is about the configured
// provider, where Codex puts them; for another base URL nothing applies.
TEST(ConnectionCheck, AppliesTheConfigKeysCodexApplies) {
  TestServer server([](const ReceivedRequest&) {
    return CannedReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = kCreated + kCompleted};
  });
  // The variable must be set before the keys are gathered from the config and the check runs,
  // because env_http_headers names a variable and the request carries its value.
  test::ScopedEnv variable("ZARMO_CHECK_ENV_HEADER", "from-env");
  Connection connection = connectionTo(server, "");
  connection.model = "gpt-5.5";
  // The base_url here ends in a slash and the connection's does not; both still count as the same
  // provider. X-Unset names a variable this test does not set, and the header must then be left
  // out rather than sent empty.
  auto config = toml::parse(
      "model_provider = \"mine\"\nservice_tier = \"fast\"\nmodel_verbosity = \"high\"\n"
      "model_reasoning_summary = \"detailed\"\n[model_providers.mine]\nbase_url = \"" + connection.baseURL + "/\"\n"
      "query_params = { \"api-version\" = \"2025 01\" }\nhttp_headers = { \"X-Test\" = \"v\" }\n"
      "env_http_headers = { \"X-Env\" = \"ZARMO_CHECK_ENV_HEADER\", \"X-Unset\" = \"ZARMO_CHECK_UNSET\" }\n");
  RequestKeys keys = configuredRequestKeys(config, connection);
  EXPECT_EQ(checkConnection(Context(), connection, {.tools = false, .keys = keys}).verdict, Verdict::ok);
  // The same config against another base URL. Even service_tier, which stands at the top level and
  // not under the provider, must not apply then.
  Connection elsewhere = connection;
  elsewhere.baseURL = "https://elsewhere.test/v1";
  EXPECT_TRUE(configuredRequestKeys(config, elsewhere).headers.empty());
  EXPECT_TRUE(configuredRequestKeys(config, elsewhere).serviceTier.empty());

  const ReceivedRequest sent = server.requests().at(0);
  // The space in the configured value "2025 01" has to reach the server as %20, and the query
  // follows the path that the check itself appends.
  EXPECT_EQ(sent.target, "/v1/responses?api-version=2025%2001");
  EXPECT_EQ(*sent.header("X-Test"), "v");
  EXPECT_EQ(*sent.header("X-Env"), "from-env");
  EXPECT_EQ(sent.header("X-Unset"), nullptr);
  auto body = nlohmann::ordered_json::parse(sent.body);
  // The place counts as well as the value: service_tier is the third member of the body. The next
  // line shows that the config's word "fast" travels as "priority".
  EXPECT_EQ(namesOf(body)[2], "service_tier");
  EXPECT_EQ(body["service_tier"], "priority");
  EXPECT_EQ(body["text"]["verbosity"], "high");
  // The two members have different sources: the summary comes from the config, while the effort is
  // the model's own, since neither the connection nor the config names one.
  EXPECT_EQ(body["reasoning"], nlohmann::ordered_json({{"effort", "medium"}, {"summary", "detailed"}}));
}

// One row of the verdict table. The saying has to occur somewhere in the message; an empty one is
// found in any string, so rows without it check the verdict and the general rules of a message
// alone.
struct Scenario {
  const char* name;
  CannedReply reply;
  Verdict expected;
  const char* saying = "";  // a piece of the message
};

CannedReply status(int code, std::string body, std::string type = "application/json") {
  return CannedReply{.status = code, .headers = {{"Content-Type", type}}, .body = std::move(body)};
}

// The parts go out one by one, each with its own delay, so a row can separate the first event from
// the rest or keep a stream going without end.
CannedReply stream(std::vector<ReplyPart> parts, bool chunked = true) {
  return CannedReply{.headers = {{"Content-Type", "text/event-stream"}}, .parts = std::move(parts),
                     .chunked = chunked};
}

TEST(ConnectionCheck, GivesTheVerdictOfEachKindOfReply) {
  // A refusal far larger than any message, with bytes that are not UTF-8: 0xFF and 0xFE never
  // occur in it, and 0xC3 opens a two-byte character that the following 'e' does not continue. The
  // message built from it must still be valid and short.
  std::string hugeText(200 * 1024, 'e');
  hugeText.replace(1000, 3, "\xff\xfe\xc3");
  // The status alone does not decide. A 403 can mean a bad key, spent quota, a service for
  // official clients or a version too old, and a 404 either an unknown model or no such endpoint,
  // so the text and code of the error are read too. "Missing scopes" guards the other side: its
  // word "insufficient" must not turn a key problem into a quota one. Among the streams, a
  // chat-style usage makes a completion unreadable, but a readable completion after an unreadable
  // one still gives ok.
  std::vector<Scenario> scenarios = {
      {"working stream", stream({{0ms, kCreated}, {50ms, kCompleted}}), Verdict::ok, "首个事件"},
      {"the rest a while after the first event", stream({{0ms, kCreated}, {1200ms, kCompleted}}), Verdict::ok,
       "首个事件"},
      {"working stream, one piece", CannedReply{.body = kCreated + kCompleted}, Verdict::ok},
      {"events without names", CannedReply{.body = "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"r\"}}\n\n"},
       Verdict::ok},
      {"a completion Codex cannot read, then one it can",
       CannedReply{.body = kCreated + event("response.completed", R"({"type":"response.completed","response":{}})") + kCompleted},
       Verdict::ok},
      {"chat-style usage",
       stream({{0ms, kCreated}, {0ms, event("response.completed", R"({"type":"response.completed","response":{"id":"r","usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6}}})")}}),
       Verdict::failed, "prompt_tokens"},
      {"a completion named only by its event name", stream({{0ms, kCreated}, {0ms, event("response.completed", R"({"response":{"id":"r"}})")}}),
       Verdict::streamCut},
      {"bad key", status(401, R"({"error":{"message":"Incorrect API key provided: sk-secret-key-123"}})"),
       Verdict::key, "HTTP 401"},
      {"forbidden", status(403, R"({"error":"forbidden"})"), Verdict::key},
      {"new-api quota at 403",
       status(403, R"({"error":{"message":"预扣费额度失败, 用户剩余额度: ¥0.012, 需要预扣费额度: ¥0.10","type":"new_api_error","code":"insufficient_user_quota"}})"),
       Verdict::rateLimit, "额度不足"},
      {"balance at 403", status(403, R"({"error":{"message":"用户余额不足"}})"), Verdict::rateLimit, "额度不足"},
      {"quota code at 403", status(403, R"({"error":{"message":"denied","code":"insufficient_user_quota"}})"),
       Verdict::rateLimit},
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
      {"quota at 429", status(429, R"({"error":{"message":"You exceeded your current quota","type":"insufficient_quota"}})"),
       Verdict::rateLimit, "额度已用完"},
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
         // Events keep coming as fast as the server can send them and no completion follows. The
         // check has to stop by the amount received, which is why the message must speak of KiB.
         CannedReply endless = stream({{0ms, kCreated}, {0ms, event("response.output_text.delta", R"({"type":"response.output_text.delta","delta":"ok ok ok ok ok ok ok ok"})")}});
         endless.repeatLastPart = true;
         return endless;
       }(), Verdict::streamCut, "KiB"},
      {"endless comments", [] {
         // A comment every 200 ms, about ten before the 2 s are over, keeps the connection busy
         // without one event. Bytes alone must not count as an answer, so this ends as a timeout
         // and not as a cut stream.
         CannedReply endless = stream({{0ms, ": keep-alive\n\n"}, {200ms, ": keep-alive\n\n"}});
         endless.repeatLastPart = true;
         return endless;
       }(), Verdict::timeout, "检查已等待 2 秒仍无事件；Codex 会等待更久（最多约 5 分钟）"},
      {"first event never comes", CannedReply{.delay = 30s}, Verdict::timeout, "检查已等待 2 秒仍无事件"},
  };

  // Every scenario has its own server and runs at once, so the waits overlap. The check ends after
  // 2 s here, not the two and a half minutes of a real one.
  std::vector<std::unique_ptr<TestServer>> servers;
  // Declared after the servers so that it is destroyed before them. The destructor of a future
  // from std::async waits for its task, so no check can still be talking to a server that is gone,
  // even if the test leaves early.
  std::vector<std::future<CheckOutcome>> outcomes;
  for (const Scenario& scenario : scenarios) {
    servers.push_back(std::make_unique<TestServer>(
        [reply = scenario.reply](const ReceivedRequest&) { return reply; }));
    // The async policy is needed: with the default one a check might not start until get() is
    // called, and the waits would add up. The connection is built in the capture list, on this
    // thread, so the task never touches the vector of servers while it still grows.
    outcomes.push_back(std::async(std::launch::async, [connection = connectionTo(*servers.back())] {
      // The short backoff keeps the retries of a 500 or a cut stream from using up the 2 s, which
      // would turn those verdicts into timeouts.
      return checkConnection(Context(), connection, {.deadline = 2s, .backoff = 1ms});
    }));
  }
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    CheckOutcome outcome = outcomes[i].get();
    const Scenario& scenario = scenarios[i];
    // The verdicts are compared by their words so that a failure prints something readable.
    EXPECT_EQ(verdictWord(outcome.verdict), verdictWord(scenario.expected))
        << scenario.name << ": " << outcome.message;
    EXPECT_NE(outcome.message.find(scenario.saying), std::string::npos) << scenario.name << ": " << outcome.message;
    // The "bad key" row sends the key back inside its error text, so this holds only if the key is
    // masked before the text becomes part of the message.
    EXPECT_EQ(outcome.message.find("sk-secret-key-123"), std::string::npos) << scenario.name;
    EXPECT_TRUE(isValidUTF8(outcome.message)) << scenario.name;
    EXPECT_LT(outcome.message.size(), 1000u) << scenario.name;
    // The total time is present exactly when the verdict is ok; a check that ended in another way
    // has no complete turn to measure.
    EXPECT_EQ(outcome.totalMs.has_value(), scenario.expected == Verdict::ok) << scenario.name;
  }
}

// Codex tries again after a 5xx, a failed connection or a stream cut before its end, at two
// levels (the request's own retries, then the whole stream's); so does the check, with the same
// counts and the same doubling backoff, and a retry that completes is a working service.
TEST(ConnectionCheck, RetriesWhatCodexRetries) {
  using Clock = std::chrono::steady_clock;
  const CannedReply badGateway = status(502, "Bad Gateway", "text/plain");
  // The cut falls five bytes into the second event, so the first one has fully arrived. A stream
  // that breaks after it began must still be tried again.
  const CannedReply cut{.body = kCreated + kCompleted, .cutAfter = kCreated.size() + 5, .chunked = true};
  // The two levels multiply: each try of the stream spends its first request and that request's
  // retries. With two request retries and three stream retries this would be (1 + 2) * (1 + 3) =
  // 12 requests.
  const int everyRequest = (1 + kCheckRequestRetries) * (1 + kCheckStreamRetries);
  struct Case {
    const char* name;
    CannedReply first;
    // A value of 1000 serves as "always", which holds as long as it is not below the largest
    // number of requests a check can make.
    int failures;  // how many times the first reply comes before a working stream
    Verdict expected;
    // The exact count the server must see. In the row with the request's retries spent, 1 +
    // kCheckRequestRetries requests fail and the first request of the next stream succeeds, which
    // gives 2 + kCheckRequestRetries.
    int requests;
  } cases[] = {
      {"one 502", badGateway, 1, Verdict::ok, 2},
      {"the request's retries spent, then the stream's first", badGateway, 1 + kCheckRequestRetries, Verdict::ok,
       2 + kCheckRequestRetries},
      {"always 502", badGateway, 1000, Verdict::server, everyRequest},
      {"one cut stream", cut, 1, Verdict::ok, 2},
      {"every stream cut", cut, 1000, Verdict::streamCut, 1 + kCheckStreamRetries},
      {"bad key", status(401, R"({"error":{"message":"bad key"}})"), 1000, Verdict::key, 1},
  };
  const auto backoff = 20ms;
  for (const Case& c : cases) {
    // The handler runs while the check is under way, away from this thread, so the counter is
    // atomic. It is compared before it is raised: with one failure wanted, the first request sees
    // 0 and fails, the second sees 1 and gets the working stream.
    auto served = std::make_shared<std::atomic<int>>(0);
    auto arrivals = std::make_shared<std::vector<Clock::time_point>>();
    TestServer server([&c, served, arrivals](const ReceivedRequest&) {
      arrivals->push_back(Clock::now());
      if ((*served)++ < c.failures) return c.first;
      return CannedReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = kCreated + kCompleted};
    });
    // The tool stage stays off because its requests would follow a successful turn and spoil the
    // count.
    CheckOutcome outcome = checkConnection(Context(), connectionTo(server), {.backoff = backoff, .tools = false});
    EXPECT_EQ(verdictWord(outcome.verdict), verdictWord(c.expected)) << c.name << ": " << outcome.message;
    // This must stop the test on a mismatch, since the loop below indexes the arrivals up to the
    // expected number of requests.
    ASSERT_EQ(server.requests().size(), static_cast<std::size_t>(c.requests)) << c.name;
    if (c.expected == Verdict::ok) {
      EXPECT_NE(outcome.message.find("重试"), std::string::npos) << outcome.message;
    }
    // Each wait doubles within its level; a stream retry starts the request's retries afresh.
    const bool requestLevel = c.first.status == 502;
    // Replays the order of retries to know which wait precedes each request. With two request
    // retries and a 20 ms backoff, a service that always fails would be asked again after at least
    // 20 and 40 ms, then 20 ms for the first stream retry, again 20 and 40 ms, then 40 ms for the
    // second.
    int requestRetry = 0, streamRetry = 0;
    for (int i = 1; i < c.requests; ++i) {
      int level = 0;
      // A cut stream had a good status, so it skips the request level and uses up stream retries
      // from the start.
      if (requestLevel && requestRetry < kCheckRequestRetries) {
        level = ++requestRetry;
      } else {
        requestRetry = 0;
        level = ++streamRetry;
      }
      // A lower bound only: a busy machine may make a wait longer, never shorter than the backoff
      // that was asked for.
      EXPECT_GE((*arrivals)[i] - (*arrivals)[i - 1], backoff * (1 << (level - 1))) << c.name << ", request " << i;
    }
  }
}

// Codex sends a 429 again only when its Retry-After says when (whole seconds or an HTTP date), as
// a stream retry after that wait; a quota 429 is final even then.
TEST(ConnectionCheck, RetriesA429AsCodexDoes) {
  using Clock = std::chrono::steady_clock;
  // The two bodies differ in their code, and that decides more than the header does: with the same
  // Retry-After of "1", the rate limit is tried again and the spent quota is not.
  const std::string limited = R"({"error":{"message":"Rate limit reached","type":"rate_limit_exceeded"}})";
  const std::string quota = R"({"error":{"message":"You exceeded your current quota","code":"insufficient_quota"}})";
  // Only a delay that can be read leads to a second request, so "1.5" acts like no header at all.
  // A delay of 600 s does not fit into the check's time; it is reported at once, with the number
  // in the message, instead of being waited for.
  struct Case {
    const char* name;
    std::string retryAfter;  // empty: none; "date" stands for an HTTP date 2 s ahead
    std::string body;
    int failures;
    Verdict expected;
    int requests;
    // The date row asks for 1 s although its date is 2 s ahead, because an HTTP date has whole
    // seconds. At 10.9 s the sum 12.9 is written as 12, which is just 1.1 s away.
    std::chrono::milliseconds gap;  // at least between the requests
    const char* saying = "";
  } cases[] = {
      {"one 429 with Retry-After", "1", limited, 1, Verdict::ok, 2, 1000ms, "重试后成功"},
      {"one 429 with an HTTP date", "date", limited, 1, Verdict::ok, 2, 1000ms},
      {"always 429 with Retry-After", "0", limited, 1000, Verdict::rateLimit, 1 + kCheckStreamRetries, 0ms},
      {"a 429 without Retry-After", "", limited, 1, Verdict::rateLimit, 1, 0ms},
      {"a 429 with seconds Codex does not read", "1.5", limited, 1, Verdict::rateLimit, 1, 0ms},
      {"a quota 429 with Retry-After", "1", quota, 1, Verdict::rateLimit, 1, 0ms, "额度已用完"},
      {"a wait past the deadline", "600", limited, 1, Verdict::rateLimit, 1, 0ms, "600 秒后再试"},
  };
  for (const Case& c : cases) {
    auto served = std::make_shared<std::atomic<int>>(0);
    auto arrivals = std::make_shared<std::vector<Clock::time_point>>();
    TestServer server([&c, served, arrivals](const ReceivedRequest&) {
      arrivals->push_back(Clock::now());
      if ((*served)++ >= c.failures) {
        return CannedReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = kCreated + kCompleted};
      }
      CannedReply refused = status(429, c.body);
      // A copy, because the row is const and the date has to be worked out when the request
      // arrives; a date fixed in the table could already be past by then.
      std::string retryAfter = c.retryAfter;
      if (retryAfter == "date") {
        auto at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 2s);
        char text[64];
        std::tm parts{};
        // HTTP dates are in GMT, so the local time would be off by the zone. The _r form writes to
        // the given struct instead of a static one shared between threads.
        gmtime_r(&at, &parts);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
        retryAfter = text;
      }
      if (!retryAfter.empty()) refused.headers.emplace_back("Retry-After", retryAfter);
      return refused;
    });
    CheckOutcome outcome = checkConnection(Context(), connectionTo(server), {.backoff = 1ms, .tools = false});
    EXPECT_EQ(verdictWord(outcome.verdict), verdictWord(c.expected)) << c.name << ": " << outcome.message;
    EXPECT_NE(outcome.message.find(c.saying), std::string::npos) << c.name << ": " << outcome.message;
    ASSERT_EQ(server.requests().size(), static_cast<std::size_t>(c.requests)) << c.name;
    // Runs over the arrivals, so the rows with a single request have nothing to compare here.
    for (std::size_t i = 1; i < arrivals->size(); ++i) {
      EXPECT_GE((*arrivals)[i] - (*arrivals)[i - 1], c.gap) << c.name << ", request " << i;
    }
  }
}

// Tests the reading of the header alone, against a fixed time, so no row depends on the clock. The
// forms are strict: a leading space, a sign, a fraction, an unknown month or a zone other than GMT
// is refused, and 31 February is refused rather than moved into March.
TEST(RetryAfter, ReadsSecondsAndHTTPDatesOnly) {
  using std::chrono::seconds;
  // 18 December 2026, 08:00 UTC, a Friday as the rows say. The date five seconds later gives 5;
  // the one an hour earlier gives 0 and not a negative wait.
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 12 / 18) + std::chrono::hours(8);
  struct Case {
    std::string header;
    // Zero and nullopt are different answers: zero means send again at once, while nullopt means
    // the header gives no usable wait and the 429 is final.
    std::optional<seconds> wait;
  } cases[] = {
      {"3", seconds(3)},
      {"0", seconds(0)},
      {"Fri, 18 Dec 2026 08:00:05 GMT", seconds(5)},
      {"Fri, 18 Dec 2026 07:00:00 GMT", seconds(0)},
      {"", std::nullopt},
      {"1.5", std::nullopt},
      {"-1", std::nullopt},
      {"abc", std::nullopt},
      {" 3", std::nullopt},
      {"Fri, 18 Foo 2026 08:00:05 GMT", std::nullopt},
      {"Fri, 18 Dec 2026 08:00:05 UTC", std::nullopt},
      {"Fri, 31 Feb 2026 08:00:05 GMT", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(retryAfterDelay(c.header, now), c.wait) << c.header;
}

// What Codex reads in a response.completed event, as captured from the pinned CLI (the table in
// connection_check.h) and its serde types.
TEST(CompletionReading, AcceptsExactlyWhatCodexReads) {
  using Kind = CompletionReading::Kind;
  // Joins text instead of building a JSON object, so a row can hold what an object would lose or
  // refuse, such as a member given twice.
  auto completed = [](std::string response) {
    return R"({"type":"response.completed","response":)" + response + "}";
  };
  // The three required counts without braces around them, so that a row can append further members
  // before closing the object.
  const std::string usage = R"("input_tokens":5,"output_tokens":1,"total_tokens":6)";
  struct Case {
    std::string data;
    // Unreadable is a completion whose response breaks a rule; skipped is an event that is not
    // taken for a completion at all. Null shows the line between them: a null usage is the same as
    // none, a null id is unreadable, and a null response is skipped. Numbers are strict too: -5 is
    // accepted, 5.0 is no integer, and 18446744073709551615 is too large for a signed 64-bit
    // count.
    Kind kind;
    // A piece of the problem text, mostly the name of the member at fault. Completed and skipped
    // rows leave it empty, which matches any text.
    const char* saying = "";
  } cases[] = {
      {completed(R"({"id":"r"})"), Kind::completed},
      {completed(R"({"id":"r","usage":null,"end_turn":null,"extra":[1]})"), Kind::completed},
      {completed(R"({"id":"r","usage":{)" + usage + R"(,"input_tokens_details":null,"output_tokens_details":{"reasoning_tokens":0}}})"),
       Kind::completed},
      {completed(R"({"id":"r","usage":{)" + usage + R"(,"input_tokens_details":{"cached_tokens":1,"cache_write_tokens":0},"codex_rollout_budget_units":2.5}})"),
       Kind::completed},
      {completed(R"({"id":"x","id":"r","end_turn":true})"), Kind::completed},
      {completed(R"({"id":"r","usage":{"input_tokens":-5,"output_tokens":1,"total_tokens":18446744073709551615}})"),
       Kind::unreadable, "total_tokens"},
      {completed(R"({"id":"r","usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6}})"), Kind::unreadable,
       "prompt_tokens"},
      {completed(R"("r")"), Kind::unreadable, "response 不是对象"},
      {completed("[]"), Kind::unreadable, "response 不是对象"},
      {completed(R"({"usage":{)" + usage + "}}"), Kind::unreadable, "缺少 id"},
      {completed(R"({"ID":"r"})"), Kind::unreadable, "缺少 id"},
      {completed(R"({"id":null})"), Kind::unreadable, "id"},
      {completed(R"({"id":7})"), Kind::unreadable, "id"},
      {completed(R"({"id":"r","usage":{"input_tokens":"5","output_tokens":1,"total_tokens":6}})"), Kind::unreadable,
       "input_tokens 不是整数"},
      {completed(R"({"id":"r","usage":{"input_tokens":5.0,"output_tokens":1,"total_tokens":6}})"), Kind::unreadable,
       "input_tokens"},
      {completed(R"({"id":"r","usage":{"input_tokens":5,"output_tokens":1,"total_tokens":null}})"), Kind::unreadable,
       "total_tokens"},
      {completed(R"({"id":"r","usage":{"input_tokens":5,"output_tokens":1}})"), Kind::unreadable, "total_tokens"},
      {completed(R"({"id":"r","usage":"many"})"), Kind::unreadable, "usage 不是对象"},
      {completed(R"({"id":"r","usage":{)" + usage + R"(,"input_tokens_details":{}}})"), Kind::unreadable,
       "cached_tokens"},
      {completed(R"({"id":"r","usage":{)" + usage + R"(,"output_tokens_details":{"reasoning_tokens":null}}})"),
       Kind::unreadable, "reasoning_tokens"},
      {completed(R"({"id":"r","usage":{)" + usage + R"(,"codex_rollout_budget_units":"2"}})"), Kind::unreadable,
       "codex_rollout_budget_units"},
      {completed(R"({"id":"r","end_turn":"yes"})"), Kind::unreadable, "end_turn"},
      {completed(R"({"id":"r","usage_metadata":3})"), Kind::unreadable, "usage_metadata"},
      // Events Codex does not read as a completion at all: it skips them and reads on.
      {completed("null"), Kind::skipped},
      {R"({"type":"response.completed"})", Kind::skipped},
      {R"({"response":{"id":"r"}})", Kind::skipped},
      {R"({"type":null,"response":{"id":"r"}})", Kind::skipped},
      {R"({"type":"response.completed","type":"response.completed","response":{"id":"r"}})", Kind::skipped},
      {R"({"type":"response.completed","delta":5,"response":{"id":"r"}})", Kind::skipped},
      {R"({"type":"response.completed","summary_index":"0","response":{"id":"r"}})", Kind::skipped},
      {R"({"Type":"response.completed","response":{"id":"r"}})", Kind::skipped},
      {"[1]", Kind::skipped},
  };
  for (const Case& c : cases) {
    // The rows must be valid JSON in themselves; a typing error in the table would otherwise look
    // like a skipped event.
    auto data = json::parseWhole(c.data);
    ASSERT_TRUE(data) << c.data;
    CompletionReading reading = readCompletion(&*data);
    EXPECT_EQ(static_cast<int>(reading.kind), static_cast<int>(c.kind)) << c.data << ": " << reading.problem;
    EXPECT_NE(reading.problem.find(c.saying), std::string::npos) << c.data << ": " << reading.problem;
  }
  // A null pointer stands for data that has no JSON value, and reads as an event to skip.
  EXPECT_EQ(static_cast<int>(readCompletion(nullptr).kind), static_cast<int>(Kind::skipped));
}

// A tool call item may hold any JSON in any member: what is not the string Codex reads does not
// count as that call, and nothing fails.
TEST(ToolAnswerReading, TakesItemsWithEveryJSONTypeInEveryMember) {
  // Each JSON type at least once, with two kinds of number and an array that nests a null inside
  // an object. The entries are JSON source, so the quotes of "text" belong to the value.
  const std::vector<std::string> everyType = {"null", "true", "7", "-1.5", R"("text")", "[]", "{}", R"([{"a":null}])"};
  const nlohmann::json custom = {{"type", "custom_tool_call"}, {"id", "i"}, {"call_id", "c"}, {"name", "apply_patch"},
                                 {"input", "x"}, {"status", "completed"}};
  const nlohmann::json function = {{"type", "function_call"}, {"id", "i"}, {"call_id", "c"}, {"name", "exec_command"},
                                   {"arguments", "{}"}, {"status", "completed"}};
  const ToolProbe customProbe{ToolKind::custom, "apply_patch", {}};
  const ToolProbe functionProbe{ToolKind::function, "exec_command", {}};
  // Starts from a complete call of each kind and replaces one member at a time, so that member
  // alone explains a changed answer.
  for (const auto& [call, probe] : {std::pair{custom, customProbe}, std::pair{function, functionProbe}}) {
    for (const auto& [field, unused] : call.items()) {
      for (const std::string& value : everyType) {
        nlohmann::json item = call;
        item[field] = nlohmann::json::parse(value);
        std::string data = nlohmann::json({{"type", "response.output_item.done"}, {"item", item}}).dump();
        ToolAnswer answer = ToolAnswer::none;
        ASSERT_NO_THROW(answer = readToolAnswer(probe, {data})) << data;
        // Codex reads type, name, call_id and input as strings, arguments as a string of a JSON
        // object, id and status as strings or null.
        bool aString = value == R"("text")";
        bool optional = field == "id" || field == "status";
        // The value has to be of the right type, not equal to the original: a name of "text" still
        // counts as called. Null passes for id and status but not for call_id, where it gives
        // rewritten.
        ToolAnswer expected = aString || (optional && value == "null") ? ToolAnswer::called : ToolAnswer::rewritten;
        // The "{}" of the list is a JSON object here, not a string that holds one, so no entry is
        // a valid value for arguments.
        if (field == "arguments") expected = ToolAnswer::rewritten;  // "text" is no JSON object either
        // Comes last because it overrides the rules above: without the right type the item is no
        // tool call, so there is nothing that could have been rewritten.
        if (field == "type") expected = ToolAnswer::none;
        EXPECT_EQ(static_cast<int>(answer), static_cast<int>(expected)) << data;
      }
    }
  }
  // The item, the event and the data themselves of every type.
  for (const std::string& value : everyType) {
    // Three layers at which the data can be odd: a well-formed event around a wrong item, the bare
    // value as the whole data, and JSON that breaks off because its closing brace is absent.
    for (const std::string& data : {R"({"type":"response.output_item.done","item":)" + value + "}", value,
                                    std::string("{\"item\":") + value}) {
      // Starts from the opposite of the expected answer, so the result has to come from the call.
      ToolAnswer answer = ToolAnswer::called;
      ASSERT_NO_THROW(answer = readToolAnswer(customProbe, {data})) << data;
      EXPECT_EQ(static_cast<int>(answer), static_cast<int>(ToolAnswer::none)) << data;
    }
  }
  // Text that is no JSON and 64 open brackets that are never closed: both are passed over and
  // count as no answer.
  EXPECT_EQ(static_cast<int>(readToolAnswer(customProbe, {"not json", std::string(64, '[')})),
            static_cast<int>(ToolAnswer::none));
}

// A refusal of a probe blames the tool only when it names it as a word.
TEST(ToolStageJudgement, BlamesTheToolOnlyWhenARefusalNamesIt) {
  // The tool's name must stand alone. "execution", "executor" and "exec_command" contain "exec"
  // and "customer" contains "custom", yet none of them blames the tool; the underscore counts as
  // part of the word. General words for tools, such as "tool_choice" or the Chinese one, do count.
  struct Case {
    const char* refusal;
    bool blamed;
  } cases[] = {
      {"Tool type 'custom' is not supported", true},
      {"invalid tools[1]: exec is unknown", true},
      {"`exec` is not allowed", true},
      {"tool_choice must be auto", true},
      {"不支持该工具", true},
      {"upstream execution failed", false},
      {"executor busy", false},
      {"exec_command is fine but the model is busy", false},
      {"customer account suspended", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // The probe, the verdict and the missing answer are the same in each row, so the refusal's
    // text alone decides the stage.
    ToolReply reply{.probe = {ToolKind::custom, "exec", {}}, .verdict = Verdict::rejected, .refusal = c.refusal,
                    .answer = ToolAnswer::none};
    ToolStage stage = judgeToolStage({reply});
    EXPECT_EQ(stage.ok, !c.blamed) << c.refusal << ": " << stage.message;
  }
}

// The deadline that ends the tool stage ends only the stage: the turn's verdict stands, and the
// tool line says what was not tested.
TEST(ConnectionCheck, TheToolStageGetsWhatTimeIsLeft) {
  // Counts the requests so that the first, the turn itself, is answered at once and the later
  // ones, the probes, hang for 30 s, far beyond the deadline.
  auto turns = std::make_shared<std::atomic<int>>(0);
  TestServer server([turns](const ReceivedRequest&) {
    if ((*turns)++ == 0) {
      return CannedReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = kCreated + kCompleted};
    }
    return CannedReply{.delay = 30s};
  });
  Connection connection = connectionTo(server);
  connection.model = "gpt-5.5";
  auto started = std::chrono::steady_clock::now();
  CheckOutcome outcome = checkConnection(Context(), connection, {.deadline = 2s, .backoff = 1ms});
  // The limit of 5 s lies between the deadline of 2 s and the delay of 30 s, so it holds only if
  // the check stops waiting for the probe.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(outcome.verdict, Verdict::ok) << outcome.message;
  EXPECT_TRUE(outcome.message.starts_with("连接正常")) << outcome.message;
  ASSERT_TRUE(outcome.tools);
  // A stage that ran out of time has shown no fault, so it counts as passed and the message has to
  // say what happened.
  EXPECT_TRUE(outcome.tools->ok);
  EXPECT_NE(outcome.tools->message.find("时间已用完"), std::string::npos) << outcome.tools->message;
  EXPECT_EQ(outcome.tools->message.find("90"), std::string::npos) << outcome.tools->message;
}

// The additional_tools input item of a Responses-Lite request, or null.
nlohmann::json additionalTools(const nlohmann::json& body) {
  for (const auto& item : body["input"]) {
    if (item["type"] == "additional_tools") return item;
  }
  // A JSON null, which the caller can test with is_null() or index further without a special case.
  return nullptr;
}

// The first model of a captured shape whose tools come in an additional_tools input item.
std::string aResponsesLiteModel() {
  // The name is taken from the capture rather than written here, so the test follows the file when
  // its models change.
  auto data = nlohmann::json::parse(test::readFile(std::filesystem::path(test::kSourceDir) / "src" / "connection" /
                                                   "codex_request_shapes.json"));
  for (const auto& shape : data["shapes"]) {
    if (!additionalTools(shape["body"]).is_null()) return shape["models"][0];
  }
  // Marks the test as failed but lets it go on; the return below then hands back an empty name.
  ADD_FAILURE() << "no Responses-Lite shape in the capture";
  return "";
}

// The type of tool a request makes the model call: forced by name at the top level, or the one
// tool of the additional_tools item under tool_choice "required" (its namespace around it).
std::string forcedToolType(const nlohmann::json& body) {
  // The object form names its tool directly, so its type is the answer.
  if (body["tool_choice"].is_object()) return body["tool_choice"]["type"];
  // Any other choice leaves the model free. The empty result is how the test server recognises the
  // ordinary turn and tells it from the probes.
  if (body["tool_choice"] != "required") return "";
  // If the body has no such item, indexing the returned null gives another null, whose size is 0,
  // and the next line ends with the empty result.
  nlohmann::json tools = additionalTools(body)["tools"];
  if (tools.size() != 1) return "";
  // Unwraps one level. The source lies inside the variable being assigned, which works because
  // json takes the right side of an assignment by value, as a copy made before the old content
  // goes.
  if (tools[0]["type"] == "namespace") tools = tools[0]["tools"];
  return tools.size() == 1 ? tools[0]["type"].get<std::string>() : "";
}

// The tool stage: the turn again made to call the custom tool, then the function tool, for both
// families of Codex's requests (tools at the top level, and the Responses-Lite models' tools in an
// input item). A service that drops or rewrites the custom tool gets "tools"; a model that answers
// in words when forced leaves the verdict alone.
TEST(ConnectionCheck, TheToolStageTellsADroppedToolFromAModelThatAnsweredOtherwise) {
  const std::string customCall = event("response.output_item.done",
      R"({"type":"response.output_item.done","item":{"type":"custom_tool_call","call_id":"c1","name":"apply_patch","input":"ok"}})");
  const std::string functionCall = event("response.output_item.done",
      R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":"c2","name":"exec_command","arguments":"{}"}})");
  // What a rewriting service returns: the custom tool's name is kept, but the call has the
  // function type and its input is packed into arguments.
  const std::string patchAsFunction = event("response.output_item.done",
      R"({"type":"response.output_item.done","item":{"type":"function_call","call_id":"c3","name":"apply_patch","arguments":"{\"input\":\"ok\"}"}})");
  // Each reply is a complete, readable turn; only the items between the first event and the
  // completion differ. So a "tools" verdict cannot come from a broken stream.
  auto streamOf = [](std::string items) {
    return CannedReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = kCreated + items + kCompleted};
  };
  // The function probe is the control. When the custom call is missing but the function call
  // comes, the service can force tools and has dropped the custom one. When both are missing, the
  // model simply did not obey, which is no fault of the service and leaves ok.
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
  const std::string lite = aResponsesLiteModel();
  // Each row runs for both families, since the two force a tool in different ways and the server
  // has to recognise both.
  for (const std::string& model : {std::string("gpt-5.5"), lite}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(model + ", " + c.name);
      TestServer server([&c, &streamOf](const ReceivedRequest& request) {
        std::string forced = forcedToolType(nlohmann::json::parse(request.body));
        if (forced.empty()) return streamOf("");
        return forced == "custom" ? c.custom : c.function;
      });
      Connection connection = connectionTo(server);
      connection.model = model;
      // The default options leave the tool stage on, which this test depends on.
      CheckOutcome outcome = checkConnection(Context(), connection);
      EXPECT_EQ(verdictWord(outcome.verdict), verdictWord(c.expected)) << outcome.message;
      ASSERT_TRUE(outcome.tools);
      EXPECT_NE(outcome.tools->message.find(c.saying), std::string::npos) << outcome.tools->message;
      // A failed stage leads the check's own line, which then never calls the connection sound.
      EXPECT_EQ(outcome.message.starts_with("连接正常"), c.expected == Verdict::ok) << outcome.message;
      auto seen = server.requests();
      // The turn, the custom probe and the function probe, in that order, which the three parses
      // below rely on. The count also shows that a refused custom probe is not repeated and does
      // not keep the function probe from being sent.
      ASSERT_EQ(seen.size(), 3u);
      auto turn = nlohmann::json::parse(seen[0].body);
      auto custom = nlohmann::json::parse(seen[1].body);
      auto function = nlohmann::json::parse(seen[2].body);
      // Here tool_choice does the forcing by name, while the list of tools stays the same as in
      // the turn.
      if (model != lite) {
        EXPECT_EQ(custom["tool_choice"], nlohmann::json({{"type", "custom"}, {"name", "apply_patch"}}));
        EXPECT_EQ(function["tool_choice"], nlohmann::json({{"type", "function"}, {"name", "exec_command"}}));
        EXPECT_EQ(custom["tools"], turn["tools"]);
        continue;
      }
      // The Lite probes: each keeps one tool of the turn's, in its namespace, in the same input
      // item, and asks for a call; everything else is the turn's request.
      EXPECT_FALSE(custom.contains("tools"));
      // This family has other tools to call, so the names are "exec" and "wait" instead of
      // apply_patch and exec_command.
      for (const auto& [probe, type, name] : {std::tuple{custom, "custom", "exec"}, {function, "function", "wait"}}) {
        EXPECT_EQ(probe["tool_choice"], "required");
        nlohmann::json tools = additionalTools(probe)["tools"];
        ASSERT_EQ(tools.size(), 1u);
        EXPECT_EQ(tools[0]["type"], "namespace");
        ASSERT_EQ(tools[0]["tools"].size(), 1u);
        EXPECT_EQ(tools[0]["tools"][0]["type"], type);
        EXPECT_EQ(tools[0]["tools"][0]["name"], name);
        // Works on copies, takes out the two things a probe may change and compares the rest as a
        // whole. That covers prompt_cache_key too, so a probe belongs to the same session as its
        // turn.
        nlohmann::json rest = probe, turnRest = turn;
        rest.erase("tool_choice");
        turnRest.erase("tool_choice");
        for (auto* body : {&rest, &turnRest}) {
          for (auto& item : (*body)["input"]) {
            if (item["type"] == "additional_tools") item.erase("tools");
          }
        }
        EXPECT_EQ(rest, turnRest);
      }
    }
  }
}

// Codex repeats its POST after a 307 or 308 and turns a 301 to 303 into a GET that fails; it
// follows ten redirects, and leaves the key behind at another host or port.
TEST(ConnectionCheck, FollowsTheRedirectsCodexFollowsAndLeavesTheKeyWhereCodexDoes) {
  struct Case {
    int status;
    std::string location;  // "{port}" stands for the server's port
    int hops;              // how many times the location is sent before the stream
    Verdict expected;
    const char* saying;
  } cases[] = {
      {307, "/v2/responses", 1, Verdict::ok, "连接正常"},
      {308, "http://127.0.0.1:{port}/v2/responses", 1, Verdict::ok, "连接正常"},
      {302, "/v2/responses", 1, Verdict::rejected, "HTTP 302"},
      // The relay needs the key where the redirect goes, and gets none.
      {307, "http://localhost:{port}/v2/responses", 1, Verdict::rejected, "不会带上密钥"},
      {307, "/v1/responses", 10, Verdict::ok, "连接正常"},
      {307, "/v1/responses", 11, Verdict::rejected, "超过 10 次"},
  };
  for (const Case& c : cases) {
    // The handler needs the port, which is known only once the server exists, so it reads a
    // variable that is filled in afterwards. It is atomic because the handler does not run on this
    // thread, and it is set before the check sends anything.
    std::atomic<int> port{0};
    std::atomic<int> sent{0};
    TestServer server([&c, &port, &sent](const ReceivedRequest& request) {
      // Checked before the hops, so a request that lost its key gets a 401 wherever it arrives.
      if (request.header("Authorization") == nullptr) {
        return CannedReply{.status = 401, .body = R"({"error":{"message":"missing api key"}})"};
      }
      if (sent < c.hops) {
        ++sent;
        std::string location = c.location;
        if (std::size_t at = location.find("{port}"); at != std::string::npos) {
          location.replace(at, 6, std::to_string(port.load()));
        }
        return CannedReply{.status = c.status, .headers = {{"Location", location}}};
      }
      // The working stream is given just to a POST that still has its body. A client that followed
      // a redirect with a GET would get the 404 below, and the rows that expect ok would fail.
      if (request.method == "POST" && !request.body.empty()) {
        return CannedReply{.headers = {{"Content-Type", "text/event-stream"}}, .body = kCreated + kCompleted};
      }
      return CannedReply{.status = 404};
    });
    port = server.port();
    CheckOutcome outcome = checkConnection(Context(), connectionTo(server), {.tools = false});
    EXPECT_EQ(verdictWord(outcome.verdict), verdictWord(c.expected))
        << c.status << " " << c.location << " x" << c.hops << ": " << outcome.message;
    EXPECT_NE(outcome.message.find(c.saying), std::string::npos) << outcome.message;
  }
}

TEST(ConnectionCheck, NetworkFailuresNameTheirKind) {
  std::string closed;
  {
    // The server lives only inside this block. Once it is gone nothing listens on its port, which
    // gives an address that was valid a moment ago and now refuses connections. The URL is copied
    // out first.
    TestServer gone([](const ReceivedRequest&) { return CannedReply{}; });
    closed = gone.url("/v1");
  }
  Connection connection{.providerName = "T", .baseURL = closed, .model = "m", .key = "k", .reasoning = ""};
  // A failed connection is tried again like a 5xx, so the short backoff keeps this quick.
  EXPECT_EQ(checkConnection(Context(), connection, {.backoff = 1ms}).verdict, Verdict::unreachable);

  // Each request gets a bare completion, the tool probes too. No tool call ever comes, which
  // counts as a model that answered otherwise, so the verdict stays ok.
  TestServer secure([](const ReceivedRequest&) { return CannedReply{.body = kCompleted}; },
                    TestServer::Transport::TLS);
  connection.baseURL = secure.url("/v1");
  EXPECT_EQ(checkConnection(Context(), connection).verdict, Verdict::ok);
  // Swaps the root certificates for the system's own set. The server and the connection stay the
  // same, so the change from ok to tls comes from the certificate check alone.
  test::ScopedEnv otherRoots("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(checkConnection(Context(), connection).verdict, Verdict::tls);
}

TEST(ProviderText, IsShortSingleLineValidAndWithoutTheKey) {
  // The text is found in error.message, in error itself or in a top-level message; other bodies
  // are used as they are, except an HTML page, which gives nothing. The control character and the
  // spaces around it shrink to one space, and the invalid byte becomes U+FFFD. The limit of 300
  // counts bytes and keeps characters whole: after 299 letters the next character needs three
  // bytes, up to 302, so it is dropped and the ellipsis follows the letters.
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
