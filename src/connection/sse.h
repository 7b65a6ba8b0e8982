// A reader of server-sent events (the text/event-stream format): bytes go in as they arrive, in
// pieces of any size, and complete events come out. Lines end in CRLF, LF or CR; "event" and
// "data" are kept, "id", "retry", other fields and comments are read and dropped. An event is
// complete at the blank line after it; one left open when the stream ends is dropped, as a
// browser drops it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarmo {

struct SSEEvent {
  std::string name;  // the "event" field; "message" when the event names none
  std::string data;  // the "data" lines joined by line feeds
};

class SSEReader {
 public:
  // No line and no event may grow past maxEventBytes: a stream that never ends a line cannot
  // take unbounded memory.
  explicit SSEReader(std::size_t maxEventBytes) : limit_(maxEventBytes) {}

  // Reads the bytes and appends every event they complete to `events`. Fails once a line or an
  // event passes the bound; the reader is then spent.
  Status feed(std::string_view bytes, std::vector<SSEEvent>& events);

  // Whether the stream so far is plausibly an event stream: false once its first line is
  // neither blank, a comment nor one of the four fields (an HTML page, a JSON document).
  bool looksLikeEvents() const { return looksLikeEvents_; }

 private:
  Status line(std::string_view text, std::vector<SSEEvent>& events);

  std::size_t limit_;
  std::string line_;          // the line read so far
  bool afterCR_ = false;      // the last byte was a CR, so an LF now ends nothing new
  bool started_ = false;      // the byte order mark has been looked at
  bool sawFirstLine_ = false;
  bool looksLikeEvents_ = true;
  bool failed_ = false;
  std::string name_;
  std::string data_;
  bool hasData_ = false;
};

}  // namespace zarmo
