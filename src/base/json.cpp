#include "base/json.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace zarmo::json {

Value::Value() = default;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool readHex4(std::string_view text, std::size_t at, unsigned& value) {
  return at <= text.size() && parseHex4(text.substr(at), value);
}

// Where the JSON number starting at `at` ends, or npos when none is well-formed there.
// wholeDigits and exponent describe it.
std::size_t numberEnd(std::string_view text, std::size_t at, std::size_t& wholeDigits,
                      bool& exponent) {
  std::size_t i = at;
  auto digitsFrom = [&](std::size_t from) {
    while (i < text.size() && isDigit(text[i])) ++i;
    return i - from;
  };
  if (text[i] == '-') ++i;
  if (i == text.size() || !isDigit(text[i])) return std::string_view::npos;
  if (text[i] == '0') {
    ++i;
    wholeDigits = 1;
  } else {
    wholeDigits = digitsFrom(i);
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digitsFrom(i) == 0) return std::string_view::npos;
  }
  exponent = i < text.size() && (text[i] == 'e' || text[i] == 'E');
  if (exponent) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digitsFrom(i) == 0) return std::string_view::npos;
  }
  return i;
}

// Whether strtod, as nlohmann calls it (with the locale's decimal point), makes the number
// infinite. Below 10^308 nothing overflows a double.
bool overflowsDouble(std::string_view number, std::size_t wholeDigits, bool exponent) {
  if (!exponent && wholeDigits <= 308) return false;
  std::string token(number);
  const char* point = std::localeconv()->decimal_point;
  if (point != nullptr && *point != '\0') std::replace(token.begin(), token.end(), '.', *point);
  return !std::isfinite(std::strtod(token.c_str(), nullptr));
}

// RFC 8259 allows two things nlohmann refuses: an escaped surrogate without its other half, and a
// number beyond a double's range. Before nlohmann reads a text, each lone surrogate escape becomes
// \uFFFD and each such number a 0 (with its sign) padded with spaces, both the same length so that
// error positions hold; the tree builder then gives those numbers back as infinite doubles, in document order.
struct Relaxed {
  std::string text;  // the rewritten text; empty when nothing needed rewriting
  std::vector<std::pair<std::size_t, double>> infinities;  // (number's ordinal, its value)
};

Relaxed relax(std::string_view text) {
  Relaxed out;
  auto edit = [&](std::size_t at, std::string_view with) {
    if (out.text.empty()) out.text.assign(text);
    out.text.replace(at, with.size(), with);
  };
  std::size_t numbers = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      // Malformed strings are nlohmann's to refuse; this only has to find where one ends.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] != '\\') continue;
        unsigned code;
        if (i + 1 < text.size() && text[i + 1] == 'u' && readHex4(text, i + 2, code) &&
            code >= 0xD800 && code <= 0xDFFF) {
          unsigned low;
          if (code <= 0xDBFF && text.substr(i + 6, 2) == "\\u" && readHex4(text, i + 8, low) &&
              low >= 0xDC00 && low <= 0xDFFF) {
            i += 11;
          } else {
            edit(i, "\\uFFFD");
            i += 5;
          }
        } else {
          ++i;
        }
      }
      ++i;
      continue;
    }
    if (c == '-' || isDigit(c)) {
      std::size_t wholeDigits = 0;
      bool exponent = false;
      std::size_t end = numberEnd(text, i, wholeDigits, exponent);
      if (end == std::string_view::npos) return out;  // nlohmann refuses the text here
      if (overflowsDouble(text.substr(i, end - i), wholeDigits, exponent)) {
        out.infinities.emplace_back(numbers, c == '-' ? -std::numeric_limits<double>::infinity()
                                                      : std::numeric_limits<double>::infinity());
        // The sign stays: a leading 0 would join a number just before it ("1-1e400").
        std::string zero = c == '-' ? "-0" : "0";
        edit(i, zero + std::string(end - i - zero.size(), ' '));
      }
      ++numbers;
      i = end;
      continue;
    }
    ++i;
  }
  return out;
}

