#include "app/listener.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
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

Shown shownBy(Core& core, tcp::socket& socket) {
  return zarmo::shownBy(peekWaiting(socket), core.tokenCheck);
}

// Answers a complete request that finds no place with 503 before it is closed. Its bytes are taken
// first, so that the close sends no reset that could discard the reply. A fresh connection's send
// buffer holds the short reply at once, so neither call waits.
void refuseAsBusy(Core& core, tcp::socket& socket) {
  auto reply = closingReply(core, boost::beast::http::status::service_unavailable,
                            "503 Service Unavailable\n");
  reply.set(boost::beast::http::field::retry_after, "1");
  error_code ec;
  std::array<char, 16384> sink;
  socket.receive(asio::buffer(sink, std::min(sink.size(), socket.available(ec))), 0, ec);
  if (!ec) boost::beast::http::write(socket, reply, ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

void startSession(Core& core, tcp::socket socket, Clock::time_point accepted) {
  std::make_shared<Session>(core, std::move(socket), accepted)->start();
}

// Ends the session the eviction policy chooses for a newcomer that has shown `newcomer`; false
// when none may be taken. What has arrived unread for a session counts (its request may be in
// hand); that costs a system call or two, so it is asked only of the one about to be taken, once.
bool evictSession(Core& core, Shown newcomer) {
  const auto now = Clock::now();
  std::vector<Session*> sessions(core.sessions.begin(), core.sessions.end());
  std::vector<ConnectionStanding> standings;
  std::vector<bool> lookedCloser(sessions.size(), false);
  standings.reserve(sessions.size());
  for (Session* session : sessions) standings.push_back(session->standing());
  for (;;) {
    auto chosen = chooseEviction(standings, now, newcomer);
    if (!chosen) return false;
    Session* session = sessions[*chosen];
    if (!lookedCloser[*chosen]) {
      lookedCloser[*chosen] = true;
      standings[*chosen] = session->closerLook(now);
      continue;
    }
    // It leaves the count now; its pending operation fails and finishes it on its own.
    session->abort();
    core.sessions.erase(session);
    return true;
  }
}

// A session for one on the doorstep: at once while sessions are free; otherwise when what it had
// sent at its last look (`shown`) may take a session's place. A complete head seen there has its
// head's time from now: it is in hand, and its time on the doorstep was the server's doing.
bool enter(Core& core, Core::Doorstep& waiting) {
  if (core.sessions.size() >= kMaxConnections) {
    if (waiting.shown == Shown::nothing || !evictSession(core, waiting.shown)) return false;
  }
  startSession(core, std::move(waiting.socket),
               waiting.shown >= Shown::head ? Clock::now() : waiting.accepted);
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
// Wine). Accepting pauses only for a newcomer with the token that finds no session to take and a
// full doorstep: without the token no program holds a session against it, so only the page's own
// requests can make it wait.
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

// Starts the connection's session if there is room or room can be made for what it has shown;
// else it waits on the doorstep. False when it must wait in the backlog (see accept()).
bool Listener::admit(tcp::socket& socket) {
  const auto accepted = Clock::now();
  Shown shown = Shown::nothing;
  if (core_.sessions.size() >= kMaxConnections) {
    shown = shownBy(core_, socket);
    if (shown == Shown::nothing || !evictSession(core_, shown)) {
      return hold(socket, accepted, shown);
    }
  }
  startSession(core_, std::move(socket), accepted);
  return true;
}

// A full doorstep makes room; when it cannot, a newcomer without a complete head is ended at once
// (it has proven the least of all), one with a complete head without the token is told the server
// is busy, and only one with the token waits in the backlog for a place (no flood can hold every
// session, so that wait is short).
bool Listener::hold(tcp::socket& socket, Clock::time_point accepted, Shown shown) {
  if (core_.doorstep.size() >= doorstepRoom_ && !makeRoomOnDoorstep()) {
    if (shown == Shown::token) return false;
    if (shown == Shown::head) refuseAsBusy(core_, socket);
    error_code ignored;
    socket.close(ignored);
    return true;
  }
  core_.doorstep.push_back({.socket = std::move(socket), .accepted = accepted, .shown = shown});
  watchDoorstep();
  return true;
}

// The one longest on the doorstep without a complete head is ended; failing that, the one longest
// there goes into a session if one may be ended for it. A complete head is never ended here: its
// request may have fully arrived.
bool Listener::makeRoomOnDoorstep() {
  for (auto it = core_.doorstep.begin(); it != core_.doorstep.end(); ++it) {
    if (it->shown >= Shown::head) continue;
    it->shown = shownBy(core_, it->socket);  // it may have sent its head since its last look
    if (it->shown >= Shown::head) continue;
    core_.doorstep.erase(it);
    return true;
  }
  std::optional<Shown> roomless;  // as in lookAtDoorstep()
  for (auto it = core_.doorstep.begin(); it != core_.doorstep.end(); ++it) {
    if (roomless && it->shown <= *roomless) continue;
    if (!enter(core_, *it)) {
      roomless = it->shown;
      continue;
    }
    core_.doorstep.erase(it);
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

// Gives those that have waited kDoorstepWait their session where enter() allows. One already
// looked at is looked at again when its place is needed, when a session is free, every
// kDoorstepRelook or so, and at its first request's deadline, when it is ended (endOnDoorstep);
// one that carries the token at every look until it has its place, which never takes long, as no
// program without the token holds a session against it.
void Listener::lookAtDoorstep() {
  const auto now = Clock::now();
  const bool relook = now >= nextRelook_;
  if (relook) {
    nextRelook_ = now + std::max<Clock::duration>(
                            kDoorstepRelook, core_.doorstep.size() * kDoorstepRelookPerSocket);
  }
  // Once no session may be taken for what one has shown, none may for less within this look:
  // sessions only fill up meanwhile.
  std::optional<Shown> roomless;
  std::erase_if(core_.doorstep, [&](Core::Doorstep& waiting) {
    if (waiting.accepted + kDoorstepWait > now) return false;
    const bool token = waiting.shown == Shown::token;
    if (!token && waiting.accepted + kFirstHeaderTime <= now) return endOnDoorstep(waiting);
    const bool full = core_.sessions.size() >= kMaxConnections;
    if (waiting.looked && full && !relook && !token) return false;
    waiting.looked = true;
    if (!full) return enter(core_, waiting);
    // A complete head has shown all it will: only one that has not is looked at again.
    if (waiting.shown < Shown::head) waiting.shown = shownBy(core_, waiting.socket);
    if (roomless && waiting.shown <= *roomless) return false;
    if (enter(core_, waiting)) return true;
    roomless = waiting.shown;
    return false;
  });
}

// One whose first request's time is up leaves the doorstep: ended, or told the server is busy if
// its whole request has come; one that shows the token only now stays for its place. True when it
// leaves.
bool Listener::endOnDoorstep(Core::Doorstep& waiting) {
  const std::string bytes = peekWaiting(waiting.socket);
  waiting.shown = zarmo::shownBy(bytes, core_.tokenCheck);
  if (waiting.shown == Shown::token) return false;
  if (requestInHand(bytes)) refuseAsBusy(core_, waiting.socket);
  return true;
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
