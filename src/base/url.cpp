/*
 * Splits a URL reference into its parts, joins them again, resolves one reference against another
 * and percent-encodes paths. parseURL cuts the parts off in a fixed order and hands the authority
 * to parseAuthority, which checks it with the small character and IP address tests.
 * resolveReference parses both texts, fills the gaps in the reference from the base, and returns
 * the composed text. The has... flags, not empty strings, tell an absent part from an empty one,
 * so they must be carried along with their values.
 */
#include "base/url.h"

#include <cstddef>
#include <cstdint>

namespace zarmo {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}
bool isControl(char c) {
  // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and would
  // count as control characters.
  auto b = static_cast<std::uint8_t>(c);
  return b < 0x20 || b == 0x7F;
}
bool isEscapeAt(std::string_view text, std::size_t i) {
  return text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2]);
}

// Every character is allowed by `plain`, or is part of a valid percent-escape.
template <class Pred>
bool allOf(std::string_view text, Pred plain) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (plain(text[i])) continue;
    if (!isEscapeAt(text, i)) return false;
    // Skips the two hex digits; the loop's own step skips the "%".
    i += 2;
  }
  return true;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool validIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    while (n < s.size() && isDigit(s[n])) ++n;
    // dec-octet: 0-255 without leading zeros.
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0')) return false;
    int octet = 0;
    for (char c : s.substr(0, n)) octet = octet * 10 + (c - '0');
    if (octet > 255) return false;
    ++parts;
    s.remove_prefix(n);
    if (parts == 4) return s.empty();
    if (s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
  }
}

// Reads one group per turn together with the colon after it, and lets "::" appear once at most.
bool validIPv6(std::string_view s) {
  int groups = 0;  // 16-bit groups written out (an IPv4 tail counts as two)
  bool compressed = false;
  if (s.starts_with("::")) {
    compressed = true;
    s.remove_prefix(2);
  } else if (s.starts_with(':')) {
    return false;
  }
  while (!s.empty()) {
    std::size_t n = 0;
    while (n < s.size() && isHex(s[n])) ++n;
    // A dot after the digits means they start an IPv4 address, so validIPv4 gets everything left,
    // including the digits just counted.
    if (n < s.size() && s[n] == '.') {  // the IPv4 tail ends the address
      if (!validIPv4(s)) return false;
      groups += 2;
      s = {};
      break;
    }
    if (n == 0 || n > 4) return false;
    ++groups;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    if (s.starts_with(':')) {
      if (compressed) return false;
      compressed = true;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;  // a single trailing ":"
    }
  }
  return compressed ? groups <= 7 : groups == 8;
}

bool validIPvFuture(std::string_view s) {
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  std::size_t n = 1;
  while (n < s.size() && isHex(s[n])) ++n;
  // Needs at least one hex digit after the "v", then a dot with something behind it; "v1.x" is the
  // shortest form that passes.
  if (n == 1 || n >= s.size() - 1 || s[n] != '.') return false;
  for (char c : s.substr(n + 1)) {
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
  }
  return true;
}

// Fills the user info, host and port of `url`. On false some fields may already be set, so the
// caller must drop the whole URL, as parseURL does.
bool parseAuthority(std::string_view authority, URL& url) {
  // User info comes off first, so that a ":" inside it is not taken for the start of the port. A
  // second "@" ends up in the host, where it is refused.
  if (auto at = authority.find('@'); at != std::string_view::npos) {
    url.hasUserInfo = true;
    url.userInfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (!allOf(url.userInfo, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; })) {
      return false;
    }
  }
  std::string_view host;
  std::string_view rest;
  if (authority.starts_with('[')) {
    // The closing bracket is found before any port, because the colons inside an IPv6 literal do
    // not separate one.
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view literal = host.substr(1, host.size() - 2);
    if (!validIPv6(literal) && !validIPvFuture(literal)) return false;
    rest = authority.substr(close + 1);
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    if (!allOf(host, [](char c) { return isUnreserved(c) || isSubDelim(c); })) return false;
  }
  if (!rest.empty()) {
    // Only a port may follow the "]", so "[::1]x" is refused.
    if (rest[0] != ':') return false;
    rest.remove_prefix(1);
    for (char c : rest) {
      if (!isDigit(c)) return false;
    }
    url.hasPort = true;
    url.port = rest;
  }
  url.host = host;
  return true;
}

// RFC 3986 §5.2.4: "." and ".." segments taken out of a path, each segment moved once.
std::string removeDotSegments(std::string_view input) {
  // Each turn shortens `input`, so the loop ends. "/a/b/../c" first moves "/a" and "/b" to the
  // output; "/../" then drops "/b" and leaves "/c", giving "/a/c".
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // The "/" stays in the input as the start of the next segment, so "/a/.." ends as "/" and
      // not as an empty path.
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      // The last segment of the output goes, with the "/" before it (there is none for the first).
      auto slash = output.rfind('/');
      output.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The first segment, with its leading "/" if any, up to the next "/".
      auto next = input.find('/', 1);
      output.append(input.substr(0, next));
      input = next == std::string_view::npos ? std::string_view{} : input.substr(next);
    }
  }
  return output;
}