// Builds a Value tree from nlohmann's SAX events, keeping members in document order.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string error;
  std::vector<std::pair<std::size_t, double>> infinities;  // from relax()

  bool null() override { return add(Value{}); }
  bool boolean(bool v) override {
    Value value;
    value.kind = Value::Kind::Boolean;
    value.boolean = v;
    return add(std::move(value));
  }
  bool number_integer(number_integer_t v) override {
    if (isInfinity()) return true;
    Value value;
    value.kind = Value::Kind::Integer;
    value.integer = v;
    return add(std::move(value));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (isInfinity()) return true;
    Value value;
    value.kind = Value::Kind::Unsigned;
    value.unsignedInteger = v;
    return add(std::move(value));
  }
  bool number_float(number_float_t v, const string_t&) override {
    if (isInfinity()) return true;
    Value value;
    value.kind = Value::Kind::Float;
    value.floating = v;
    return add(std::move(value));
  }
  bool string(string_t& v) override {
    Value value;
    value.kind = Value::Kind::String;
    value.string = std::move(v);
    return add(std::move(value));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Value value;
    value.kind = Value::Kind::Object;
    return open(std::move(value));
  }
  bool key(string_t& v) override {
    stack_.back()->members.emplace_back(std::move(v), Value{});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    Value value;
    value.kind = Value::Kind::Array;
    return open(std::move(value));
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    error = "json: invalid value at byte " + std::to_string(position) + ": " + e.what();
    return false;
  }

 private:
  // Counts a number; when relax() rewrote this one, adds its infinity in its place.
  bool isInfinity() {
    std::size_t ordinal = numbers_++;
    if (next_ == infinities.size() || infinities[next_].first != ordinal) return false;
    Value value;
    value.kind = Value::Kind::Float;
    value.floating = infinities[next_++].second;
    add(std::move(value));
    return true;
  }

  Value* slot() {
    if (stack_.empty()) return &root;
    Value* parent = stack_.back();
    if (parent->kind == Value::Kind::Array) {
      parent->items.emplace_back();
      return &parent->items.back();
    }
    return &parent->members.back().second;
  }
  bool add(Value value) {
    if (!counted()) return false;
    *slot() = std::move(value);
    return true;
  }
  bool open(Value value) {
    if (!counted()) return false;
    if (stack_.size() >= kMaxDepth) {
      error = "json: value nested too deeply";
      return false;
    }
    Value* target = slot();
    *target = std::move(value);
    stack_.push_back(target);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  bool counted() {
    if (++values_ <= kMaxValues) return true;
    error = "json: more than " + std::to_string(kMaxValues) + " values";
    return false;
  }

  std::vector<Value*> stack_;
  std::size_t values_ = 0;
  std::size_t numbers_ = 0;
  std::size_t next_ = 0;
};

