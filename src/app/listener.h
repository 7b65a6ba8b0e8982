// The accept loop: takes connections from the backlog, starts a Session for each, and holds the
// connection cap, making room by the eviction policy (what each connection has proven) when a
// newcomer finds it reached.
//
// A newcomer that finds no place it may take waits on the doorstep instead of holding up the
// accepting: a bare socket, without a session or a pending read. A program without the token that
// floods the server keeps the page's connection in the backlog behind its own, and under Wine
// every socket call is a round trip to the Wine server: ending a connection from the doorstep
// costs a close alone, and holding several hundred there keeps that many fewer in the backlog.
// One on the doorstep gets its session once what it has sent may take a place (seen when it has
// waited a moment, every quarter second after that or less often when hundreds wait there, or
// when its place is needed), or, if sessions are free, after that moment anyway; it is ended when
// its place is needed and it has not completed its head, or at its first request's deadline
// (answered 503 if its whole request has come by then).
#pragma once

#include "app/eviction_policy.h"
#include "app/server_core.h"

namespace zarmo::server {

// Sessions open at most. Kept low because under Wine a few hundred sends waiting on clients that
// never read delay every deadline by many seconds; a hundred delay them far less.
constexpr std::size_t kMaxConnections = 128;
// Connections on the doorstep at most, where the process may open as many descriptors as it likes
// (Windows); elsewhere at most half of its limit, so that the program's own files and programs
// never run short (512 with the 1,024 of the most frugal desktops).
constexpr std::size_t kMaxDoorstep = 2048;

class Listener {
 public:
  explicit Listener(Core& core);

  // Starts accepting on the core's acceptor; a failure that ends accepting stops the I/O and is
  // left in core.failure. I/O thread.
  void start() { accept(); }

 private:
  void accept();
  bool admit(tcp::socket& socket);
  bool hold(tcp::socket& socket, std::chrono::steady_clock::time_point accepted, Shown shown);
  bool makeRoomOnDoorstep();
  void watchDoorstep();
  void lookAtDoorstep();
  bool endOnDoorstep(Core::Doorstep& waiting);
  void awaitRoom(tcp::socket socket);
  template <class Step>
  void later(Step step);

  Core& core_;
  const std::size_t doorstepRoom_;
  asio::steady_timer doorstepTimer_;
  bool doorstepWatched_ = false;
  std::chrono::steady_clock::time_point nextRelook_{};  // of those looked at and left there
};

}  // namespace zarmo::server
