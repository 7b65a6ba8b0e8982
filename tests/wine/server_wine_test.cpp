// The Windows build's server under Wine against a burst of 300 clients that send requests and
// never read the replies: each is ended by the write deadline (45 s, with a margin for a loaded
// machine), or earlier when the connection cap makes room or turns them away, while a good client
// keeps getting quick answers. tests/wine/run.sh sets up Wine and names the build.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/cap_attack.h"
#include "support/fakes.h"
#include "support/program_harness.h"
#include "support/temp_dir.h"
#include "support/wine.h"

namespace zarmo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWriteDeadline = 45s;

// A client that sends requests and never reads: with a small receive buffer, the server's reply
// soon waits on it.
class NeverReads {
 public:
  explicit NeverReads(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NeverReads() { ::close(fd_); }
  NeverReads(const NeverReads&) = delete;
  NeverReads& operator=(const NeverReads&) = delete;

  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Whether the server has let the connection go. Its FIN may wait behind replies this client
  // never takes, but a byte sent to a socket the server has closed is answered with a reset: so
  // nudge() first, and look a moment later.
  void nudge() { send("x"); }
  bool ended() {
    pollfd entry{fd_, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The good client is answered every time, and well within the 5 s below: taking one connection
// per turn of the I/O thread, it waited 8 to 19 s behind the burst in the backlog, which also
// started the last replies so late that tens of clients outlived the margin; and a newcomer that
// cut off the good client's request under way left it unanswered.
TEST(WineServer, ClientsThatNeverReadAreEndedByTheWriteDeadline) {
  TempDir dir;
  FakePrograms fakes;
  Program program(wineProgram(fakes, dir.path() / "codex"));
  ASSERT_TRUE(program.ready(90s)) << program.stderrText();

  std::string pipelined;
  for (int i = 0; i < 100; ++i) pipelined += "GET /app.js HTTP/1.1\r\nHost: " + program.host() + "\r\n\r\n";
  auto ms = [](Clock::duration d) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };

  // The good client asks for the state every half second for the whole test, on its own thread.
  std::atomic<bool> done = false;
  constexpr long long kQuickMs = 5000;
  std::atomic<long long> slowestMs = 0;
  std::atomic<int> failed = 0;
  std::thread good([&] {
    while (!done) {
      auto start = Clock::now();
      if (program.api("GET", "/api/state").status != 200) ++failed;
      slowestMs = std::max(slowestMs.load(), ms(Clock::now() - start));
      std::this_thread::sleep_for(500ms);
    }
  });

  std::vector<std::unique_ptr<NeverReads>> clients;
  std::vector<Clock::time_point> connectedAt;
  for (int i = 0; i < 300; ++i) {
    connectedAt.push_back(Clock::now());
    clients.push_back(std::make_unique<NeverReads>(program.port()));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->send(pipelined);
  }

  // Until just before its deadline a probe byte would be read as a request; from then on each
  // client still held is looked at every moment.
  std::vector<std::optional<Clock::duration>> lifetime(clients.size());
  const auto giveUp = connectedAt.back() + kWriteDeadline + 15s;
  while (Clock::now() < giveUp &&
         std::any_of(lifetime.begin(), lifetime.end(), [](const auto& l) { return !l; })) {
    std::vector<std::size_t> due;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (!lifetime[i] && Clock::now() >= connectedAt[i] + kWriteDeadline - 3s) due.push_back(i);
    }
    for (std::size_t i : due) clients[i]->nudge();
    std::this_thread::sleep_for(300ms);
    for (std::size_t i : due) {
      if (clients[i]->ended()) lifetime[i] = Clock::now() - connectedAt[i];
    }
  }
  done = true;
  good.join();

  auto held = std::count_if(lifetime.begin(), lifetime.end(), [](const auto& l) { return !l; });
  EXPECT_EQ(held, 0) << "clients still held 15 s after the write deadline";
  auto longest = Clock::duration::zero();
  for (const auto& l : lifetime) longest = std::max(longest, l.value_or(Clock::duration::zero()));
  EXPECT_LT(longest, kWriteDeadline + 15s);
  EXPECT_EQ(failed, 0) << "state requests not answered";
  EXPECT_LT(slowestMs, kQuickMs) << "the good client waited behind the burst";
  std::printf("never-reading clients: %td held, longest lifetime %lld ms; good client: slowest "
              "state reply %lld ms, %d not answered\n",
              held, ms(longest), slowestMs.load(), failed.load());

  EXPECT_EQ(program.api("POST", "/api/quit", "{}").status, 200);
  EXPECT_EQ(program.waitExit(60s), 0);
}

// A program without the token against the connection cap, as in the native test of the busy
// server: under Wine too, where each socket call is a round trip to the Wine server, a request with
// the token is answered within moments throughout (silent attackers once held it for 23 s).
TEST(WineServer, AProgramWithoutTheTokenKeepsNoPageRequestWaiting) {
  const int many = silentAttackSize();
  ASSERT_GT(many, 0) << "this process's descriptor limit cannot be raised";

  TempDir dir;
  FakePrograms fakes;
  Program program(wineProgram(fakes, dir.path() / "codex"));
  ASSERT_TRUE(program.ready(90s)) << program.stderrText();
  using Kind = CapAttack::Kind;
  // Partial heads and trickled bodies as many as the doorstep holds: past that, under Wine, the
  // page's connection waits its turn in the backlog behind theirs (bench/README.md).
  const int held = std::min(many, 2000);
  for (auto [count, kind] : {std::pair{140, Kind::keptAlive}, std::pair{many, Kind::silent},
                             std::pair{held, Kind::partialHead},
                             std::pair{held, Kind::trickledBody}}) {
    SCOPED_TRACE(CapAttack::name(kind));
    CapAttack attack(program, count, kind);
    std::this_thread::sleep_for(2s);
    for (int i = 0; i < 4; ++i) {
      auto start = Clock::now();
      EXPECT_EQ(program.api("GET", "/api/state").status, 200) << i;
      EXPECT_LT(Clock::now() - start, 5s) << i;
      std::this_thread::sleep_for(500ms);
    }
  }
}

}  // namespace
}  // namespace zarmo::test
