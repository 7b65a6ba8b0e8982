#include "app/listener.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "app/eviction_policy.h"
#include "app/session.h"
#include "os/os.h"

namespace zarmo::server {
namespace {

using Clock = std::chrono::steady_clock;

// Connections taken from the backlog in one turn of the I/O thread, at most.
constexpr std::size_t kAcceptsPerTurn = 2 * kMaxConnections;
// How soon accepting tries again after running out of descriptors or room.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// How long a connection waits on the doorstep before its first look (a system call each):
// a client whose request follows its connection a moment later, as a browser's often does when
// the listener is quick, is delayed by about this much.
constexpr auto kDoorstepWait = std::chrono::milliseconds(25);
// The doorstep is looked at no more often than this.
constexpr auto kDoorstepLookPeriod = std::chrono::milliseconds(10);
// Those looked at and left there are looked at again this often (a system call each): a client
// that connects well ahead of its request, as a browser's preconnect does, is served within about
// this long once it speaks, even while every session stays in use. A full doorstep is looked at
// less often, about a thousand sockets a second at most: each look is I/O-thread time that a flood
// takes from accepting (a quarter second's period slowed the page's reply under Wine by half), and
// a flood that fills it moves it on quickly anyway, each socket looked at when it leaves.
constexpr auto kDoorstepRelook = std::chrono::milliseconds(250);
constexpr auto kDoorstepRelookPerSocket = std::chrono::milliseconds(1);

// Errors after which accepting can go on (the same ones a busy system reports now and then).
bool temporaryAcceptError(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::try_again ||
         ec == asio::error::interrupted;
}

bool hasBytes(const tcp::socket& socket) {
  error_code ec;
  return socket.available(ec) > 0 && !ec;
}

void startSession(Core& core, tcp::socket socket, Clock::time_point accepted) {
  std::make_shared<Session>(core, std::move(socket), accepted)->start();
}

// Ends the session the eviction policy chooses; false when none may be taken. An idle session
// whose next request has already arrived counts as reading it; that costs a system call, so it is
// asked only of the one about to be taken.
bool evictSession(Core& core) {
  const auto now = Clock::now();
  std::vector<Session*> sessions(core.sessions.begin(), core.sessions.end());
  std::vector<ConnectionStanding> standings;
  standings.reserve(sessions.size());
  for (Session* session : sessions) standings.push_back(session->standing());
  for (;;) {
    auto chosen = chooseEviction(standings, now);
    if (!chosen) return false;
    ConnectionStanding& standing = standings[*chosen];
    Session* session = sessions[*chosen];
    if (standing.phase == ConnectionStanding::Phase::idle && session->bytesWaiting()) {
      standing.phase = ConnectionStanding::Phase::reading;
      standing.requestStart = now;
      continue;
    }
    // It leaves the count now; its pending operation fails and finishes it on its own.
    session->abort();
    core.sessions.erase(session);
    return true;
  }
}

// A session for one on the doorstep: at once while sessions are free; otherwise when its request
// has come and a session may be ended for it.
bool enter(Core& core, Core::Doorstep& waiting) {
  if (core.sessions.size() >= kMaxConnections &&
      !(hasBytes(waiting.socket) && evictSession(core))) {
    return false;
  }
  startSession(core, std::move(waiting.socket), waiting.accepted);
  return true;
}

}  // namespace

Listener::Listener(Core& core)
    : core_(core),
      doorstepRoom_(std::min(kMaxDoorstep, os::openFileLimit().value_or(kMaxDoorstep * 2) / 2)),
      doorstepTimer_(core.io) {}

// Each wake-up takes every connection already waiting, not one: an accept completion queues
// behind every other connection's, so taking one per turn leaves a client that arrives after a
// burst waiting in the backlog for as many turns as the burst had connections (seconds under
// Wine). With no room to be made, accepting pauses: the newcomer waits rather than being turned
// away.
void Listener::accept() {
  core_.acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (core_.closed) return;
    for (std::size_t taken = 0; !ec; ++taken) {
      if (!admit(socket)) return awaitRoom(std::move(socket));
      if (taken == kAcceptsPerTurn) break;
      socket = tcp::socket(core_.io);
      core_.acceptor.accept(socket, ec);  // the acceptor does not block
      if (ec == asio::error::would_block) ec = {};
      if (!ec && !socket.is_open()) break;
    }
    if (!ec) return accept();
    if (temporaryAcceptError(ec)) return later([this] { accept(); });
    error_code ignored;
    core_.failure = "accept tcp 127.0.0.1:" +
                    std::to_string(core_.acceptor.local_endpoint(ignored).port()) + ": " +
                    errorText(ec);
    core_.io.stop();
  });
}

