// The HTTP/1.1 framing rules the server adds to Beast's parser: how a request target's path is
// decoded, and which Transfer-Encoding headers frame a body soundly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace zarmo {

// Percent-decodes a URL path; nullopt for a malformed escape.
std::optional<std::string> decodePath(std::string_view text);

// Whether a request's Transfer-Encoding (if any) frames its body soundly: only HTTP/1.1 may use
// one, and its final coding must be chunked, applied once. Any other would leave the body's end
// unknown, so its bytes could be read as the next request.
bool transferEncodingFrames(unsigned version, const boost::beast::http::fields& header);

}  // namespace zarmo
