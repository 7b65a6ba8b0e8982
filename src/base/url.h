// A small, strict parser for URL references by the generic syntax of RFC 3986: scheme, authority
// (user information, host with bracketed IPv6 and future literals, port), path, query, fragment.
// The scheme is lower-cased; every other part is kept exactly as typed. Control characters are
// refused anywhere; user information and host must follow the grammar exactly, while the path may
// hold characters that still need percent-encoding (escapePath writes them in standard form).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarmo {

struct URL {
  std::string scheme;  // lower-cased; empty for a relative reference
  bool hasAuthority = false;
  bool hasUserInfo = false;  // also true for an empty one ("https://@host")
  std::string userInfo;
  std::string host;  // as typed, with the brackets of an IP literal
  bool hasPort = false;  // also true for an empty port ("host:")
  std::string port;
  std::string path;  // as typed
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;

  // A scheme followed directly by text that does not begin with "/" ("mailto:x", "host:8080").
  bool opaque() const { return !scheme.empty() && !hasAuthority && !path.starts_with('/'); }
  // The host without the brackets of an IP literal.
  std::string_view hostName() const;
  // The host and, when one was given, ":" and the port, as typed.
  std::string hostAndPort() const;
};

// Empty when the text is not a URL reference.
std::optional<URL> parseURL(std::string_view text);

// The URL's text from its parts (RFC 3986 §5.3); parseURL's result gives back the text it read,
// but for the scheme's letter case.
std::string composeURL(const URL& url);

// The reference resolved against an absolute base URL by RFC 3986 §5.2 (strict: a reference with
// a scheme is absolute even when the scheme is the base's), dot segments removed. Both HTTP
// clients resolve a redirect's Location with it, so both follow the same address. Empty when
// either does not parse or the base has no scheme.
std::optional<std::string> resolveReference(std::string_view base, std::string_view reference);

// Percent-encodes (upper-case hex) every byte that may not stand in a path as it is. Valid
// percent-escapes are kept, so an already valid path comes back unchanged.
std::string escapePath(std::string_view path);

}  // namespace zarmo