// Starts the connection's session if there is room or room can be made; a newcomer that finds
// every session in use and has sent nothing goes on the doorstep. False when no room can be made.
bool Listener::admit(tcp::socket& socket) {
  const auto accepted = Clock::now();
  if (core_.sessions.size() >= kMaxConnections) {
    if (!hasBytes(socket)) return hold(socket, accepted);
    if (!evictSession(core_)) return false;
  }
  startSession(core_, std::move(socket), accepted);
  return true;
}

bool Listener::hold(tcp::socket& socket, Clock::time_point accepted) {
  if (core_.doorstep.size() >= doorstepRoom_ && !makeRoomOnDoorstep()) return false;
  core_.doorstep.push_back({.socket = std::move(socket), .accepted = accepted});
  watchDoorstep();
  return true;
}

// The one longest on the doorstep leaves it: into a session if its request has come and one may
// be ended for it, else ended. One whose request has come but finds no session that may be ended
// stays, and the next leaves instead.
bool Listener::makeRoomOnDoorstep() {
  for (auto it = core_.doorstep.begin(); it != core_.doorstep.end(); ++it) {
    if (hasBytes(it->socket)) {
      if (!evictSession(core_)) continue;
      startSession(core_, std::move(it->socket), it->accepted);
    }
    core_.doorstep.erase(it);  // closes it, unless its session took it
    return true;
  }
  return false;
}

// Looks at the doorstep when its oldest reaches its deadline or the next one not yet looked at has
// waited kDoorstepWait, and every kDoorstepWait while some that were looked at remain (for a
// session that has become free, and for their next look).
void Listener::watchDoorstep() {
  if (doorstepWatched_ || core_.doorstep.empty()) return;
  const auto now = Clock::now();
  auto due = core_.doorstep.front().accepted + kFirstHeaderTime;
  if (core_.doorstep.front().looked) due = std::min(due, now + kDoorstepWait);
  auto unlooked = std::find_if(core_.doorstep.begin(), core_.doorstep.end(),
                               [](const Core::Doorstep& d) { return !d.looked; });
  if (unlooked != core_.doorstep.end()) due = std::min(due, unlooked->accepted + kDoorstepWait);
  doorstepWatched_ = true;
  doorstepTimer_.expires_at(std::max(due, now + kDoorstepLookPeriod));
  doorstepTimer_.async_wait([this](error_code ec) {
    doorstepWatched_ = false;
    if (ec || core_.closed) return;
    lookAtDoorstep();
    watchDoorstep();
  });
}

// Ends those whose first request's time is up, and gives those that have waited kDoorstepWait
// their session where enter() allows. One already looked at is looked at again when its place is
// needed, when a session is free, every kDoorstepRelook or so, or at its deadline.
void Listener::lookAtDoorstep() {
  const auto now = Clock::now();
  const bool relook = now >= nextRelook_;
  if (relook) {
    nextRelook_ = now + std::max<Clock::duration>(
                            kDoorstepRelook, core_.doorstep.size() * kDoorstepRelookPerSocket);
  }
  std::erase_if(core_.doorstep, [&](Core::Doorstep& waiting) {
    if (waiting.accepted + kFirstHeaderTime <= now) return true;
    if (waiting.accepted + kDoorstepWait > now) return false;
    if (waiting.looked && !relook && core_.sessions.size() >= kMaxConnections) return false;
    waiting.looked = true;
    return enter(core_, waiting);
  });
}

void Listener::awaitRoom(tcp::socket socket) {
  auto waiting = std::make_shared<tcp::socket>(std::move(socket));
  later([this, waiting] {
    if (!admit(*waiting)) return awaitRoom(std::move(*waiting));
    accept();
  });
}

template <class Step>
void Listener::later(Step step) {
  auto timer = std::make_shared<asio::steady_timer>(core_.io, kAcceptRetry);
  timer->async_wait([this, timer, step = std::move(step)](error_code) {
    if (!core_.closed) step();
  });
}

}  // namespace zarmo::server
