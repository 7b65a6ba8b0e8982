#include "support/cap_attack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace zarmo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLine = "GET /favicon.ico HTTP/1.1\r\n";

}  // namespace

int silentAttackSize() {
  rlimit own{};
  if (::getrlimit(RLIMIT_NOFILE, &own) != 0) return 0;
  own.rlim_cur = own.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &own) != 0 || own.rlim_max <= 200) return 0;
  return static_cast<int>(std::min<rlim_t>(3000, own.rlim_max - 200));
}

CapAttack::CapAttack(const Program& program, int count, bool keptAlive)
    : port_(program.port()),
      request_("GET /favicon.ico HTTP/1.1\r\nHost: " + program.host() + "\r\n\r\n"),
      keptAlive_(keptAlive),
      fds_(static_cast<std::size_t>(count), -1),
      thread_([this] { run(); }) {}

CapAttack::~CapAttack() {
  stop_ = true;
  thread_.join();
  for (int fd : fds_) ::close(fd);
}

int CapAttack::open() const {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

void CapAttack::run() {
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
      sent[i] = false;
    }
    if (!keptAlive_ || Clock::now() < nextSend) continue;
    nextSend += 500ms;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      std::string bytes = sent[i] ? request_.substr(kLine.size()) : request_;
      bytes += kLine;
      sent[i] = ::send(fds_[i], bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0 || sent[i];
    }
  }
}

}  // namespace zarmo::test
