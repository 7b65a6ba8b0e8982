// Reading a model list reply: one strict pass over the body that checks it is JSON and copies only
// the IDs, then a sort that skips the prefix the IDs share.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"
#include "base/text.h"
#include "connection/model_list.h"

namespace zarmo {

namespace {

constexpr std::size_t kMaxIDLength = 256;
const char kShapeError[] = "上游没有返回标准的模型列表";

// Whether a byte may stand for itself inside a JSON string: printable ASCII but the quote and the
// backslash. Everything else takes the slow path of the string scan.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The length of the well-formed UTF-8 sequence of two to four bytes at p, or 0.
std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  auto in = [&](std::size_t i, unsigned char low, unsigned char high) {
    return p + i < end && p[i] >= low && p[i] <= high;
  };
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;  // no surrogates
  if (c >= 0xE1 && c <= 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// Four hex digits at p (the caller made sure they are there).
bool readHex4(const unsigned char* p, unsigned& value) {
  return parseHex4(std::string_view(reinterpret_cast<const char*>(p), 4), value);
}

void appendUTF8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The text of a string's bytes between its quotes, which the scan has already checked.
std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  auto p = reinterpret_cast<const unsigned char*>(raw.data());
  auto end = p + raw.size();
  while (p < end) {
    if (*p != '\\') {
      out += static_cast<char>(*p++);
      continue;
    }
    char escape = static_cast<char>(p[1]);
    p += 2;
    switch (escape) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned code = 0;
        readHex4(p, code);
        p += 4;
        unsigned low = 0;
        if (code >= 0xD800 && code <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u' &&
            readHex4(p + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
          p += 6;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xD800 && code <= 0xDFFF) {
          code = 0xFFFD;  // a surrogate without its other half, as the JSON reader reads it
        }
        appendUTF8(out, code);
        break;
      }
      default: out += escape;  // ", \ and /
    }
  }
  return out;
}

// One strict pass over a model list reply. It accepts exactly the JSON texts the program's JSON
// reader accepts (RFC 8259 syntax, well-formed UTF-8, escapes including lone surrogates, numbers of
// any size, a leading byte order mark, json::kMaxDepth open containers) and, while it goes,
// keeps the IDs of the entries of the root's last "data" array. The reading rules are the
// program's usual ones: names match without regard to case, a later member wins, null leaves a
// field alone.
class ModelListScanner {
 public:
  struct Span {
    std::size_t offset;
    std::size_t length;
  };
  std::vector<char> names;
  std::vector<Span> kept;

  explicit ModelListScanner(std::string_view body)
      : p_(reinterpret_cast<const unsigned char*>(body.data())), end_(p_ + body.size()) {}

  bool scan() {
    // A byte order mark may lead, as the JSON reader allows.
    if (p_ < end_ && *p_ == 0xEF) {
      if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
      p_ += 3;
    }
    skipSpace();
    bool ok;
    if (peek() == 'n') {
      ok = literal("null");
    } else if (peek() == '{') {
      ok = object(1, [this](std::string_view name, bool escaped) {
        return nameIs(name, escaped, "data") ? data() : value(1);
      });
    } else {
      ok = false;
    }
    if (!ok) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  enum class EntryState { None, Kept, Skipped };

  int peek() const { return p_ < end_ ? *p_ : -1; }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  static bool nameIs(std::string_view name, bool escaped, std::string_view wanted) {
    return escaped ? equalFoldASCII(unescape(name), wanted) : equalFoldASCII(name, wanted);
  }

  // Moves to the first byte that is not plain inside a string, or to the end.
  void skipPlain() {
#if defined(__SSE2__)
    // Sixteen bytes at a time: a quote, a backslash, or a byte below 0x20 or above 0x7F (both
    // below 0x20 as signed bytes) ends the run.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote),
                                               _mm_cmpeq_epi8(chunk, backslash)),
                                  _mm_cmplt_epi8(chunk, space));
      if (int mask = _mm_movemask_epi8(stop); mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ < end_ && kPlainByte[*p_]) ++p_;
  }

