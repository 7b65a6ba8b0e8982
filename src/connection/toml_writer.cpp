#include "connection/toml_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace zarmo {
namespace {

constexpr std::string_view kRenderFailed = "无法生成配置";

// The reader refuses values nested deeper than this (TOML_MAX_NESTED_VALUES), counting every
// array and inline table around a value and the value itself. A value's depth in the tree is never
// less than its nesting in the text written here, so this bound also keeps the writer's own
// recursion shallow.
constexpr int kMaxTOMLDepth = TOML_MAX_NESTED_VALUES;

// The reader looks at no more than this many characters of a number (sign included) to tell a float
// from an integer, so a float written longer would not read back.
constexpr std::size_t kMaxFloatChars = 127;

bool isBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Control characters other than tab (DEL included) cannot stand in a literal string.
bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

bool needsBasicString(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    return c == '\'' || isControl(static_cast<unsigned char>(c));
  });
}

void appendBasicString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (auto b = static_cast<unsigned char>(c); isControl(b)) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0x0F]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void appendString(std::string& out, std::string_view text) {
  if (needsBasicString(text)) {
    appendBasicString(out, text);
  } else {
    out.push_back('\'');
    out += text;
    out.push_back('\'');
  }
}

void appendKey(std::string& out, std::string_view key) {
  if (!key.empty() && std::ranges::all_of(key, isBareKeyChar)) {
    out += key;
  } else {
    appendString(out, key);
  }
}

// The shortest digits that read back to the same value, in plain decimal unless that would be
// longer than the reader accepts (very large or very small magnitudes): there the exponent form is
// the only one that reads back.
void appendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits come from the exponent form ("-6.02e+23"); the plain form is laid out
  // from them, since the plain form of the library prints every digit of a large whole number.
  char buffer[64];
  const char* end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  int exponent = 0;
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0), end, exponent);

  std::string text;
  if (mantissa.starts_with('-')) {
    text.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  int point = exponent + 1;  // digits before the decimal point
  int count = static_cast<int>(digits.size());
  if (point <= 0) {
    text += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    text += digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
  } else {
    text += digits.substr(0, static_cast<std::size_t>(point)) + "." +
            digits.substr(static_cast<std::size_t>(point));
  }
  out += text.size() <= kMaxFloatChars ? std::string_view(text) : scientific;
}

void appendNumber(std::string& out, unsigned value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*u", digits, value);
  out += buffer;
}

void appendDate(std::string& out, const toml::date& date) {
  appendNumber(out, date.year, 4);
  out.push_back('-');
  appendNumber(out, date.month, 2);
  out.push_back('-');
  appendNumber(out, date.day, 2);
}

// The reader keeps a fraction of a second only as nanoseconds, not the number of digits it was
// written with, so the fraction is written in its shortest form (none when zero).
void appendTime(std::string& out, const toml::time& time) {
  appendNumber(out, time.hour, 2);
  out.push_back(':');
  appendNumber(out, time.minute, 2);
  out.push_back(':');
  appendNumber(out, time.second, 2);
  if (time.nanosecond != 0) {
    std::string fraction;
    appendNumber(fraction, time.nanosecond, 9);
    while (fraction.ends_with('0')) fraction.pop_back();
    out.push_back('.');
    out += fraction;
  }
}

