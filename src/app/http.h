// The server's view of one HTTP exchange, free of the HTTP library, so that route modules do not
// depend on it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/text.h"

namespace zarmo {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Header names match in any letter case.
inline const std::string* findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalFoldASCII(key, name)) return &value;
  }
  return nullptr;
}

struct HTTPRequest {
  std::string method;
  std::string path;  // decoded URL path, without the query
  HeaderList headers;
  std::string body;  // at most the first 32768 bytes of the body
  Context context;   // cancelled when the client goes away or the server closes
  // When the whole request had been read. A route's own time limit counts from here, never from
  // the moment its lane took the request up.
  std::chrono::steady_clock::time_point arrived{};
};

struct HTTPResponse {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  // Runs on the server's I/O thread once the reply has been written, or has failed to be.
  std::function<void()> afterSent;
  // The request carried the capability token: its connection has the standing of the page's own
  // from now on (spared longest at the connection cap, the longer deadlines).
  bool trusted = false;
  // The connection ends after this reply: a refusal to a client that showed no token.
  bool closeAfter = false;

  void setHeader(std::string_view name, std::string value) {
    removeHeader(name);
    headers.emplace_back(std::string(name), std::move(value));
  }
  void removeHeader(std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return equalFoldASCII(h.first, name); });
  }
};

}  // namespace zarmo
