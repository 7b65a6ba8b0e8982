/*
 * Decides which open connection gives way to a newcomer, and grades from raw bytes how much a
 * sender has shown. mayTake weighs the newcomer's grade against a connection's trust, phase and
 * age; chooseEviction picks the lowest-ranked of those that may go. shownBy and requestInHand
 * share one field parser and look only at the bytes received so far. Nothing here keeps state: the
 * clock reading and the token test come from the caller.
 */
#include "app/eviction_policy.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <tuple>

#include "base/text.h"

namespace zarmo {
namespace {

using Phase = ConnectionStanding::Phase;

bool mayTake(const ConnectionStanding& c, ConnectionStanding::Clock::time_point now,
             Shown newcomer) {
  if (c.phase == Phase::working || c.arrived || newcomer == Shown::nothing) return false;
  const bool reading = c.phase == Phase::head || c.phase == Phase::body;
  // A trusted connection yields only to a token, and while its request is still being read only
  // once kReadingGrace has passed since requestStart.
  if (c.trusted) {
    return newcomer == Shown::token && (!reading || now - c.requestStart >= kReadingGrace);
  }
  if (newcomer == Shown::token) return true;
  switch (c.phase) {
    case Phase::closing: return false;  // it ends on its own in a moment
    case Phase::idle:
    case Phase::writing: return true;
    // A newcomer with mere bytes cannot displace a head in progress; one with a complete head can,
    // after kHeadTime.
    case Phase::head: return newcomer == Shown::head && now - c.requestStart >= kHeadTime;
    case Phase::body: return newcomer == Shown::head;
    case Phase::working: return false;
  }
  return false;
}

}  // namespace

std::optional<std::size_t> chooseEviction(std::span<const ConnectionStanding> connections,
                                          ConnectionStanding::Clock::time_point now,
                                          Shown newcomer) {
  std::optional<std::size_t> chosen;
  // Lowest goes first: untrusted before trusted, then by the phase's enum value, then the longest
  // in its phase. Reordering the Phase enumerators therefore changes who is evicted.
  auto rank = [](const ConnectionStanding& c) {
    return std::tuple(c.trusted, static_cast<int>(c.phase), c.phaseSince);
  };
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (!mayTake(connections[i], now, newcomer)) continue;
    // Strict comparison, so on a full tie the lower index stays chosen.
    if (!chosen || rank(connections[i]) < rank(connections[*chosen])) chosen = i;
  }
  return chosen;
}

namespace {

std::string_view trimmed(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// The fields of a complete head (the bytes up to its empty line), the request line left out.
HeaderList fieldsOf(std::string_view head) {
  HeaderList fields;
  head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));  // the request line
  while (!head.empty()) {
    const auto lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    head.remove_prefix(std::min(head.size(), lineEnd + 2));
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    fields.emplace_back(std::string(line.substr(0, colon)),
                        std::string(trimmed(line.substr(colon + 1))));
  }
  return fields;
}

}  // namespace

bool requestInHand(std::string_view bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::optional<std::uint64_t> length;
  // end + 2 keeps the last field's CRLF, so each find in fieldsOf succeeds.
  for (const auto& [name, value] : fieldsOf(bytes.substr(0, end + 2))) {
    if (equalFoldASCII(name, "transfer-encoding")) return false;
    if (!equalFoldASCII(name, "content-length")) continue;
    std::uint64_t parsed = 0;
    const auto [rest, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // Empty, signed, overflowing or partly numeric lengths such as "5x" all fail here.
    if (ec != std::errc() || rest != value.data() + value.size()) return false;
    // Repeated equal lengths pass; differing ones do not.
    if (length && *length != parsed) return false;
    length = parsed;
  }
  // With the empty line found at 40 and a length of 5, 49 bytes are needed; without a length, 44
  // suffice.
  return bytes.size() - (end + 4) >= length.value_or(0);
}

// A head ends at its first empty line. Only its fields are read: the token travels in a field.
Shown shownBy(std::string_view bytes,
              const std::function<bool(const HeaderList&)>& carriesToken) {
  if (bytes.empty()) return Shown::nothing;
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return Shown::bytes;
  if (!carriesToken) return Shown::head;
  const HeaderList fields = fieldsOf(bytes.substr(0, end + 2));
  return carriesToken(fields) ? Shown::token : Shown::head;
}

}  // namespace zarmo