void appendDateTime(std::string& out, const toml::date_time& value) {
  appendDate(out, value.date);
  out.push_back('T');
  appendTime(out, value.time);
  if (!value.offset) return;
  int minutes = value.offset->minutes;
  if (minutes == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(minutes < 0 ? '-' : '+');
  minutes = std::abs(minutes);
  appendNumber(out, static_cast<unsigned>(minutes / 60), 2);
  out.push_back(':');
  appendNumber(out, static_cast<unsigned>(minutes % 60), 2);
}

// A value is written under a header of its own when it is a table or a non-empty array of tables.
bool isSubTable(const toml::node& node) {
  if (node.is_table()) return true;
  const toml::array* array = node.as_array();
  return array != nullptr && !array->empty() && array->is_array_of_tables();
}

using Entry = std::pair<std::string_view, const toml::node*>;

// The table's entries in ascending byte order of their keys.
std::vector<Entry> sortedEntries(const toml::table& table) {
  std::vector<Entry> entries;
  entries.reserve(table.size());
  for (const auto& [key, node] : table) entries.emplace_back(key.str(), &node);
  std::ranges::sort(entries, {}, &Entry::first);
  return entries;
}

class Writer {
 public:
  Status document(const toml::table& root) {
    std::string path;
    return tableBody(root, path, 0);
  }
  std::string take() { return std::move(out_); }

 private:
  static Status check(std::string_view text, int depth) {
    if (depth > kMaxTOMLDepth || !isValidUTF8(text)) return fail(std::string(kRenderFailed));
    return {};
  }

  // The key-value lines of a table, then its sub-tables, each under a header with its full path.
  // `path` is the table's own path; it grows by each sub-table's key and is put back after it.
  Status tableBody(const toml::table& table, std::string& path, int depth) {
    const std::vector<Entry> entries = sortedEntries(table);
    bool hasLines = false;
    for (const auto& [key, node] : entries) {
      if (auto ok = check(key, depth + 1); !ok) return ok;
      if (isSubTable(*node)) continue;
      appendKey(out_, key);
      out_ += " = ";
      if (auto ok = value(*node, depth + 1); !ok) return ok;
      out_.push_back('\n');
      hasLines = true;
    }
    bool first = true;
    const std::size_t pathLength = path.size();
    for (const auto& [key, node] : entries) {
      if (!isSubTable(*node)) continue;
      if (!first || hasLines) out_.push_back('\n');
      first = false;
      if (pathLength != 0) path.push_back('.');
      appendKey(path, key);
      Status status = subTable(*node, path, depth);
      path.resize(pathLength);
      if (!status) return status;
    }
    return {};
  }

  // A table under its [header], or each table of an array under its [[header]].
  Status subTable(const toml::node& node, std::string& path, int depth) {
    if (const toml::table* child = node.as_table()) {
      out_.push_back('[');
      out_ += path;
      out_ += "]\n";
      return tableBody(*child, path, depth + 1);
    }
    bool first = true;
    for (const toml::node& element : *node.as_array()) {
      if (!first) out_.push_back('\n');
      first = false;
      out_ += "[[";
      out_ += path;
      out_ += "]]\n";
      if (auto ok = tableBody(*element.as_table(), path, depth + 2); !ok) return ok;
    }
    return {};
  }

  Status value(const toml::node& node, int depth) {
    if (depth > kMaxTOMLDepth) return fail(std::string(kRenderFailed));
    switch (node.type()) {
      case toml::node_type::string: {
        const std::string& text = node.as_string()->get();
        if (auto ok = check(text, depth); !ok) return ok;
        appendString(out_, text);
        return {};
      }
      case toml::node_type::integer:
        out_ += std::to_string(node.as_integer()->get());
        return {};
      case toml::node_type::floating_point:
        appendFloat(out_, node.as_floating_point()->get());
        return {};
      case toml::node_type::boolean:
        out_ += node.as_boolean()->get() ? "true" : "false";
        return {};
      case toml::node_type::date:
        appendDate(out_, node.as_date()->get());
        return {};
      case toml::node_type::time:
        appendTime(out_, node.as_time()->get());
        return {};
      case toml::node_type::date_time:
        appendDateTime(out_, node.as_date_time()->get());
        return {};
      case toml::node_type::array: {
        out_.push_back('[');
        bool first = true;
        for (const toml::node& element : *node.as_array()) {
          if (!first) out_ += ", ";
          first = false;
          if (auto ok = value(element, depth + 1); !ok) return ok;
        }
        out_.push_back(']');
        return {};
      }
      case toml::node_type::table: {
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, child] : sortedEntries(*node.as_table())) {
          if (auto ok = check(key, depth + 1); !ok) return ok;
          if (!first) out_ += ", ";
          first = false;
          appendKey(out_, key);
          out_ += " = ";
          if (auto ok = value(*child, depth + 1); !ok) return ok;
        }
        out_.push_back('}');
        return {};
      }
      case toml::node_type::none:
        break;
    }
    return fail(std::string(kRenderFailed));
  }

  std::string out_;
};

}  // namespace

Result<std::string> renderTOML(const toml::table& document) {
  Writer writer;
  if (auto ok = writer.document(document); !ok) return fail(ok.error());
  return writer.take();
}

}  // namespace zarmo
