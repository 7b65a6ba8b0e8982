/*
 * Turns arriving bytes into lines and lines into events. feed settles the byte order mark, then
 * cuts lines, keeping an unfinished one in line_ between calls; line gathers fields into name_ and
 * data_ and emits an event at a blank line. Both enforce limit_, and a failure sets failed_, which
 * makes later calls fail at once.
 */
#include "connection/sse.h"

namespace zarmo {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Whether a first line (or the start of one, when it is not complete yet) can begin an event
// stream: a comment, or one of the four fields, alone or followed by its colon.
bool plausibleFirstLine(std::string_view text, bool complete) {
  if (text.starts_with(':')) return true;
  for (std::string_view field : {"event", "data", "id", "retry"}) {
    if (text.size() <= field.size()) {
      // An unfinished line passes while a field could still grow from it: "da" may become "data:",
      // "<h" may not.
      if (complete ? text == field : field.starts_with(text)) return true;
    } else if (text.starts_with(field) && text[field.size()] == ':') {
      return true;
    }
  }
  return false;
}

}  // namespace

Status SSEReader::feed(std::string_view bytes, std::vector<SSEEvent>& events) {
  if (failed_) return fail("event stream over its bound");
  if (!started_) {
    // The mark may arrive split over pieces; wait until three bytes are there to look.
    line_.append(bytes);
    if (line_.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(line_)) return {};
    started_ = true;
    // Moved out because the nested call writes to line_ while rest still views these bytes.
    std::string first = std::move(line_);
    line_.clear();
    std::string_view rest = first;
    if (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
    return feed(rest, events);
  }
  while (!bytes.empty()) {
    // The LF of a CRLF may open the next piece; read as a line of its own, it would be blank and
    // end the event early.
    if (afterCR_ && bytes.front() == '\n') bytes.remove_prefix(1);
    afterCR_ = false;
    std::size_t end = bytes.find_first_of("\r\n");
    std::string_view piece = bytes.substr(0, end);
    if (line_.size() + piece.size() > limit_) {
      failed_ = true;
      return fail("event stream over its bound");
    }
    if (end == std::string_view::npos) {
      line_.append(piece);
      if (!sawFirstLine_ && !line_.empty()) looksLikeEvents_ = plausibleFirstLine(line_, false);
      return {};
    }
    afterCR_ = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
    Status done;
    if (line_.empty()) {
      done = line(piece, events);
    } else {
      line_.append(piece);
      std::string whole = std::move(line_);
      line_.clear();
      done = line(whole, events);
    }
    if (!done) {
      failed_ = true;
      return done;
    }
  }
  return {};
}

Status SSEReader::line(std::string_view text, std::vector<SSEEvent>& events) {
  if (!sawFirstLine_ && !text.empty()) {
    sawFirstLine_ = true;
    looksLikeEvents_ = plausibleFirstLine(text, true);
  }
  if (text.empty()) {
    // hasData_ is tested rather than data_, so an empty "data" line still yields an event. Without
    // data nothing is emitted, and the name is dropped too.
    if (hasData_) events.push_back({name_.empty() ? "message" : std::move(name_), std::move(data_)});
    name_.clear();
    data_.clear();
    hasData_ = false;
    return {};
  }
  if (text.front() == ':') return {};
  std::size_t colon = text.find(':');
  std::string_view field = text.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field == "event") {
    name_.assign(value);
  } else if (field == "data") {
    // The 1 allows for the joining line feed. With a limit of 10, two values of 4 bytes fit (4 + 4
    // + 1 = 9); a third gives 9 + 4 + 1 = 14 and fails.
    if (data_.size() + value.size() + 1 > limit_) return fail("event stream over its bound");
    if (hasData_) data_ += '\n';
    data_.append(value);
    hasData_ = true;
  }
  return {};
}

}  // namespace zarmo