// Counts values and follows the nesting without keeping any value but one top-level string
// member.
class Scanner : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Scanner(std::string_view member) : member_(member) {}
  Scan result;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& v) override {
    if (wanted_) result.member = std::move(v);
    return value();
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& v) override {
    wanted_ = depth_ == 1 && !member_.empty() && v == member_;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value() {
    ++result.values;
    wanted_ = false;
    return true;
  }
  bool open() {
    value();
    return ++depth_ <= kMaxDepth;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::string_view member_;
  std::size_t depth_ = 0;
  bool wanted_ = false;
};

std::unexpected<Error> tooLong() {
  return fail("json: text longer than " + std::to_string(kMaxBytes) + " bytes");
}

Result<Value> parse(std::string_view text, bool whole) {
  if (text.size() > kMaxBytes) return tooLong();
  Relaxed relaxed = relax(text);
  std::string_view read = relaxed.text.empty() ? text : std::string_view(relaxed.text);
  TreeBuilder builder;
  builder.infinities = std::move(relaxed.infinities);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(read.begin(), read.end(), &builder,
                                   nlohmann::json::input_format_t::json, whole);
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  if (!ok) return fail(builder.error.empty() ? "json: invalid value" : builder.error);
  // nlohmann takes a NUL byte where a token would start for the end of the text. No NUL can be
  // part of a value it accepted, so one here lies after the value, like any other text there.
  if (std::size_t nul = text.find('\0'); whole && nul != std::string_view::npos) {
    return fail("json: invalid value at byte " + std::to_string(nul + 1) +
                ": a NUL byte after the value");
  }
  return std::move(builder.root);
}

const char* kindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Boolean: return "boolean";
    case Value::Kind::Integer:
    case Value::Kind::Unsigned:
    case Value::Kind::Float: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

std::unexpected<Error> wrongType(std::string_view key, const Value& value, const char* wanted) {
  return fail("json: cannot decode " + std::string(kindName(value.kind)) + " into field \"" +
              std::string(key) + "\" of type " + wanted);
}

// Applies the program's escaping on top of nlohmann's output. <, > and & can only occur inside
// strings there, so a plain scan is safe.
std::string escapeOutput(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<Value> parseFirst(std::string_view text) { return parse(text, false); }

Result<Value> parseWhole(std::string_view text) { return parse(text, true); }

Scan scan(std::string_view text, std::string_view member) {
  Scanner scanner(member);
  if (text.size() > kMaxBytes || text.find('\0') != std::string_view::npos) return scanner.result;
  Relaxed relaxed = relax(text);
  std::string_view read = relaxed.text.empty() ? text : std::string_view(relaxed.text);
  try {
    scanner.result.wellFormed =
        nlohmann::json::sax_parse(read.begin(), read.end(), &scanner, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    scanner.result.wellFormed = false;
  }
  if (!scanner.result.wellFormed) scanner.result.member.reset();
  return scanner.result;
}

ObjectReader& ObjectReader::field(std::string_view key, std::string& target) {
  std::string name(key);
  return field(key, [&target, name](const Value& value) -> Status {
    if (value.kind != Value::Kind::String) return wrongType(name, value, "string");
    target = value.string;
    return {};
  });
}

ObjectReader& ObjectReader::field(std::string_view key, bool& target) {
  std::string name(key);
  return field(key, [&target, name](const Value& value) -> Status {
    if (value.kind != Value::Kind::Boolean) return wrongType(name, value, "boolean");
    target = value.boolean;
    return {};
  });
}

ObjectReader& ObjectReader::field(std::string_view key, std::int64_t& target) {
  std::string name(key);
  return field(key, [&target, name](const Value& value) -> Status {
    if (value.kind == Value::Kind::Integer) {
      target = value.integer;
    } else if (value.kind == Value::Kind::Unsigned &&
               value.unsignedInteger <= static_cast<std::uint64_t>(INT64_MAX)) {
      target = static_cast<std::int64_t>(value.unsignedInteger);
    } else {
      return wrongType(name, value, "integer");
    }
    return {};
  });
}

ObjectReader& ObjectReader::field(std::string_view key,
                                  std::function<Status(const Value&)> decode) {
  fields_.emplace_back(std::string(key), std::move(decode));
  return *this;
}

Status ObjectReader::read(const Value& value) const {
  if (value.kind == Value::Kind::Null) return {};
  if (value.kind != Value::Kind::Object) {
    return fail("json: cannot decode " + std::string(kindName(value.kind)) + " into an object");
  }
  for (const auto& [name, member] : value.members) {
    if (member.kind == Value::Kind::Null) continue;
    for (const auto& [key, decode] : fields_) {
      if (equalFoldASCII(name, key)) {
        if (auto status = decode(member); !status) return status;
        break;
      }
    }
  }
  return {};
}

std::string encodeCompact(const nlohmann::ordered_json& value) {
  return escapeOutput(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void appendString(std::string& out, std::string_view text) {
  // Plain printable ASCII is written as it is; anything else takes the general path, so the two
  // can never disagree.
  bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
  if (!plain) {
    out += encodeCompact(std::string(text));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

std::string encodeIndented(const nlohmann::ordered_json& value) {
  return escapeOutput(value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace zarmo::json
