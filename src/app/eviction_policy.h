// Which session makes room when a connection needs one and every session is in use (the
// connection cap). Pure: it sees each connection's standing, never a socket, so its order is
// tested on its own.
//
// A connection that has never presented the capability token has the lowest standing: it goes
// before any that has, so that no number of connections from a program without the token keeps
// the page out. Within a standing: idle first (between requests, or not yet sent a byte), then
// reading a request, then writing a reply (a client that never reads keeps it there); the one
// longest in its phase first. Never taken: a connection whose handler is at work, and one reading
// a request within its grace, so that a burst of newcomers cuts off no request that came before
// it. A connection without the token has one grace from its acceptance, never renewed by further
// requests; one with the token has a grace from the start of each request.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

namespace zarmo {

inline constexpr auto kReadingGrace = std::chrono::seconds(1);

struct ConnectionStanding {
  using Clock = std::chrono::steady_clock;
  enum class Phase {
    idle,     // between requests, or closing
    reading,  // reading a request (also: idle with its next request's bytes already received)
    working,  // a handler works on its request
    writing,  // its reply is on its way
  };
  Phase phase = Phase::idle;
  Clock::time_point phaseSince{};  // when it entered its phase
  Clock::time_point accepted{};    // when the listener took it
  Clock::time_point requestStart{};  // when its current request began to be read
  bool trusted = false;            // has presented the token
};

// The index of the connection to end, or nullopt when none may be taken.
std::optional<std::size_t> chooseEviction(std::span<const ConnectionStanding> connections,
                                          ConnectionStanding::Clock::time_point now);

}  // namespace zarmo
