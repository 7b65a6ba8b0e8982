/*
 * Two stateless checks on a request's head: one decodes its path or rejects it, the other decides
 * whether its transfer codings leave the body's end known.
 */
#include <utility>  // before Asio: Boost 1.74 needs it under C++23

#include "app/http_framing.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace zarmo {

namespace http = boost::beast::http;

// Decodes in one pass, so "%2541" becomes "%41" and is not decoded again; '+' stays as it is.
std::optional<std::string> decodePath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" stops here, "%41" passes.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex(text[i + 1]), low = hex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

bool transferEncodingFrames(unsigned version, const http::fields& header) {
  if (header.count(http::field::transfer_encoding) == 0) return true;
  // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
  if (version < 11) return false;
  int chunked = 0;
  bool lastIsChunked = false;
  // Repeated header lines are read as one list, so lastIsChunked ends up describing the final
  // coding overall: "gzip, chunked" passes, "chunked, gzip" and "chunked, chunked" fail.
  auto [first, last] = header.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    http::opt_token_list codings(field->value());
    if (!http::validate_list(codings)) return false;  // parameters included: none is needed
    for (auto coding : codings) {
      lastIsChunked = boost::beast::iequals(coding, "chunked");
      chunked += lastIsChunked ? 1 : 0;
    }
  }
  return lastIsChunked && chunked == 1;
}

}  // namespace zarmo
