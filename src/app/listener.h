// The accept loop: takes connections from the backlog, starts a Session for each, and holds the
// connection cap, making room by the eviction policy when a newcomer finds it reached. At the cap,
// a newcomer that has not sent a byte waits on the doorstep (server_core.h) without a session
// until its request begins, its place is needed, or a moment has passed.
#pragma once

#include "app/server_core.h"

namespace zarmo::server {

// Open connections at most. Kept low because under Wine a few hundred sends waiting on clients
// that never read delay every deadline by many seconds; a hundred delay them far less.
constexpr std::size_t kMaxConnections = 128;

class Listener {
 public:
  explicit Listener(Core& core) : core_(core), doorstepTimer_(core.io) {}

  // Starts accepting on the core's acceptor; a failure that ends accepting stops the I/O and is
  // left in core.failure. I/O thread.
  void start() { accept(); }

 private:
  void accept();
  bool admit(tcp::socket& socket);
  void awaitRoom(tcp::socket socket);
  void watchDoorstep();
  template <class Step>
  void later(Step step);

  Core& core_;
  asio::steady_timer doorstepTimer_;
  bool doorstepWatched_ = false;
};

}  // namespace zarmo::server