  // At a quote: moves past the closing quote. raw is what lies between the two; escaped says
  // whether it holds a backslash.
  bool string(std::string_view& raw, bool& escaped) {
    const unsigned char* start = ++p_;
    escaped = false;
    while (true) {
      skipPlain();
      if (p_ == end_) return false;
      unsigned char c = *p_;
      if (c == '"') {
        raw = std::string_view(reinterpret_cast<const char*>(start), p_ - start);
        ++p_;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        if (end_ - p_ < 2) return false;
        c = p_[1];
        p_ += 2;
        if (c == 'u') {
          unsigned code;
          if (end_ - p_ < 4 || !readHex4(p_, code)) return false;
          p_ += 4;
          // A high surrogate takes the low half that follows at once; any other surrogate stands
          // alone and reads as U+FFFD.
          unsigned low;
          if (code >= 0xD800 && code <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' &&
              p_[1] == 'u' && readHex4(p_ + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
            p_ += 6;
          }
        } else if (c != '"' && c != '\\' && c != '/' && c != 'b' && c != 'f' && c != 'n' &&
                   c != 'r' && c != 't') {
          return false;
        }
        continue;
      }
      if (c < 0x20) return false;
      std::size_t length = utf8Length(p_, end_);
      if (length == 0) return false;
      p_ += length;
    }
  }

  bool number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (isDigit(*p_)) {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    // Any size: the JSON reader takes a number beyond a double's range as infinite.
    return true;
  }

  // At '{': reads members up to the matching '}', handing each name to member, which reads the
  // value. open counts the containers open once this one is.
  template <class Member>
  bool object(std::size_t open, Member member) {
    if (open > json::kMaxDepth) return false;
    ++p_;
    skipSpace();
    if (peek() == '}') {
      ++p_;
      return true;
    }
    while (true) {
      std::string_view name;
      bool escaped;
      if (peek() != '"' || !string(name, escaped)) return false;
      skipSpace();
      if (peek() != ':') return false;
      ++p_;
      skipSpace();
      if (!member(name, escaped)) return false;
      skipSpace();
      int c = peek();
      if (c != ',' && c != '}') return false;
      ++p_;
      if (c == '}') return true;
      skipSpace();
    }
  }

  // At '[': reads items up to the matching ']' with item.
  template <class Item>
  bool array(std::size_t open, Item item) {
    if (open > json::kMaxDepth) return false;
    ++p_;
    skipSpace();
    if (peek() == ']') {
      ++p_;
      return true;
    }
    while (true) {
      if (!item()) return false;
      skipSpace();
      int c = peek();
      if (c != ',' && c != ']') return false;
      ++p_;
      if (c == ']') return true;
      skipSpace();
    }
  }

  // Any value, checked and passed over; open containers enclose it.
  bool value(std::size_t open) {
    std::string_view raw;
    bool escaped;
    switch (peek()) {
      case '{':
        return object(open + 1, [this, open](std::string_view, bool) { return value(open + 1); });
      case '[': return array(open + 1, [this, open] { return value(open + 1); });
      case '"': return string(raw, escaped);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': return number();
      default: return false;
    }
  }

  // The root's "data": null, or the entries that replace any earlier list.
  bool data() {
    if (peek() == 'n') return literal("null");
    if (peek() != '[') return false;
    names.clear();
    kept.clear();
    return array(2, [this] { return entry(); });
  }

  bool entry() {
    if (peek() == 'n') return literal("null");
    if (peek() != '{') return false;
    EntryState state = EntryState::None;
    Span id{0, 0};
    bool ok = object(3, [this, &state, &id](std::string_view name, bool escaped) {
      return nameIs(name, escaped, "id") ? idValue(state, id) : value(3);
    });
    if (ok && state == EntryState::Kept) kept.push_back(id);
    return ok;
  }

  // An entry's "id": null leaves it alone; a later string replaces the earlier one, bytes
  // included.
  bool idValue(EntryState& state, Span& id) {
    if (peek() == 'n') return literal("null");
    std::string_view raw;
    bool escaped;
    if (peek() != '"' || !string(raw, escaped)) return false;
    std::string decoded;
    if (escaped) {
      decoded = unescape(raw);
      raw = decoded;
    }
    if (state == EntryState::Kept) names.resize(id.offset);
    if (raw.empty() || raw.size() > kMaxIDLength) {
      state = EntryState::Skipped;
      return true;
    }
    id = {names.size(), raw.size()};
    names.insert(names.end(), raw.begin(), raw.end());
    state = EntryState::Kept;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

// Sorts by unsigned bytes and drops repeats. Real lists share long prefixes ("vendor/model-"), so
// a plain sort spends its time in memcmp over equal bytes: skip what all IDs share, compare the
// next eight bytes as one number, and compare bytes only where those tie.
void sortUnique(std::vector<std::string_view>& ids) {
  if (ids.empty()) return;
  std::size_t shared = ids[0].size();
  for (std::string_view id : ids) {
    shared = std::min(shared, id.size());
    std::size_t i = 0;
    while (i < shared && id[i] == ids[0][i]) ++i;
    shared = i;
  }
  struct Keyed {
    std::uint64_t key;  // the eight bytes after the shared ones, big end first, zero-padded
    std::string_view rest;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(ids.size());
  for (std::string_view id : ids) {
    std::string_view rest = id.substr(shared);
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      key = key << 8 | (i < rest.size() ? static_cast<unsigned char>(rest[i]) : 0u);
    }
    keyed.push_back({key, rest});
  }
  // Where keys differ they order as the bytes do: a zero of padding only ties with a real zero.
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return a.key != b.key ? a.key < b.key : a.rest < b.rest;
  });
  ids.clear();
  for (const Keyed& k : keyed) {
    std::string_view id(k.rest.data() - shared, k.rest.size() + shared);
    if (ids.empty() || ids.back() != id) ids.push_back(id);
  }
}

}  // namespace

Result<ModelList> parseModelList(std::string_view body) {
  ModelListScanner collector(body);
  if (!collector.scan()) return fail(kShapeError);

  ModelList list;
  list.names = std::move(collector.names);
  list.ids.reserve(collector.kept.size());
  for (const auto& [offset, length] : collector.kept) {
    list.ids.emplace_back(list.names.data() + offset, length);
  }
  sortUnique(list.ids);
  return list;
}

}  // namespace zarmo
