#include "base/toml_nesting.h"

#include <vector>

namespace zarmo {
namespace {

class NestingScan {
 public:
  NestingScan(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

  bool run() {
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    while (at_ < text_.size()) {
      if (!step()) return false;
    }
    return true;
  }

 private:
  enum class Place { Statement, Header, Key, Value };
  struct Frame {
    bool table;         // an inline table, else an array
    std::size_t depth;  // the level of the array or table itself
  };

  bool within(std::size_t depth) const { return depth <= limit_; }

  char peek(std::size_t ahead = 0) const {
    return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0';
  }

  void skipComment() {
    while (at_ < text_.size() && text_[at_] != '\n') ++at_;
  }

  // A single-line string: ends at its quote or, malformed, at the line's end.
  void skipLineString(char quote) {
    ++at_;
    while (at_ < text_.size() && text_[at_] != quote && text_[at_] != '\n') {
      if (quote == '"' && text_[at_] == '\\') ++at_;
      ++at_;
    }
    if (at_ < text_.size() && text_[at_] == quote) ++at_;
  }

  // A string in value position: """…""" and '''…''' span lines and end at the first run of three
  // or more quotes (up to two of which belong to the text, as toml++ reads them).
  void skipValueString(char quote) {
    if (peek(1) != quote || peek(2) != quote) return skipLineString(quote);
    at_ += 3;
    while (at_ < text_.size()) {
      char c = text_[at_];
      if (quote == '"' && c == '\\') {
        at_ += 2;
        continue;
      }
      if (c == quote && peek(1) == quote && peek(2) == quote) {
        while (at_ < text_.size() && text_[at_] == quote) ++at_;
        return;
      }
      ++at_;
    }
  }

  void startKey(std::size_t base) {
    place_ = Place::Key;
    keyBase_ = base;
    keyParts_ = 1;
  }

  bool startHeader() {
    place_ = Place::Header;
    header_ = 1;
    ++at_;
    if (peek() == '[') ++at_;
    return within(header_);
  }

  bool step() {
    char c = text_[at_];
    if (c == '#') {
      skipComment();
      return true;
    }
    switch (place_) {
      case Place::Statement:
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
        if (c == '[') return startHeader();
        startKey(header_);
        return true;  // the same character again, now as the key's first
      case Place::Header:
        if (c == '"' || c == '\'') return skipLineString(c), true;
        if (c == '.') {
          ++at_;
          return within(++header_);
        }
        if (c == ']' || c == '\n') {
          place_ = Place::Statement;
          if (c == ']' && peek(1) == ']') ++at_;
        }
        break;
      case Place::Key:
        if (c == '"' || c == '\'') return skipLineString(c), true;
        if (c == '.') {
          ++at_;
          return within(keyBase_ + ++keyParts_);
        }
        if (c == '=') {
          place_ = Place::Value;
          value_ = keyBase_ + keyParts_;
        } else if (c == '[') {
          return startHeader();  // never part of a key: read as toml++ might, as a header
        } else if (c == '}' || c == ',') {
          return closeOrNext(c);
        } else if (c == '\n' && frames_.empty()) {
          place_ = Place::Statement;
        }
        break;
      case Place::Value:
        if (c == '"' || c == '\'') return skipValueString(c), true;
        if (c == '[') {
          frames_.push_back({false, value_});
          ++at_;
          return within(++value_);
        }
        if (c == '{') {
          frames_.push_back({true, value_});
          ++at_;
          startKey(value_);
          return within(keyBase_ + keyParts_);
        }
        if (c == ']' || c == '}' || c == ',') return closeOrNext(c);
        if (c == '\n' && frames_.empty()) place_ = Place::Statement;
        break;
    }
    ++at_;
    return true;
  }

  // A closing bracket or brace ends the innermost array or inline table; a comma starts its next
  // element or key.
  bool closeOrNext(char c) {
    ++at_;
    if (frames_.empty()) return true;
    Frame& top = frames_.back();
    if (c == ',') {
      if (top.table) {
        startKey(top.depth);
      } else {
        place_ = Place::Value;
        value_ = top.depth + 1;
      }
      return within(top.table ? keyBase_ + keyParts_ : value_);
    }
    if ((c == '}') != top.table) return true;  // mismatched: toml++ stops at it
    place_ = Place::Value;
    value_ = top.depth;
    frames_.pop_back();
    return true;
  }

  std::string_view text_;
  std::size_t limit_;
  std::size_t at_ = 0;
  Place place_ = Place::Statement;
  std::size_t header_ = 0;    // parts of the table header in force
  std::size_t keyBase_ = 0;   // level of the table the current key lives in
  std::size_t keyParts_ = 0;  // parts of the current key so far
  std::size_t value_ = 0;     // level of the value being read
  std::vector<Frame> frames_;
};

}  // namespace

bool tomlNestingWithin(std::string_view text, std::size_t limit) {
  return NestingScan(text, limit).run();
}

}  // namespace zarmo
