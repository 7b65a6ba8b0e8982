// What the server's listener, its sessions and its lanes share. Internal to the server's files.
#pragma once

#include <utility>  // before Asio: Boost 1.74 needs it under C++23

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>

#include <boost/asio.hpp>

#include "app/eviction_policy.h"
#include "app/server.h"

namespace zarmo::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

class Session;

constexpr std::size_t kLaneCount = 3;

// A lane's threads, and whether a request that finds them all busy is refused at once: only
// local-file work, which ends in moments, may queue.
struct LaneShape {
  int workers;
  bool refusesWhenFull;
};

constexpr LaneShape laneShape(HTTPServer::Lane lane) {
  switch (lane) {
    case HTTPServer::Lane::files: return {HTTPServer::kFilesWorkers, false};
    case HTTPServer::Lane::programs: return {HTTPServer::kProgramsWorkers, true};
    case HTTPServer::Lane::provider: return {HTTPServer::kProviderWorkers, true};
  }
  return {1, true};
}

// A socket error's text: system errors through the OS layer (Boost words them in the ANSI code
// page on Windows).
std::string errorText(const error_code& ec);

// The io_context goes last: destroying it destroys the pending operations and with them the
// sessions they hold.
struct Core {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  HTTPServer::Triage triage;
  HTTPServer::TokenCheck tokenCheck;
  HeaderList commonHeaders;
  bool closed = false;                 // I/O thread only
  std::set<Session*> sessions;         // I/O thread only
  // Newcomers taken while every session was in use that had sent nothing, or found no session
  // their bytes could take, held as bare sockets (listener.h): no session, no pending read, so
  // that ending one costs a close alone. In the order they were taken. I/O thread only.
  struct Doorstep {
    tcp::socket socket;
    std::chrono::steady_clock::time_point accepted;
    bool looked = false;  // had its first look, after waiting a moment, and was left there
    Shown shown = Shown::nothing;  // what it had sent at its last look
  };
  std::deque<Doorstep> doorstep;
  std::optional<std::string> failure;  // I/O thread only
  // The lanes, made by serve(), one per HTTPServer::Lane. Each running count is kept on the I/O
  // thread: it grows when a request is handed over and shrinks when its response is back.
  std::array<std::optional<asio::thread_pool>, kLaneCount> lanes;
  std::array<int, kLaneCount> running{};  // I/O thread only

  // Closes the listener and every connection and cancels running handlers' contexts. I/O thread,
  // or any thread once the I/O thread has stopped.
  void closeAll();

  // Drops the work that has not started and joins the lanes' threads once their current handler
  // has returned (closeAll() has cancelled those handlers' contexts).
  void stopLanes();
};

}  // namespace zarmo::server
