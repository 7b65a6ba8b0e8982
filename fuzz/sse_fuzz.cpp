// The event stream reader on any bytes: read in one piece or in pieces of any size it yields the
// same events and fails at the same bound, and its events equal those of a plain whole-text
// reading (split into lines, then fields).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "connection/sse.h"

namespace {

constexpr std::size_t kLimit = 256;

struct Reading {
  bool within = true;
  std::vector<zarmo::SSEEvent> events;
};

Reading readInPieces(std::string_view text, std::size_t piece) {
  zarmo::SSEReader reader(kLimit);
  Reading reading;
  for (std::size_t at = 0; at < text.size() && reading.within; at += piece) {
    reading.within = reader.feed(text.substr(at, piece), reading.events).has_value();
  }
  return reading;
}

// The whole text at once, line by line, without bounds.
std::vector<zarmo::SSEEvent> readPlainly(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<zarmo::SSEEvent> events;
  std::string name, data;
  bool hasData = false;
  while (true) {
    std::size_t end = text.find_first_of("\r\n");
    if (end == std::string_view::npos) break;  // a last line without its end is never complete
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + (text.substr(end, 2) == "\r\n" ? 2 : 1));
    if (line.empty()) {
      if (hasData) events.push_back({name.empty() ? "message" : name, data});
      name.clear();
      data.clear();
      hasData = false;
      continue;
    }
    if (line.front() == ':') continue;
    std::size_t colon = line.find(':');
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "event") name = value;
    if (field == "data") {
      if (hasData) data += '\n';
      data += value;
      hasData = true;
    }
  }
  return events;
}

bool same(const std::vector<zarmo::SSEEvent>& a, const std::vector<zarmo::SSEEvent>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].data != b[i].data) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] % 17 + 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  Reading whole = readInPieces(text, text.size() + 1);
  Reading pieces = readInPieces(text, piece);
  if (whole.within != pieces.within) std::abort();
  if (!whole.within) return 0;
  if (!same(whole.events, pieces.events)) std::abort();
  for (const auto& event : whole.events) {
    if (event.data.size() > kLimit) std::abort();
  }
  if (!same(whole.events, readPlainly(text))) std::abort();
  return 0;
}
