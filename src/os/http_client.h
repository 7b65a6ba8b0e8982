// The HTTP(S) client of the OS layer: libcurl natively, WinHTTP on Windows. It is deliberately
// thin; limits and user messages belong to its callers.
//
// - One overall deadline (the earlier of the context's deadline and `timeout`) covers connecting,
//   every redirect and the whole body; cancelling the context aborts the transfer promptly.
// - Redirects are decided only by the caller's policy: without one, a redirect reply is returned
//   as the reply itself. Each hop repeats the request with the same method and headers, but for
//   the credentials dropped on the way to another host or port (keepsCredentials). The Location
//   is resolved against the URL that answered by RFC 3986 (base/url.h), the same way in both
//   builds; a reply whose Location does not resolve is returned as the reply itself.
// - Exactly the headers the caller sets are sent (plus Host, and Content-Length with a body).
//   Compression is negotiated only when the caller asks for it (acceptCompressed: gzip and deflate,
//   decoded as the caller reads, so a read limit bounds decoded bytes); otherwise the body is read
//   as it arrives, whatever its Content-Encoding says. A reply encoded some other way, or sent in
//   a transfer coding other than chunked (none is offered), is refused.
// - Certificates are always verified against the system's trusted roots (natively SSL_CERT_FILE /
//   SSL_CERT_DIR are honoured as OpenSSL programs do).
// - Proxies come from HTTPS_PROXY / HTTP_PROXY / NO_PROXY in either letter case (upper case
//   first); loopback hosts are always reached directly. On Windows, when none is set, the
//   system's proxy settings apply.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zarmo::os {

// Asked before a redirect is followed. `chain` holds the URLs requested so far, the first one
// included; `target` is the absolute URL the reply points to. An error refuses the redirect and
// becomes the error of the send.
using RedirectPolicy =
    std::function<Status(const std::vector<std::string>& chain, const std::string& target)>;

struct HTTPClientRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};              // sent as is with its Content-Length on every hop; empty: none
  bool acceptCompressed = false;   // offer gzip and deflate and hand the caller decoded bytes;
                                   // off: no compression at all
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  RedirectPolicy redirectPolicy{};  // empty: follow no redirect
  // Only 307 and 308 go to the policy (they repeat the method and body, as HTTP clients do); a
  // 301, 302 or 303, which clients answer with a GET, is returned as the reply itself.
  bool methodKeepingRedirectsOnly = false;
};

// What ended a send that failed, for callers that explain network failures to the user.
// `encoding`: the reply came in a content or transfer coding that was not offered.
enum class HTTPFailure { other, unreachable, tls, timeout, cancelled, encoding };

// The body of a reply, pulled by the caller. Dropping it closes the connection.
class HTTPBody {
 public:
  virtual ~HTTPBody() = default;
  // Reads up to buffer.size() bytes; 0 means the body has ended. A broken connection, the deadline
  // or cancellation is an error.
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

struct HTTPClientReply {
  int status = 0;
  std::optional<std::int64_t> contentLength;  // as declared by the reply, when it declares one
  std::string retryAfter;  // its Retry-After header as sent, trimmed; empty when none
  std::unique_ptr<HTTPBody> body;
};

// Whether a redirect from `from` to `to` keeps the request's Authorization, Cookie and
// Proxy-Authorization headers. Codex sends its requests through reqwest with the default redirect
// policy, so the rule is reqwest's (src/redirect.rs, remove_sensitive_headers, as run by
// tower-http's follow_redirect, which starts every hop from the request's own headers):
//
//   redirect                                        Codex (reqwest)   here
//   same host and port                              kept              kept
//   another host (letter case aside)                dropped           dropped
//   another port, default ports counted:            dropped           dropped
//     http://h -> http://h:8080, http://h -> https://h (80 -> 443)
//   same host and port, other scheme                kept              kept
//     (http://h:443 -> https://h)
//   a hop that stays where the hop before it went   kept again        kept again
//     (A -> B -> B: the second request to B has them)
//   (reqwest also drops Cookie2 and WWW-Authenticate, which the program never sends.)
//
// How many hops are followed is the caller's policy (Codex's: ten, see connection_check.cpp).
bool keepsCredentials(const std::string& from, const std::string& to);

// Whether a request to the URL can be built: it parses, and its scheme is http or https. The
// error carries the parser's text.
Status checkHTTPURL(const std::string& url);

// Sends the request and returns once the final reply's status line and headers have arrived.
// Errors carry the library's own text (no connection, TLS, deadline, cancelled, refused
// redirect: the policy's own error); `failure`, when given, is set to what ended the send.
Result<HTTPClientReply> sendHTTPRequest(const Context& context, const HTTPClientRequest& request,
                                        HTTPFailure* failure = nullptr);

}  // namespace zarmo::os
