#include "base/redactor.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/text.h"
#include "base/toml_nesting.h"

namespace zarmo {
namespace {

constexpr std::string_view kHidden = "****";
constexpr std::size_t kRun = 8;       // the shortest run of a secret's bytes that is hidden elsewhere
constexpr std::size_t kShortest = 4;  // a shorter secret is hidden only where it stands

// Counts the bytes a redaction has looked at and asks the context every so many: asking at every
// byte would cost more than the work. Once the context has ended it stays ended.
class Patience {
 public:
  explicit Patience(const Context* context) : context_(context) {}

  // Counts `bytes` more; true once the context has ended.
  bool over(std::size_t bytes) {
    if (ended_ || context_ == nullptr) return ended_;
    counted_ += bytes;
    if (counted_ < kBytesPerLook) return false;
    counted_ = 0;
    ended_ = context_->cancelled();
    return ended_;
  }
  bool ended() const { return ended_; }

 private:
  static constexpr std::size_t kBytesPerLook = 64 * 1024;
  const Context* context_;
  std::size_t counted_ = 0;
  bool ended_ = false;
};

// Lower case without "_", "-" and ".", so "API_KEY", "api-key" and "apiKey" read alike.
std::string foldedName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c != '_' && c != '-' && c != '.') out += lowerASCII(c);
  }
  return out;
}

bool holdsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

bool isSecretParameter(std::string_view name) {
  return holdsAny(foldedName(name), {"key", "token", "secret", "pass", "pwd", "sig", "auth",
                                     "credential", "cookie", "session"});
}

