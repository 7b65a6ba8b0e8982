#include "app/listener.h"

#include <chrono>
#include <memory>
#include <variant>
#include <vector>

#include "app/eviction_policy.h"
#include "app/session.h"

namespace zarmo::server {
namespace {

using Clock = std::chrono::steady_clock;

// Connections taken from the backlog in one turn of the I/O thread, at most.
constexpr std::size_t kAcceptsPerTurn = 2 * kMaxConnections;
// How soon accepting tries again after running out of descriptors or room.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// How long a newcomer stays on the doorstep before it gets its session anyway, when no newcomer
// has needed its place: long enough that under a flood of silent connections the ones held there
// are ended from the doorstep, short enough that a client whose request follows its connection a
// moment later is hardly delayed.
constexpr auto kDoorstepWait = std::chrono::milliseconds(200);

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

std::size_t openConnections(const Core& core) {
  return core.sessions.size() + core.doorstep.size();
}

void startSession(Core& core, tcp::socket socket, Clock::time_point accepted) {
  std::make_shared<Session>(core, std::move(socket), accepted)->start();
}

// Ends the connection the eviction policy chooses, a session or one on the doorstep; false when
// none may be taken. An idle connection whose request has already arrived counts as reading it
// (one on the doorstep gets its session); that costs a system call, so it is asked only of the one
// about to be taken.
bool evictOne(Core& core) {
  const auto now = Clock::now();
  std::vector<std::variant<Session*, Core::Doorstep*>> connections;
  std::vector<ConnectionStanding> standings;
  connections.reserve(openConnections(core));
  standings.reserve(openConnections(core));
  for (Session* session : core.sessions) {
    connections.emplace_back(session);
    standings.push_back(session->standing());
  }
  for (Core::Doorstep& waiting : core.doorstep) {
    connections.emplace_back(&waiting);
    standings.push_back({.phase = ConnectionStanding::Phase::idle,
                         .phaseSince = waiting.accepted,
                         .accepted = waiting.accepted,
                         .requestStart = waiting.accepted});
  }
  bool evicted = false;
  while (!evicted) {
    auto chosen = chooseEviction(standings, now);
    if (!chosen) break;
    ConnectionStanding& standing = standings[*chosen];
    if (auto* waiting = std::get_if<Core::Doorstep*>(&connections[*chosen])) {
      if (hasBytes((*waiting)->socket)) {
        startSession(core, std::move((*waiting)->socket), (*waiting)->accepted);
        standing.phase = ConnectionStanding::Phase::reading;
        standing.requestStart = now;
        continue;
      }
      (*waiting)->socket.close();  // taken out of the doorstep below
      evicted = true;
      break;
    }
    Session* session = std::get<Session*>(connections[*chosen]);
    if (standing.phase == ConnectionStanding::Phase::idle && session->bytesWaiting()) {
      standing.phase = ConnectionStanding::Phase::reading;
      standing.requestStart = now;
      continue;
    }
    // It leaves the count now; its pending operation fails and finishes it on its own.
    session->abort();
    core.sessions.erase(session);
    evicted = true;
  }
  std::erase_if(core.doorstep, [](const Core::Doorstep& d) { return !d.socket.is_open(); });
  return evicted;
}

}  // namespace

// Each wake-up takes every connection already waiting, not one: an accept completion queues
// behind every other connection's, so taking one per turn leaves a client that arrives after a
// burst waiting in the backlog for as many turns as the burst had connections (seconds under
// Wine). At the cap with no connection that may make room, accepting pauses: the newcomer waits
// rather than being turned away.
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

// Starts the connection's session if there is room, or once room is made; at the cap, a newcomer
// that has sent nothing yet waits on the doorstep instead. False when no room can be made.
bool Listener::admit(tcp::socket& socket) {
  const auto accepted = Clock::now();
  if (openConnections(core_) >= kMaxConnections) {
    if (!evictOne(core_)) return false;
    if (!hasBytes(socket)) {
      core_.doorstep.push_back({std::move(socket), accepted});
      watchDoorstep();
      return true;
    }
  }
  startSession(core_, std::move(socket), accepted);
  return true;
}

// Gives each connection that has waited kDoorstepWait on the doorstep its session.
void Listener::watchDoorstep() {
  if (doorstepWatched_ || core_.doorstep.empty()) return;
  doorstepWatched_ = true;
  doorstepTimer_.expires_at(core_.doorstep.front().accepted + kDoorstepWait);
  doorstepTimer_.async_wait([this](error_code ec) {
    doorstepWatched_ = false;
    if (ec || core_.closed) return;
    const auto now = Clock::now();
    while (!core_.doorstep.empty() && core_.doorstep.front().accepted + kDoorstepWait <= now) {
      Core::Doorstep waiting = std::move(core_.doorstep.front());
      core_.doorstep.pop_front();
      startSession(core_, std::move(waiting.socket), waiting.accepted);
    }
    watchDoorstep();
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
