#include "base/json.h"

#include <algorithm>

#include "base/text.h"

namespace zarmo::json {

Value::Value() = default;

namespace {

// Builds a Value tree from nlohmann's SAX events, keeping members in document order.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string error;

  bool null() override { return add(Value{}); }
  bool boolean(bool v) override {
    Value value;
    value.kind = Value::Kind::Boolean;
    value.boolean = v;
    return add(std::move(value));
  }
  bool number_integer(number_integer_t v) override {
    Value value;
    value.kind = Value::Kind::Integer;
    value.integer = v;
    return add(std::move(value));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value value;
    value.kind = Value::Kind::Unsigned;
    value.unsignedInteger = v;
    return add(std::move(value));
  }
  bool number_float(number_float_t v, const string_t&) override {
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
    *slot() = std::move(value);
    return true;
  }
  bool open(Value value) {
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

  std::vector<Value*> stack_;
};

Result<Value> parse(std::string_view text, bool whole) {
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json, whole);
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  if (!ok) return fail(builder.error.empty() ? "json: invalid value" : builder.error);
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
