// Who makes room when a newcomer needs a session and every session is in use (the connection cap).
// Pure: it sees each connection's standing and what the newcomer has shown, never a socket, so its
// order is tested on its own.
//
// Room goes by what a connection has proven, never by when it was admitted, so that a flood cannot
// refresh itself by reconnecting. Proof, least first: nothing sent; some bytes of a request head;
// a complete head; a complete head with the capability token (a connection that has shown the
// token once is trusted from then on). A newcomer takes the place of one that has proven less:
// - idle, without the token (between requests, or nothing sent since accepted): any newcomer with
//   bytes;
// - reading a head, without the token: a newcomer with a complete head once the head is
//   kHeadTime old (counted from the request's start, for the first request from the acceptance),
//   so a head sent in two pieces is spared; a newcomer with the token whatever its age;
// - reading a body, without the token: a newcomer with a complete head (no route takes a body
//   from a caller without the token);
// - writing a reply to a client without the token: any newcomer with bytes;
// - closing, without the token (its last reply sent, it drains a moment before it ends): a
//   newcomer with the token alone, as it ends on its own and taking it sooner would only hasten a
//   flood's reconnecting;
// - trusted: a newcomer with the token alone, idle or writing, or reading past kReadingGrace.
// Never taken: one whose handler is at work, and one whose request (head, or the rest of its body)
// has all arrived unread, so that no request that has fully arrived is closed unanswered. Among
// those it may take: without the token before with it, then closing, idle, head, body, writing,
// and the longest in its phase first.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "app/http.h"

namespace zarmo {

inline constexpr auto kHeadTime = std::chrono::milliseconds(250);
inline constexpr auto kReadingGrace = std::chrono::seconds(1);

// What a connection has sent of its request, least first.
enum class Shown {
  nothing,
  bytes,  // part of a head
  head,   // a complete head (or one the server will refuse as it stands), without the token
  token,  // a complete head with the capability token
};

struct ConnectionStanding {
  using Clock = std::chrono::steady_clock;
  enum class Phase {
    closing,  // its last reply sent, it drains what the client still sends for a moment
    idle,     // between requests, or before the first
    head,     // reading a request's head
    body,     // reading a request's body
    working,  // a handler works on its request
    writing,  // its reply is on its way
  };
  Phase phase = Phase::idle;
  Clock::time_point phaseSince{};    // when it entered its phase
  Clock::time_point requestStart{};  // when its current request began (the first: its acceptance)
  bool trusted = false;              // has presented the token
  bool arrived = false;              // the rest of its request waits, unread
};

// The index of the connection to end for a newcomer that has shown `newcomer`, or nullopt when
// none may be taken.
std::optional<std::size_t> chooseEviction(std::span<const ConnectionStanding> connections,
                                          ConnectionStanding::Clock::time_point now,
                                          Shown newcomer);

// Whether the bytes hold a whole request: a complete head, and all of its body where it has one
// of a stated length (a chunked body never counts as whole here).
bool requestInHand(std::string_view bytes);

// What the bytes a connection has sent so far show. `carriesToken` tells whether a head's fields
// prove the page.
Shown shownBy(std::string_view bytes, const std::function<bool(const HeaderList&)>& carriesToken);

}  // namespace zarmo
