/*
 * Opens many loopback connections to the program under test and keeps them occupied, so that tests
 * can watch how it copes. CapAttack works from a background thread: run opens the connections,
 * replaces those the server closes and, except for the silent kind, sends a little more every half
 * second until the destructor stops it. HeldConnections works in the caller's thread, sends its
 * bytes once, reopens nothing and counts what the server has closed. Both build on connectTo,
 * whose sockets do not block.
 */
#include "support/cap_attack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

namespace zarmo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLine = "GET /favicon.ico HTTP/1.1\r\n";

// connect returns before the connection is up, and its result is not looked at; a failure shows
// later in poll or recv.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

// Sends once the connection is up (a non-blocking connect may still be under way); false when
// nothing was sent.
bool sendWhenConnected(int fd, std::string_view bytes) {
  pollfd entry{fd, POLLOUT, 0};
  if (::poll(&entry, 1, 1000) != 1) return false;
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that would
  // end the test.
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
}

}  // namespace

int silentAttackSize() {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0) return 0;
  // Each connection takes a descriptor, so the soft limit is raised to the hard one.
  own.rlim_cur = own.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_max <= 200) return 0;
  // 200 descriptors stay free for the rest of the test: a hard limit of 1024 gives 824, one of
  // 4096 gives 3000.
  return static_cast<int>(std::min<rlim_t>(3000, own.rlim_max - 200));
}

std::string partialHead(const Program& program) {
  // Leaves out the blank line, so the header never ends.
  return "GET / HTTP/1.1\r\nHost: " + program.host() + "\r\n";
}

std::string trickledBodyHead(const Program& program) {
  return "POST /api/install HTTP/1.1\r\nHost: " + program.host() +
         "\r\nContent-Type: application/json\r\nContent-Length: 100000000\r\n\r\n";
}

std::string_view CapAttack::name(Kind kind) {
  switch (kind) {
    case Kind::silent: return "silent";
    case Kind::keptAlive: return "kept-alive";
    case Kind::partialHead: return "partial-head";
    case Kind::trickledBody: return "trickled-body";
  }
  return "";
}

// run uses the other members at once, so thread_ must be declared, and thereby initialised, after
// them.
CapAttack::CapAttack(const Program& program, int count, Kind kind)
    : port_(program.port()),
      host_(program.host()),
      kind_(kind),
      fds_(static_cast<std::size_t>(count), -1),
      thread_([this] { run(); }) {}

CapAttack::~CapAttack() {
  stop_ = true;
  // The thread must be finished before the descriptors are closed, since run still polls and
  // replaces them.
  thread_.join();
  for (int fd : fds_) ::close(fd);
}

int CapAttack::open() const { return connectTo(port_); }

void CapAttack::run() {
  const std::string favicon = "GET /favicon.ico HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
  const std::string head = "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n";
  const std::string postHead = "POST /api/install HTTP/1.1\r\nHost: " + host_ +
                               "\r\nContent-Type: application/json\r\n"
                               "Content-Length: 100000000\r\n\r\n";
  const std::string trickle(100, ' ');
  // What a connection sends first, and then every half second.
  auto first = [&](bool sent) -> std::string {
    switch (kind_) {
      case Kind::silent: return "";
      // The first message is a full request plus the next one's request line. Each later message
      // completes that one and begins another, so a request is always left open.
      case Kind::keptAlive: return (sent ? favicon.substr(kLine.size()) : favicon) + std::string(kLine);
      case Kind::partialHead: return sent ? "X-Pad: 0\r\n" : head;
      case Kind::trickledBody: return sent ? trickle : postHead + trickle;
    }
    return "";
  };
  for (int& fd : fds_) fd = open();
  std::vector<bool> sent(fds_.size(), false);
  auto nextSend = Clock::now();
  while (!stop_) {
    std::vector<pollfd> entries;
    for (int fd : fds_) entries.push_back({fd, POLLIN, 0});
    ::poll(entries.data(), entries.size(), 50);
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      if (entries[i].revents == 0) continue;
      char scratch[4096];
      if (::recv(fds_[i], scratch, sizeof scratch, MSG_DONTWAIT) > 0) continue;
      ::close(fds_[i]);  // closed by the server: come back at once
      fds_[i] = open();
      // A new connection has to begin with the opening message again.
      sent[i] = false;
    }
    if (kind_ == Kind::silent || Clock::now() < nextSend) continue;
    nextSend += 500ms;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      std::string bytes = first(sent[i]);
      // Once true it stays true; a connection that was not ready gets its opening message in the
      // next round.
      sent[i] = ::send(fds_[i], bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0 || sent[i];
    }
  }
}

HeldConnections::HeldConnections(const Program& program, int count, std::string_view bytes) {
  for (int i = 0; i < count; ++i) {
    fds_.push_back(connectTo(program.port()));
    sendWhenConnected(fds_.back(), bytes);
  }
}

HeldConnections::~HeldConnections() {
  for (int fd : fds_) ::close(fd);
}

int HeldConnections::closedByServer() const {
  int closed = 0;
  for (int fd : fds_) {
    char byte;
    // Peeking leaves the data in place, so counting can be repeated. 0 means closed and EAGAIN
    // still open; a connection with an unread reply counts as open.
    const auto got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
  }
  return closed;
}

}  // namespace zarmo::test
