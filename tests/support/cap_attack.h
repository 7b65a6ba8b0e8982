// A local program without the token attacking the server's connection cap, on a thread of its own
// until it goes: `count` connections, each reopened as soon as the server closes it. Kept-alive
// ones send a tokenless GET /favicon.ico every half second with the next request line already
// sent; silent ones never send a byte.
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
  CapAttack(const Program& program, int count, bool keptAlive);
  ~CapAttack();
  CapAttack(const CapAttack&) = delete;
  CapAttack& operator=(const CapAttack&) = delete;

 private:
  int open() const;
  void run();

  const int port_;
  const std::string request_;
  const bool keptAlive_;
  std::vector<int> fds_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace zarmo::test
