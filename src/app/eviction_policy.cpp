#include "app/eviction_policy.h"

#include <tuple>

namespace zarmo {
namespace {

using Phase = ConnectionStanding::Phase;

bool spared(const ConnectionStanding& c, ConnectionStanding::Clock::time_point now) {
  if (c.phase == Phase::working) return true;
  if (c.phase != Phase::reading) return false;
  const auto graceStart = c.trusted ? c.requestStart : c.accepted;
  return now - graceStart < kReadingGrace;
}

}  // namespace

std::optional<std::size_t> chooseEviction(std::span<const ConnectionStanding> connections,
                                          ConnectionStanding::Clock::time_point now) {
  std::optional<std::size_t> chosen;
  auto rank = [](const ConnectionStanding& c) {
    return std::tuple(c.trusted, static_cast<int>(c.phase), c.phaseSince);
  };
  for (std::size_t i = 0; i < connections.size(); ++i) {
    if (spared(connections[i], now)) continue;
    if (!chosen || rank(connections[i]) < rank(connections[*chosen])) chosen = i;
  }
  return chosen;
}

}  // namespace zarmo
