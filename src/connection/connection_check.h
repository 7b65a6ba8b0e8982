// The connection check: one streamed Responses request shaped like the one Codex sends (the same
// headers, body members and tool types, with tiny contents), followed to its end, and a verdict
// on what came back: a word for the page's logic and one sentence for the user that says what to
// change. Nothing is written on the machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "connection/check_progress.h"
#include "connection/codex_request.h"
#include "connection/connection.h"

namespace zarmo {

// What Codex 0.177.3 does at its defaults with what a provider sends, and what the check does.
// Captured with `codex exec` against loopback fakes (the times are arrival times at the fake) and
// read in Codex's source (codex-rs: codex-client/src/retry.rs, codex-api/src/api_bridge.rs,
// codex-api/src/sse/responses.rs):
//
// | the provider sends                          | Codex                                 | the check        |
// |---------------------------------------------|---------------------------------------|------------------|
// | a 5xx, or the connection fails              | request retry (4), then stream retry  | the same         |
// | a stream cut or ended before its completion | stream retry (5)                      | the same         |
// | 429 whose JSON error has type or code       | final: "Quota exceeded. Check your    | rate-limit, at   |
// |   "insufficient_quota" (with Retry-After    |   plan and billing details."          | once             |
// |   too; the word in the message or in a      |                                       |                  |
// |   text body is not enough)                  |                                       |                  |
// | 429 with Retry-After in whole seconds or as | stream retry after that long (3 s:    | the same, while  |
// |   an HTTP date                              |   next request 3.3-3.5 s later, 60 s: |   the deadline   |
// |                                             |   60.4 s; 0: ~1.5 s; 1000: still      |   allows         |
// |                                             |   waiting after 378 s), 5 at most,    |                  |
// |                                             |   then "exceeded retry limit, last    |                  |
// |                                             |   status: 429 Too Many Requests"      |                  |
// | 429 without Retry-After, or with one of     | final, the same "exceeded retry       | rate-limit, at   |
// |   another form ("1.5", "abc"); any body     |   limit" at once                      | once             |
// | a response.completed whose response Codex   | stream retry (5), then "failed to     | the same; then   |
// |   cannot read (readCompletion: usage with   |   parse ResponseCompleted: missing    |   failed         |
// |   prompt_tokens/completion_tokens, response |   field `input_tokens`" and its kin   |                  |
// |   not an object, no id, 5.0 or "5" tokens)  |                                       |                  |
// | a response.completed without response, or   | skips the event                       | the same         |
// |   data that is no event                     |                                       |                  |
// | its first event after 100 s                 | waits (stream idle timeout 300 s),    | waits to the     |
// |                                             |   completes                           |   deadline       |
//
// The check's bounds: the whole check with its retries and tool probes ends by kCheckDeadline,
// the page's own bound (an attempt waits for its first event as long as that allows), and no more
// than kCheckStreamLimit bytes of a stream (and kCheckErrorLimit of an error reply) are read.
inline constexpr auto kCheckDeadline = std::chrono::seconds(150);
// Codex retries at two levels, and so does the check. A 5xx or a transport failure is sent again
// at most kCheckRequestRetries times; when those are spent, or a stream is cut before its end,
// the whole request goes again at most kCheckStreamRetries times (each with its own request
// retries). Before the n-th retry of either level it waits kCheckBackoff * 2^(n-1).
// Captured from Codex 0.177.3 at its defaults, by the arrival times at a loopback provider that
// answers every request with 502: 30 requests in 6 rounds of 5, gaps within a round 211-275,
// 392-467, 760-932 and 1513-1749 ms, between rounds 518, 760, 1134, 1720 and 3658 ms (the backoff
// with Codex's +-10 % jitter, and its own work between rounds). A provider that resets every
// connection: the same 30 requests and pattern. One that cuts every stream after its first event:
// 6 requests, gaps 671, 710, 1104, 1899 and 3264 ms.
inline constexpr int kCheckRequestRetries = 4;
inline constexpr int kCheckStreamRetries = 5;
inline constexpr auto kCheckBackoff = std::chrono::milliseconds(200);
// A first event later than this passes, with a note that the service is slow.
inline constexpr auto kCheckSlowFirstEvent = std::chrono::seconds(10);
inline constexpr std::size_t kCheckStreamLimit = 1024 * 1024;
inline constexpr std::size_t kCheckErrorLimit = 64 * 1024;

// The Codex release whose first request the check copies (members, tool types, headers); its
// originator and user agent go out too, as some services admit only Codex's own clients.
inline constexpr std::string_view kCodexVersion = "0.177.3";

enum class Verdict {
  ok, unreachable, tls, key, officialOnly, version, noResponses, model, effort, rejected, rateLimit,
  server, streamCut, failed, timeout, tools
};

// "ok", "unreachable", "tls", "key", "official-only", "version", "no-responses", "model",
// "effort", "rejected", "rate-limit", "server", "stream-cut", "failed", "timeout", "tools".
std::string_view verdictWord(Verdict verdict);

// The tool-call round trip's line: whether the service returns the tool calls Codex needs to
// edit files and run commands, and what the user should know.
struct ToolStage {
  bool ok = true;
  std::string message;
};

struct CheckOutcome {
  Verdict verdict = Verdict::ok;
  std::string message;  // never holds the key
  std::optional<std::int64_t> firstEventMs{};
  std::optional<std::int64_t> totalMs{};
  std::string client{};  // the identity the check spoke as, for the user
  std::optional<ToolStage> tools{};  // after a passing turn, when the stage ran
};

struct CheckOptions {
  ClientIdentity identity = clientIdentity(CodexClient::desktop);
  // When the page's request came in: the overall deadline counts from then.
  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration deadline = kCheckDeadline;
  std::chrono::steady_clock::duration backoff = kCheckBackoff;  // before the first retry of each level
  bool tools = true;  // the tool-call round trip after a passing turn
  RequestKeys keys{};  // the user's config keys Codex applies to this provider's requests
  CheckProgress* progress = nullptr;  // told of each stage and sending, when given
};

// Checks a connection that validateRequest has accepted. The context ends the check early (the
// page's request went away).
CheckOutcome checkConnection(const Context& context, const Connection& connection, const CheckOptions& options = {});

}  // namespace zarmo
