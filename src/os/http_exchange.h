// Inside the OS layer: what each platform's HTTP client provides (one request and its reply, no
// redirect followed), and the proxy rules both clients share. sendHTTPRequest (http_client.cpp)
// follows redirects on top of it by the caller's policy.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "os/http_client.h"

namespace zarmo::os {

// One request and the headers of its reply; also the reader of that reply's body.
class HTTPExchange : public HTTPBody {
 public:
  virtual int status() = 0;
  virtual std::optional<std::int64_t> contentLength() = 0;
  // The reply's Location header as sent (the first, when repeated); nullopt when there is none.
  virtual std::optional<std::string> location() = 0;
  // The reply's Content-Encoding as sent (empty when none); the body read is still encoded.
  virtual std::string contentEncoding() = 0;
  // The reply's Retry-After header as sent, trimmed (empty when none).
  virtual std::string retryAfter() = 0;
};

// Sends the request to `url` and returns once the reply's status line and headers have arrived.
// On failure `failure` (when not null) says what ended it.
Result<std::unique_ptr<HTTPExchange>> startHTTPExchange(const Context& context,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        const HTTPClientRequest& request,
                                                        const std::string& url,
                                                        HTTPFailure* failure);

// A proxy variable's value, upper-case name first; nullopt when neither is set or both are empty.
std::optional<std::string> proxyVariable(std::string_view upper, std::string_view lower);

// NO_PROXY as curl and most tools read it: "*", or names that match the host or a domain of it.
bool bypassedByNoProxy(std::string_view host, std::string_view list);

}  // namespace zarmo::os