// Path characters that stand as they are; everything else is percent-encoded.
bool isPathChar(char c) {
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/';
}

}  // namespace

// The result is a view into `host`, valid only while this URL lives and its host is unchanged.
std::string_view URL::hostName() const {
  std::string_view name = host;
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  return name;
}

std::string URL::hostAndPort() const { return hasPort ? host + ":" + port : host; }

std::optional<URL> parseURL(std::string_view text) {
  for (char c : text) {
    if (isControl(c)) return std::nullopt;
  }
  URL url;
  // A scheme is the text before the first ":" when no "/", "?" or "#" comes earlier; a relative
  // reference may not have a ":" there at all.
  auto delimiter = text.find_first_of(":/?#");
  // "host:8080" therefore has the scheme "host" and the path "8080", while "a/b:c" is a relative
  // path because its "/" comes first.
  if (delimiter != std::string_view::npos && text[delimiter] == ':') {
    std::string_view scheme = text.substr(0, delimiter);
    if (!validScheme(scheme)) return std::nullopt;
    for (char c : scheme) {
      url.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    text.remove_prefix(delimiter + 1);
  }

  // The fragment is cut off before the query is looked for, since a fragment may hold a "?":
  // "a#b?c" has the fragment "b?c" and no query.
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    url.hasFragment = true;
    url.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (auto question = text.find('?'); question != std::string_view::npos) {
    url.hasQuery = true;
    url.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    // With query and fragment already gone, only a "/" can end the authority.
    auto slash = text.find('/');
    url.hasAuthority = true;
    if (!parseAuthority(text.substr(0, slash), url)) return std::nullopt;
    text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
  }
  // This check covers the path alone; a "%" in the query or fragment is kept without one.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && !isEscapeAt(text, i)) return std::nullopt;
  }
  url.path = text;
  return url;
}

std::string composeURL(const URL& url) {
  // The flags decide which separators are written, so "a?" keeps its "?" although the query is
  // empty.
  std::string text;
  if (!url.scheme.empty()) text += url.scheme + ":";
  if (url.hasAuthority) {
    text += "//";
    if (url.hasUserInfo) text += url.userInfo + "@";
    text += url.hostAndPort();
  }
  text += url.path;
  if (url.hasQuery) text += "?" + url.query;
  if (url.hasFragment) text += "#" + url.fragment;
  return text;
}

std::optional<std::string> resolveReference(std::string_view baseText, std::string_view referenceText) {
  auto base = parseURL(baseText);
  auto reference = parseURL(referenceText);
  if (!base || !reference || base->scheme.empty()) return std::nullopt;
  // RFC 3986 §5.2.2, with the parts of `reference` that carry over kept in place.
  URL& target = *reference;
  if (!target.scheme.empty()) {
    target.path = removeDotSegments(target.path);
    return composeURL(target);
  }
  target.scheme = base->scheme;
  if (target.hasAuthority) {
    target.path = removeDotSegments(target.path);
    return composeURL(target);
  }
  // The authority is taken over as a whole, flags included; a flag left behind would make
  // composeURL drop the base's port or user info.
  target.hasAuthority = base->hasAuthority;
  target.hasUserInfo = base->hasUserInfo;
  target.userInfo = base->userInfo;
  target.host = base->host;
  target.hasPort = base->hasPort;
  target.port = base->port;
  if (target.path.empty()) {
    target.path = base->path;
    if (!target.hasQuery) {
      target.hasQuery = base->hasQuery;
      target.query = base->query;
    }
  } else if (target.path.starts_with('/')) {
    target.path = removeDotSegments(target.path);
  } else {
    // §5.2.3: merged with the base's path up to its last "/".
    std::string merged = base->hasAuthority && base->path.empty()
                             ? "/" + target.path
                             : base->path.substr(0, base->path.rfind('/') + 1) + target.path;
    // For the base path "/a/b" and the reference "../c" the merged path is "/a/../c", which
    // becomes "/c". A base path without any "/" adds nothing, because npos + 1 wraps to 0.
    target.path = removeDotSegments(merged);
  }
  return composeURL(target);
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    // Only the "%" of an escape needs the second test, as its hex digits are path characters
    // themselves. "%2F" is kept, but a lone "%" becomes "%25"; "?" and "#" are encoded too, so a
    // whole URL must not be passed in.
    if (isPathChar(c) || isEscapeAt(path, i)) {
      out.push_back(c);
    } else {
      auto b = static_cast<std::uint8_t>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

}  // namespace zarmo
