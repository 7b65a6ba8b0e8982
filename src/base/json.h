// The program's one set of JSON rules.
//
// Reading: values are decoded in document order; member names match keys without regard to ASCII
// letter case; members that match no key are ignored; a member given twice takes its later value;
// null leaves a field unchanged; a value of the wrong type is an error. Everything RFC 8259 allows
// is read: an escaped surrogate without its other half reads as U+FFFD, and a number beyond a
// double's range as an infinite Float (which no integer field takes). A NUL byte is never the end
// of the text: after the value it is text like any other.
// Writing: records keep their declared field order (nlohmann::ordered_json), and <, >, &, U+2028
// and U+2029 are escaped; bytes that are not valid UTF-8 become U+FFFD.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zarmo::json {

// Limits on every JSON text the program reads into a tree. A tree costs far more than its text
// (1 MiB of "[0,0,...]" is half a million values of over a hundred bytes each), so the count of
// values is bounded as well as the nesting and the text's length.
inline constexpr std::size_t kMaxDepth = 512;
inline constexpr std::size_t kMaxValues = 50'000;
inline constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

// A decoded JSON value that keeps object members in document order, duplicates included.
struct Value {
  enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsignedInteger = 0;
  double floating = 0;
  std::string string;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  // Defined in json.cpp, where Value is complete: clang cannot build the members vector's default
  // constructor inside the class against libstdc++'s constexpr vector.
  Value();
};

// Decodes the first JSON value of the text; whatever follows it is not looked at.
Result<Value> parseFirst(std::string_view text);

// Decodes a text that must hold exactly one JSON value (white space around it is allowed).
Result<Value> parseWhole(std::string_view text);

// What scan() learned of a text without building its tree (its memory is bounded by the nesting).
struct Scan {
  bool wellFormed = false;  // exactly one JSON value, within kMaxDepth and kMaxBytes
  std::size_t values = 0;   // how many values it holds, containers and members included
  // The last string given to the top-level object's member of that exact name, when asked for.
  std::optional<std::string> member;
};

// Reads a text that must hold exactly one JSON value, as parseWhole would, keeping only the
// count of values and, when `member` is given, that member's string.
Scan scan(std::string_view text, std::string_view member = {});

// Decodes one JSON object into the fields of a record, by the reading rules above.
class ObjectReader {
 public:
  ObjectReader& field(std::string_view key, std::string& target);
  ObjectReader& field(std::string_view key, bool& target);
  ObjectReader& field(std::string_view key, std::int64_t& target);
  // A field of any other shape: the callback decodes the (non-null) value.
  ObjectReader& field(std::string_view key, std::function<Status(const Value&)> decode);

  // A null value decodes to nothing; any other value that is not an object is an error.
  Status read(const Value& value) const;

 private:
  std::vector<std::pair<std::string, std::function<Status(const Value&)>>> fields_;
};

// Compact form, no trailing line feed.
std::string encodeCompact(const nlohmann::ordered_json& value);
// Appends the text as one JSON string, exactly as the compact form writes it; for building a large
// reply in one pass without a tree.
void appendString(std::string& out, std::string_view text);

// Two-space indented form with one space after each colon, no trailing line feed.
std::string encodeIndented(const nlohmann::ordered_json& value);

}  // namespace zarmo::json
