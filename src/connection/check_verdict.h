// How the connection check reads what a provider answered: refusals by status and text, failure
// events, and the provider's own text made safe to quote (short, valid UTF-8, one line, through
// the redactor).
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "connection/connection.h"
#include "connection/connection_check.h"

namespace zarmo {

// How many bytes of the provider's own text a message quotes at most.
inline constexpr std::size_t kQuotedTextLimit = 300;

// A verdict and its message, with no times.
CheckOutcome verdictOutcome(Verdict verdict, std::string message);

// A reply other than an event stream: its status and (bounded) body. The provider's text is
// redacted under `context`, so a long one stops with the check.
CheckOutcome judgeRefusal(int status, std::string_view body, const Connection& connection,
                          const Context& context = Context());

// A "response.failed", "response.incomplete" or "error" event, given its type and data.
CheckOutcome judgeFailureEvent(std::string_view type, std::string_view data, const Connection& connection,
                               const Context& context = Context());

// The provider's message in a reply body or event data: the "message" of a JSON error where
// there is one, else the text itself; nothing for an HTML page. Trimmed to kQuotedTextLimit
// bytes after redaction (the key hidden wherever a run of eight of its bytes appears, in any
// case, and every address's secrets), control characters and line breaks folded into spaces,
// invalid UTF-8 replaced.
// Once `context` ends the text is hidden whole.
std::string providerText(std::string_view body, std::string_view key, const Context& context = Context());

}  // namespace zarmo
