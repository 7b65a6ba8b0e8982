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
#include "connection/connection.h"

namespace zarmo {

// The check's bounds: the first event must arrive within kCheckFirstEvent of the request, the stream
// must complete within kCheckDeadline, and no more than kCheckStreamLimit bytes of a stream (and
// kCheckErrorLimit of an error reply) are read.
inline constexpr auto kCheckFirstEvent = std::chrono::seconds(10);
inline constexpr auto kCheckDeadline = std::chrono::seconds(60);
inline constexpr std::size_t kCheckStreamLimit = 1024 * 1024;
inline constexpr std::size_t kCheckErrorLimit = 64 * 1024;

// The Codex release whose first request the check copies (members, tool types, headers); its
// originator and user agent go out too, as some services admit only Codex's own clients.
inline constexpr std::string_view kCodexVersion = "0.177.3";

enum class Verdict {
  ok, unreachable, tls, key, noResponses, model, effort, rejected, rateLimit, server, streamCut,
  failed, timeout
};

// "ok", "unreachable", "tls", "key", "no-responses", "model", "effort", "rejected", "rate-limit",
// "server", "stream-cut", "failed", "timeout".
std::string_view verdictWord(Verdict verdict);

struct CheckOutcome {
  Verdict verdict = Verdict::ok;
  std::string message;  // never holds the key
  std::optional<std::int64_t> firstEventMs{};
  std::optional<std::int64_t> totalMs{};
};

// Checks a connection that validateRequest has accepted. Both deadlines count from `arrived` (when
// the page's request came in); the context ends the check early (the page's request went away).
CheckOutcome checkConnection(const Context& context, const Connection& connection,
                             std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now());

// The request body for the connection; `seed` supplies the random session and message IDs.
std::string checkRequestBody(const Connection& connection, std::string_view seed);

}  // namespace zarmo
