#include "base/shown_url.h"

#include "base/redactor.h"

namespace zarmo {
namespace {

constexpr std::string_view kMasked = "****";

bool isLowerLetter(char c) { return c >= 'a' && c <= 'z'; }
bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// A plain word: lower-case pieces joined by "-", "." or "_", each of up to twelve letters followed
// by at most three digits, or digits alone (a date, a version). Keys and IDs mix cases and digits
// or run longer, and are hidden.
bool plainSegment(std::string_view segment) {
  if (segment.size() > 40) return false;
  std::size_t start = 0;
  while (start <= segment.size()) {
    std::size_t end = segment.find_first_of("-._", start);
    if (end == std::string_view::npos) end = segment.size();
    std::string_view piece = segment.substr(start, end - start);
    std::size_t letters = 0;
    while (letters < piece.size() && isLowerLetter(piece[letters])) ++letters;
    std::size_t digits = piece.size() - letters;
    for (std::size_t i = letters; i < piece.size(); ++i) {
      if (!isDecimalDigit(piece[i])) return false;
    }
    if (piece.empty() || letters > 12 || digits > (letters == 0 ? 4 : 3)) return false;
    start = end + 1;
  }
  return true;
}

// Each "name=value" of a query or fragment: a plain name is kept, every value hidden.
std::string shownParameters(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    std::size_t equals = pair.find('=');
    std::string_view name = pair.substr(0, equals);
    if (start > 0) out += '&';
    out += name.empty() || plainSegment(name) ? std::string(name) : std::string(kMasked);
    if (equals != std::string_view::npos) out.append("=").append(equals + 1 < pair.size() ? kMasked : "");
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string shownURL(std::string_view url) {
  // redactURL drops the user info, however many "@", "/" and "?" it holds.
  const std::string cleaned = redactURL(url);
  std::string_view rest = cleaned;
  std::string out;
  if (std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    std::size_t hostEnd = rest.find_first_of("/?#", scheme + 3);
    if (hostEnd == std::string_view::npos) hostEnd = rest.size();
    out.append(rest.substr(0, hostEnd));
    rest.remove_prefix(hostEnd);
  }
  std::size_t pathEnd = rest.find_first_of("?#");
  if (pathEnd == std::string_view::npos) pathEnd = rest.size();
  std::string_view path = rest.substr(0, pathEnd);
  for (std::size_t start = 0; start < path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(start, slash - start);
    out += segment.empty() || plainSegment(segment) ? std::string(segment) : std::string(kMasked);
    if (slash < path.size()) out += '/';
    start = slash + 1;
  }
  rest.remove_prefix(pathEnd);
  std::size_t hash = rest.find('#');
  if (!rest.empty() && rest[0] == '?') {
    out += '?';
    out += shownParameters(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
  }
  if (hash != std::string_view::npos) out.append("#").append(hash + 1 < rest.size() ? kMasked : "");
  return out;
}

}  // namespace zarmo
