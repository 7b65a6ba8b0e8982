// How the connection check reads what a provider answered: refusals by status and text, failure
// events, and the provider's own text made safe to quote (short, valid UTF-8, one line, through
// the redactor).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "connection/connection.h"
#include "connection/connection_check.h"

namespace zarmo {

// How many bytes of the provider's own text a message quotes at most.
inline constexpr std::size_t kQuotedTextLimit = 300;

// The words for a stream that ended before response.completed, shared with the doctor, which
// reads the same failure in Codex's records.
inline constexpr std::string_view kStreamEndedEarlyText =
    "事件流在 response.completed 之前结束，Codex 会因此失败；请联系服务商检查线路。";

// A verdict and its message, with no times.
CheckOutcome verdictOutcome(Verdict verdict, std::string message);

// `carried` holds every value the request carried besides the key (see carriedValues in
// connection/codex_request.h): a relay that echoes what it received quotes them too, so the
// provider's text is redacted against each of them. The redaction runs under `context`, so a long
// text stops with the check.

// A reply other than an event stream: its status and (bounded) body.
CheckOutcome judgeRefusal(int status, std::string_view body, const Connection& connection,
                          const std::vector<std::string>& carried = {}, const Context& context = Context());

// A "response.failed", "response.incomplete" or "error" event, given its type and data.
CheckOutcome judgeFailureEvent(std::string_view type, std::string_view data, const Connection& connection,
                               const std::vector<std::string>& carried = {}, const Context& context = Context());

// A member as Codex reads JSON (serde): the name matched exactly, the later of two winning; nullptr
// when there is none or `object` is not an object.
const json::Value* codexMember(const json::Value& object, std::string_view name);

// How long a 429's Retry-After asks to wait, read as Codex reads it: whole seconds, or an HTTP date
// (IMF-fixdate) counted from `now` (a past one is 0); nothing for any other form or none.
std::optional<std::chrono::seconds> retryAfterDelay(std::string_view header,
                                                    std::chrono::system_clock::time_point now);

// Whether a 429 is final for Codex: its JSON error says "insufficient_quota" as type or code.
bool quotaExhausted(std::string_view body);

// What Codex makes of an event the check takes for a response.completed (its data, parsed, or
// nullptr when it is not JSON): a completion; an event it skips (not an event it can read, or no
// response in it); or a response it cannot read, with what is wrong in a few words for the user.
struct CompletionReading {
  enum class Kind { completed, skipped, unreadable };
  Kind kind = Kind::skipped;
  std::string problem{};
};
CompletionReading readCompletion(const json::Value* data);

// The provider's message in a reply body or event data: the "message" of a JSON error where
// there is one, else the text itself; nothing for an HTML page. Trimmed to kQuotedTextLimit
// bytes after redaction (the key and each carried value hidden wherever a run of eight of its
// bytes appears, in any case, and every address's secrets), control characters and line breaks
// folded into spaces, invalid UTF-8 replaced. Once `context` ends the text is hidden whole.
std::string providerText(std::string_view body, std::string_view key, const std::vector<std::string>& carried = {},
                         const Context& context = Context());

}  // namespace zarmo
