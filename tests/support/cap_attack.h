// A local program without the token attacking the server's connection cap, on a thread of its own
// until it goes: `count` connections, each reopened as soon as the server closes it.
//   silent:     never send a byte;
//   keptAlive:  send a tokenless GET /favicon.ico every half second with the next request line
//               already sent;
//   partialHead: send `GET / HTTP/1.1` and one header line at once, then one more header line
//               every half second, never ending the head;
//   trickledBody: send a tokenless POST's head with Content-Length 100,000,000, then 100 bytes
//               of its body every half second.
// HeldConnections opens connections that send a part of a request once and then hold still, and
// counts those the server has closed.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/program_harness.h"

namespace zarmo::test {

// Raises this process's descriptor limit to its hard one and returns how many silent attackers it
// can hold beside the test's own descriptors: 3,000, or fewer where the limit is lower; 0 when the
// limit cannot be read or raised.
int silentAttackSize();

class CapAttack {
 public:
  enum class Kind { silent, keptAlive, partialHead, trickledBody };
  CapAttack(const Program& program, int count, Kind kind);
  ~CapAttack();
  CapAttack(const CapAttack&) = delete;
  CapAttack& operator=(const CapAttack&) = delete;

  static std::string_view name(Kind kind);

 private:
  int open() const;
  void run();

  const int port_;
  const std::string host_;
  const Kind kind_;
  std::vector<int> fds_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// Where a head without the token begins: a request line and its Host field.
std::string partialHead(const Program& program);
// A complete tokenless head of a POST whose body of 100,000,000 bytes has not come.
std::string trickledBodyHead(const Program& program);

class HeldConnections {
 public:
  // Opens `count` connections, each sending `bytes` once.
  HeldConnections(const Program& program, int count, std::string_view bytes);
  ~HeldConnections();
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;

  // How many the server has closed (or reset) by now.
  int closedByServer() const;

 private:
  std::vector<int> fds_;
};

}  // namespace zarmo::test
