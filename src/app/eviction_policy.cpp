#include "app/eviction_policy.h"

#include <tuple>

namespace zarmo {
namespace {

using Phase = ConnectionStanding::Phase;

bool mayTake(const ConnectionStanding& c, ConnectionStanding::Clock::time_point now,
             Shown newcomer) {
  if (c.phase == Phase::working || c.arrived || newcomer == Shown::nothing) return false;
  const bool reading = c.phase == Phase::head || c.phase == Phase::body;
  if (c.trusted) {
    return newcomer == Shown::token && (!reading || now - c.requestStart >= kReadingGrace);
  }
  if (newcomer == Shown::token) return true;
  switch (c.phase) {
    case Phase::idle:
    case Phase::writing: return true;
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
  auto rank = [](const ConnectionStanding& c) {
    return std::tuple(c.trusted, static_cast<int>(c.phase), c.phaseSince);
  };
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (!mayTake(connections[i], now, newcomer)) continue;
    if (!chosen || rank(connections[i]) < rank(connections[*chosen])) chosen = i;
  }
  return chosen;
}

// A head ends at its first empty line. Only the fields are read here, never the request line, so
// bytes whose start is already on their way to the session still show their head.
Shown shownBy(std::string_view bytes,
              const std::function<bool(const HeaderList&)>& carriesToken) {
  if (bytes.empty()) return Shown::nothing;
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return Shown::bytes;
  if (!carriesToken) return Shown::head;
  HeaderList fields;
  std::string_view rest = bytes.substr(0, end + 2);
  rest.remove_prefix(rest.find("\r\n") + 2);  // the request line
  while (!rest.empty()) {
    const auto lineEnd = rest.find("\r\n");
    std::string_view line = rest.substr(0, lineEnd);
    rest.remove_prefix(lineEnd + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return carriesToken(fields) ? Shown::token : Shown::head;
}

}  // namespace zarmo
