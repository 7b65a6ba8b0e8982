#include "app/listener.h"

#include <chrono>
#include <memory>
#include <vector>

#include "app/eviction_policy.h"
#include "app/session.h"

namespace zarmo::server {
namespace {

// Connections taken from the backlog in one turn of the I/O thread, at most.
constexpr std::size_t kAcceptsPerTurn = 2 * kMaxConnections;
// How soon accepting tries again after running out of descriptors or room.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

// Errors after which accepting can go on (the same ones a busy system reports now and then).
bool temporaryAcceptError(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::try_again ||
         ec == asio::error::interrupted;
}

// Ends the session the eviction policy chooses; false when none may be taken. An idle session
// whose next request has already arrived counts as reading it; that costs a system call, so it is
// asked only of the one about to be taken.
bool evictOne(Core& core) {
  const auto now = std::chrono::steady_clock::now();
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

// Starts the connection's session if there is room or room can be made; false otherwise.
bool Listener::admit(tcp::socket& socket) {
  if (core_.sessions.size() >= kMaxConnections && !evictOne(core_)) return false;
  std::make_shared<Session>(core_, std::move(socket))->start();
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