// Tables whose every value is a secret: request headers and a program's environment.
bool isSecretTable(std::string_view name) {
  return name == "http_headers" || name == "env_http_headers" || name == "headers" || name == "env";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lowerASCII(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The parts of one address, as offsets into it.
struct AddressParts {
  std::size_t authority = 0;                // where the user info (or the host) starts
  std::size_t host = 0;                     // past the user info's "@"; == authority without one
  std::vector<std::pair<std::size_t, std::size_t>> secretValues;  // [begin, end) of each
};

// Query and fragment parameters are split at "?", "&", ";" and "#", so "#/page?token=" counts too.
// A value ends early at a byte beyond ASCII when `asciiValues` (a URL found inside prose).
// Each byte is looked at a bounded number of times, so the work is linear in the address.
AddressParts addressParts(std::string_view url, bool asciiValues, Patience& patience) {
  AddressParts parts;
  std::size_t scheme = url.find("://");
  parts.authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t at = url.rfind('@');
  parts.host = at == std::string_view::npos || at < parts.authority ? parts.authority : at + 1;
  std::size_t start = url.find_first_of("?#", parts.host);
  while (start != std::string_view::npos && start < url.size() && !patience.over(0)) {
    std::size_t nameStart = start + 1;
    std::size_t end = std::min(url.find_first_of("?&;#", nameStart), url.size());
    patience.over(end - start);
    // Only this parameter is searched for its "=": a search to the end of the address would make
    // "?a&a&a…" quadratic.
    std::string_view parameter = url.substr(nameStart, end - nameStart);
    std::size_t equals = std::min(parameter.find('='), parameter.size()) + nameStart;
    if (equals < end && isSecretParameter(url.substr(nameStart, equals - nameStart))) {
      std::size_t valueEnd = end;
      if (asciiValues) {
        for (std::size_t i = equals + 1; i < end; ++i) {
          if (static_cast<unsigned char>(url[i]) >= 0x80) {
            valueEnd = i;
            break;
          }
        }
      }
      if (valueEnd > equals + 1) parts.secretValues.emplace_back(equals + 1, valueEnd);
    }
    start = end;
  }
  return parts;
}

std::string redactAddress(std::string_view url, bool asciiValues, Patience& patience) {
  AddressParts parts = addressParts(url, asciiValues, patience);
  std::string out(url.substr(0, parts.authority));
  std::size_t at = parts.host;
  for (auto [begin, end] : parts.secretValues) {
    out.append(url.substr(at, begin - at));
    out += kHidden;
    at = end;
  }
  out.append(url.substr(at));
  return out;
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool endsAddress(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7F || c == '"' || c == '\'' || c == '`' || c == '<' || c == '>';
}

// Every address in prose ("scheme://" up to white space or a quote) with its secrets hidden.
std::string redactAddresses(std::string_view text, Patience& patience) {
  std::string out;
  std::size_t copied = 0;
  std::size_t mark = text.find("://");
  while (mark != std::string_view::npos && !patience.over(0)) {
    std::size_t begin = mark;
    while (begin > copied && isSchemeChar(text[begin - 1])) --begin;
    std::size_t end = mark + 3;
    while (end < text.size() && !endsAddress(text[end])) ++end;
    patience.over(end - mark);
    if (begin < mark) {
      out.append(text.substr(copied, begin - copied));
      out += redactAddress(text.substr(begin, end - begin), true, patience);
      copied = end;
    }
    mark = text.find("://", std::max(end, mark + 3));
  }
  out.append(text.substr(copied));
  return out;
}

std::uint64_t pushByte(std::uint64_t window, char c) {
  return (window << 8) | static_cast<unsigned char>(lowerASCII(c));
}

// Calls `visit(value, secret)` for every string of the tree, `secret` telling whether it holds one
// by the rules of Redactor::addConfig.
using StringVisit = std::function<void(const toml::value<std::string>&, bool)>;

void visitStrings(const toml::node& node, bool secret, std::size_t depth, const StringVisit& visit) {
  if (depth > kMaxTOMLNesting + 2) return;
  if (const auto* text = node.as_string()) {
    visit(*text, secret);
  } else if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      bool inner = secret || isSecretName(key.str()) || isSecretTable(key.str());
      visitStrings(value, inner, depth + 1, visit);
    }
  } else if (const auto* array = node.as_array()) {
    for (const auto& item : *array) visitStrings(item, secret, depth + 1, visit);
  }
}

// Byte offsets of toml++'s source positions (lines by "\n", columns in code points from 1, after
// a byte order mark).
class PositionMap {
 public:
  explicit PositionMap(std::string_view text) : text_(text) {
    std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    lines_.push_back(start);
    for (std::size_t i = start; i < text.size(); ++i) {
      if (text[i] == '\n') lines_.push_back(i + 1);
    }
  }

  std::optional<std::size_t> offset(const toml::source_position& position) const {
    if (position.line == 0 || position.column == 0 || position.line > lines_.size()) return std::nullopt;
    std::size_t at = lines_[position.line - 1];
    for (toml::source_index column = 1; column < position.column; ++column) {
      if (at >= text_.size()) return at == text_.size() ? std::optional(at) : std::nullopt;
      ++at;
      while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> lines_;
};

// The mask as a TOML string in the quotes the value had (one of them for a multi-line string), so
// the config text still reads as TOML.
std::string quotedMask(std::string_view secret, char quote) {
  std::string mask = maskSecret(secret);
  bool plain = std::none_of(mask.begin(), mask.end(), [](char c) {
    return c == '"' || c == '\'' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
  return quote + (plain ? mask : std::string(kHidden)) + quote;
}

std::optional<toml::table> parsedConfig(std::string_view text) {
  if (!tomlNestingWithin(text)) return std::nullopt;
  try {
    return toml::parse(text);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::string maskSecret(std::string_view secret) {
  // Seven characters of a shorter secret would be most of it; beyond ASCII they could be halves.
  constexpr std::size_t kShortestShown = 12;
  const bool ascii = std::all_of(secret.begin(), secret.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (secret.size() < kShortestShown || !ascii) return std::string(kHidden);
  return std::string(secret.substr(0, 3)) + std::string(kHidden) + std::string(secret.substr(secret.size() - 4));
}

bool isSecretName(std::string_view name) {
  return holdsAny(foldedName(name), {"token", "key", "secret", "password", "passwd", "authorization",
                                     "cookie", "credential"});
}

std::string redactURL(std::string_view url) {
  Patience unbounded(nullptr);
  return redactAddress(url, false, unbounded);
}

void Redactor::addSecret(std::string_view secret) {
  if (secret.size() < kShortest) return;
  if (secret.size() < kRun) {
    if (std::find(shortSecrets_.begin(), shortSecrets_.end(), secret) == shortSecrets_.end()) {
      shortSecrets_.emplace_back(secret);
    }
    return;
  }
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.emplace_back(secret);
  std::uint64_t window = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    window = pushByte(window, secret[i]);
    if (i + 1 >= kRun) runs_.insert(window);
  }
}

void Redactor::learn(std::string_view secret) {
  if (secret.size() >= kRun) addSecret(secret);
}

void Redactor::addURL(std::string_view url) {
  Patience unbounded(nullptr);
  AddressParts parts = addressParts(url, false, unbounded);
  std::vector<std::string_view> pieces;
  if (parts.host > parts.authority) {
    std::string_view userInfo = url.substr(parts.authority, parts.host - 1 - parts.authority);
    pieces.push_back(userInfo);
    if (std::size_t colon = userInfo.find(':'); colon != std::string_view::npos) {
      pieces.push_back(userInfo.substr(colon + 1));
    }
  }
  for (auto [begin, end] : parts.secretValues) pieces.push_back(url.substr(begin, end - begin));
  for (std::string_view piece : pieces) {
    learn(piece);
    learn(percentDecoded(piece));
  }
}

void Redactor::addConfig(const toml::table& document) {
  visitStrings(document, false, 0, [this](const toml::value<std::string>& value, bool secret) {
    const std::string& text = value.get();
    if (secret) {
      learn(text);
      // Each line too, in case a multi-line value is shown a line at a time.
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t end = std::min(text.find('\n', start), text.size());
        learn(trimSpace(text.substr(start, end - start)));
        start = end + 1;
      }
    }
    if (text.find("://") != std::string::npos) addURL(text);
  });
}

std::string Redactor::redact(std::string_view input) const { return redacted(input, nullptr); }

std::string Redactor::redact(std::string_view input, const Context& context) const {
  return redacted(input, &context);
}

std::string Redactor::redacted(std::string_view input, const Context* context) const {
  Patience patience(context);
  std::string text = redactAddresses(input, patience);
  if (patience.ended()) return std::string(kHidden);

  // Every stretch to hide: each byte inside a run of eight that some secret holds, and each whole
  // occurrence of a shorter secret.
  std::vector<std::pair<std::size_t, std::size_t>> stretches;
  if (!runs_.empty()) {
    std::uint64_t window = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      window = pushByte(window, text[i]);
      if (i + 1 >= kRun && runs_.contains(window)) {
        // Joined as they come: a text made of the secret over and over is one stretch, not one
        // per byte to sort.
        if (!stretches.empty() && stretches.back().second + kRun >= i + 1) {
          stretches.back().second = i + 1;
        } else {
          stretches.emplace_back(i + 1 - kRun, i + 1);
        }
      }
      if (patience.over(1)) return std::string(kHidden);
    }
  }
  // A secret of at most seven bytes: each start is compared with at most seven bytes.
  for (const std::string& secret : shortSecrets_) {
    std::size_t last = stretches.size();  // this secret's latest stretch, joined like the runs
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) {
      if (last < stretches.size() && at <= stretches[last].second) {
        stretches[last].second = at + secret.size();
      } else {
        last = stretches.size();
        stretches.emplace_back(at, at + secret.size());
      }
      if (patience.over(secret.size())) return std::string(kHidden);
    }
  }
  if (stretches.empty()) return text;
  std::sort(stretches.begin(), stretches.end());

  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < stretches.size();) {
    auto [begin, end] = stretches[i];
    for (++i; i < stretches.size() && stretches[i].first <= end; ++i) end = std::max(end, stretches[i].second);
    out.append(text, at, begin - at);
    std::string_view stretch(text.data() + begin, end - begin);
    bool whole = std::find(secrets_.begin(), secrets_.end(), stretch) != secrets_.end();
    out += whole ? maskSecret(stretch) : std::string(kHidden);
    at = end;
  }
  out.append(text, at);
  return out;
}

void Redactor::addConfigText(std::string_view text) {
  if (auto document = parsedConfig(text)) addConfig(*document);
}

std::string Redactor::redactConfigText(std::string_view text) const {
  auto parsed = parsedConfig(text);
  if (!parsed) return redact(text);
  const toml::table& document = *parsed;

  struct Span {
    std::size_t begin, end;
    std::string replacement;
  };
  std::vector<Span> spans;
  PositionMap positions(text);
  visitStrings(document, false, 0, [&](const toml::value<std::string>& value, bool secret) {
    if (!secret) return;
    auto begin = positions.offset(value.source().begin);
    auto end = positions.offset(value.source().end);
    if (!begin || !end || *begin >= *end) return;
    char quote = text[*begin] == '\'' ? '\'' : '"';
    spans.push_back({*begin, *end, quotedMask(value.get(), quote)});
  });
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });

  std::string out;
  std::size_t at = 0;
  for (const Span& span : spans) {
    if (span.begin < at) continue;
    out.append(text.substr(at, span.begin - at));
    out += span.replacement;
    at = span.end;
  }
  out.append(text.substr(at));
  return redact(out);
}

}  // namespace zarmo
