// The built program while outside work hangs: a provider that never answers holds up no local
// route, and a quit ends the process at once, taking a hung outside program with it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cap_attack.h"
#include "support/fakes.h"
#include "support/program_harness.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace zarmo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a connection has for its first request's head (the server's kFirstHeaderTime), a
// little less, for the client's side of it.
constexpr auto kFirstHeaderDeadline = 4500ms;

// A provider whose connections the system completes (into the listen queue) and that never reads
// nor answers them.
class SilentProvider {
 public:
  SilentProvider() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentProvider() { ::close(fd_); }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Busy {
  TempDir dir;
  FakePrograms fakes;
  std::unique_ptr<Program> program;

  explicit Busy(std::vector<std::string> launcher = {}) {
    fakes.install("xdg-open");
    // A launcher of the test's own needs the program's own process ID; the others run in a
    // process table of their own.
    ProgramOptions options{.args = {"-no-browser"}, .ownProcessTable = launcher.empty()};
    options.launcher = std::move(launcher);
    options.env = {{"CODEX_HOME", (dir.path() / "codex").string()},
                   {"HTTP_PROXY", std::nullopt},
                   {"http_proxy", std::nullopt},
                   {"ALL_PROXY", std::nullopt},
                   {"all_proxy", std::nullopt}};
    for (auto& [name, value] : fakes.environment()) options.env.emplace_back(name, value);
    program = std::make_unique<Program>(std::move(options));
    if (!program->ready()) ADD_FAILURE() << "no start-up lines: " << program->stderrText();
  }

  // An API request that must be answered well within `bound`.
  HTTPReply answeredWithin(std::chrono::milliseconds bound, std::string_view method,
                           std::string_view path, std::optional<std::string_view> body = {}) {
    auto start = Clock::now();
    HTTPReply reply = program->api(method, path, body);
    EXPECT_LT(Clock::now() - start, bound) << method << " " << path << " waited";
    return reply;
  }
};

// A state request with the token, on a connection it closes, all but the empty line that ends it.
std::string stateRequestHead(const Program& program) {
  return "GET /api/state HTTP/1.1\r\nHost: " + program.host() +
         "\r\nX-Installer-Token: " + program.token() + "\r\nConnection: close\r\n";
}

std::string connection(const std::string& baseURL, bool configure) {
  return nlohmann::json{{"providerName", "Acme"}, {"baseURL", baseURL},
                        {"model", "acme-large"},  {"key", "sk-acme-0123456789"},
                        {"configure", configure},
                        // The import: the user agreed to hand the key to the opener.
                        {"keyThroughOpener", true}}
      .dump();
}

// Ten model lists against a provider that never answers: the provider lane takes a few and
// refuses the rest at once; install, the state, restore, import and quit are each answered at
// once meanwhile, and the quit ends the process with the provider still silent.
TEST(Server, SilentProviderHoldsUpNoLocalRoute) {
  SilentProvider provider;
  Busy busy;
  Program& program = *busy.program;
  const std::string models = connection(provider.baseURL(), false);
  std::vector<std::future<HTTPReply>> lists;
  for (int i = 0; i < 10; ++i) {
    lists.push_back(std::async(std::launch::async, [&] {
      return program.api("POST", "/api/models", models);
    }));
  }
  std::this_thread::sleep_for(1s);  // every list has reached the program

  int refused = 0;
  for (auto& list : lists) {
    if (list.wait_for(0s) != std::future_status::ready) continue;
    HTTPReply reply = list.get();
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "{\"error\":\"正在等待上游服务的请求过多，请稍后再试\"}\n");
    ++refused;
  }
  EXPECT_GE(refused, 1) << "no model list was refused";
  EXPECT_LT(refused, 10) << "no model list was taken";

  const auto bound = 3s;  // generous: each of these takes milliseconds on its own
  HTTPReply install = busy.answeredWithin(bound, "POST", "/api/install",
                                          connection("https://api.acme.test/v1", true));
  EXPECT_EQ(install.status, 200) << install.body;
  for (auto end = Clock::now() + 20s; Clock::now() < end;) {
    HTTPReply state = busy.answeredWithin(bound, "GET", "/api/state");
    if (state.body.find("\"running\":false") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  HTTPReply restore = busy.answeredWithin(bound, "POST", "/api/restore", "{}");
  EXPECT_EQ(restore.status, 200) << restore.body;
  HTTPReply import = busy.answeredWithin(bound, "POST", "/api/import",
                                         connection("https://api.acme.test/v1", false));
  EXPECT_EQ(import.status, 200) << import.body;
  HTTPReply quit = busy.answeredWithin(bound, "POST", "/api/quit", "{}");
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(program.waitExit(3s), 0) << "the waiting model lists held the process";
}

// Four runs of "打开 ChatGPT" whose opener hangs: the lane for outside programs takes what it can
// and refuses the rest at once, and every local-file route (the backup list, the plan, an install
// and a restore) is answered at once meanwhile.
TEST(Server, AHungOpenerDelaysNoLocalFileRoute) {
  Busy busy;
  Program& program = *busy.program;
  busy.fakes.scenario("xdg-open", "sleep 12000\n");
  std::vector<std::future<HTTPReply>> opens;
  for (int i = 0; i < 4; ++i) {
    opens.push_back(std::async(std::launch::async, [&] {
      return program.api("POST", "/api/open/chatgpt", "{}");
    }));
  }
  for (int i = 0; i < 500 && busy.fakes.calls("xdg-open").size() < 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(busy.fakes.calls("xdg-open").size(), 3u) << "the openers did not start";
  for (auto& open : opens) {
    if (open.wait_for(0s) != std::future_status::ready) continue;
    HTTPReply refused = open.get();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "{\"error\":\"正在等待其他程序的请求过多，请稍后再试\"}\n");
  }

  const auto bound = 3s;  // generous: each takes milliseconds; the openers hang for 12 s
  const std::string form = connection("https://api.acme.test/v1", true);
  EXPECT_EQ(busy.answeredWithin(bound, "GET", "/api/backups").status, 200);
  EXPECT_EQ(busy.answeredWithin(bound, "POST", "/api/plan", form).status, 200);
  HTTPReply install = busy.answeredWithin(bound, "POST", "/api/install", form);
  EXPECT_EQ(install.status, 200) << install.body;
  for (auto end = Clock::now() + 20s; Clock::now() < end;) {
    if (program.api("GET", "/api/state").body.find("\"running\":false") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  HTTPReply restore = busy.answeredWithin(bound, "POST", "/api/restore", "{}");
  EXPECT_EQ(restore.status, 200) << restore.body;
  EXPECT_EQ(busy.answeredWithin(bound, "GET", "/api/backups").status, 200);
  EXPECT_EQ(busy.answeredWithin(bound, "POST", "/api/quit", "{}").status, 200);
  EXPECT_EQ(program.waitExit(5s), 0);
}

// No attack keeps the page out: a request with the token is answered within a second or two
// throughout (kept-alive attackers once took 11 s and more, silent ones 22 s, partial heads 8 s).
TEST(Server, AProgramWithoutTheTokenKeepsNoPageRequestWaiting) {
  const int many = silentAttackSize();
  ASSERT_GT(many, 0) << "this process's descriptor limit cannot be raised";

  Busy busy;
  using Kind = CapAttack::Kind;
  for (auto [count, kind] : {std::pair{140, Kind::keptAlive}, std::pair{many, Kind::silent},
                             std::pair{many, Kind::partialHead},
                             std::pair{many, Kind::trickledBody}}) {
    SCOPED_TRACE(CapAttack::name(kind));
    CapAttack attack(*busy.program, count, kind);
    std::this_thread::sleep_for(2s);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(busy.answeredWithin(3s, "GET", "/api/state").status, 200) << i;
      std::this_thread::sleep_for(500ms);
    }
  }
}

// A request with the token takes the place of a connection that has not completed its head, at
// once and whatever that one's grace: while 300 partial heads hold every session and wait on the
// doorstep, each token request (and a page file's complete request) ends one of them and is
// answered. Newcomers with a partial head take no place from one another, so the rest stay open:
// admitting by when a connection came would end one for each newcomer ahead of the token request.
// Then the same with trickled bodies: every complete request is answered.
TEST(Server, CompleteRequestsAreAnsweredWhileConnectionsWithoutTheirHeadHold) {
  Busy busy;
  Program& program = *busy.program;
  const std::string state = stateRequestHead(program) + "\r\n";
  const std::string pageFile =
      "GET /favicon.ico HTTP/1.1\r\nHost: " + program.host() + "\r\nConnection: close\r\n\r\n";
  auto answered = [&](const std::string& request, std::string_view status) {
    RawConnection client(program.port());
    EXPECT_TRUE(client.send(request));
    auto reply = client.readUntilClosed(10s);
    ASSERT_TRUE(reply.has_value()) << "no reply";
    EXPECT_TRUE(reply->starts_with(status)) << *reply;
  };

  const auto opened = Clock::now();
  HeldConnections partial(program, 300, partialHead(program));
  std::this_thread::sleep_for(500ms);  // all taken from the backlog, past the head time
  for (int i = 0; i < 5; ++i) answered(state, "HTTP/1.1 200");
  answered(pageFile, "HTTP/1.1 204");
  const int ended = partial.closedByServer();
  // Past their first request's deadline the server ends them all anyway.
  ASSERT_LT(Clock::now() - opened, kFirstHeaderDeadline) << "too slow to tell";
  EXPECT_LE(ended, 6) << "partial heads ended for others of their kind";

  HeldConnections trickled(program, 300, trickledBodyHead(program) + std::string(100, ' '));
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 5; ++i) answered(state, "HTTP/1.1 200");
  answered(pageFile, "HTTP/1.1 204");
}

// Every place held by the page's own kept-alive connections: a whole request without the token
// waits on the doorstep and, at its first request's deadline, is told the server is busy rather
// than dropped; a partial head there is ended without a word; a request with the token still
// takes a place at once.
TEST(Server, AWholeRequestThatFindsNoPlaceIsAnsweredBusyNotDropped) {
  Busy busy;
  Program& program = *busy.program;
  const std::string state = "GET /api/state HTTP/1.1\r\nHost: " + program.host() +
                            "\r\nX-Installer-Token: " + program.token() + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> page;
  for (int i = 0; i < 129; ++i) {  // the last takes the place of the first
    page.push_back(std::make_unique<RawConnection>(program.port()));
    ASSERT_TRUE(page.back()->send(state));
    ASSERT_TRUE(page.back()->read(12, 3s).starts_with("HTTP/1.1 200")) << i;
  }
  RawConnection whole(program.port());
  ASSERT_TRUE(whole.send("GET /favicon.ico HTTP/1.1\r\nHost: " + program.host() + "\r\n\r\n"));
  RawConnection partial(program.port());
  ASSERT_TRUE(partial.send(partialHead(program)));
  std::this_thread::sleep_for(500ms);
  RawConnection token(program.port());
  ASSERT_TRUE(token.send(state));
  EXPECT_TRUE(token.read(12, 2s).starts_with("HTTP/1.1 200"));

  const auto busyReply = whole.readUntilClosed(10s);
  ASSERT_TRUE(busyReply.has_value()) << "still open";
  EXPECT_TRUE(busyReply->starts_with("HTTP/1.1 503")) << *busyReply;
  EXPECT_NE(busyReply->find("X-Content-Type-Options: nosniff"), std::string::npos) << *busyReply;
  EXPECT_EQ(partial.readUntilClosed(10s), std::optional<std::string>("")) << "a reply to a partial head";
}

// The processes running this executable, found in the process table.
int runningCopies(const std::filesystem::path& executable) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && target == executable) ++count;
  }
  return count;
}

// An import whose opener hangs (with a child of its own): the quit reply comes at once, and the
// process ends within a second or two, with the opener and its child ended too.
TEST(Server, QuitEndsTheProcessThoughAnOpenerHangs) {
  Busy busy;
  Program& program = *busy.program;
  busy.fakes.scenario("xdg-open", "spawn-sleeper 12000\nsleep 12000\n");
  auto import = std::async(std::launch::async, [&] {
    return program.api("POST", "/api/import", connection("https://api.acme.test/v1", false));
  });
  for (int i = 0; i < 500 && busy.fakes.calls("xdg-open").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(busy.fakes.calls("xdg-open").size(), 1u);
  // The fake under that name may be a link to the one fake program: /proc names the target.
  const auto opener = std::filesystem::canonical(busy.fakes.binFolder() / "xdg-open");
  for (int i = 0; i < 200 && runningCopies(opener) < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runningCopies(opener), 2) << "the opener and its child";

  HTTPReply quit = busy.answeredWithin(3s, "POST", "/api/quit", "{}");
  EXPECT_EQ(quit.status, 200);
  auto quitAt = Clock::now();
  EXPECT_EQ(program.waitExit(5s), 0);
  EXPECT_LT(Clock::now() - quitAt, 2s) << "the process outlived its quit reply";
  EXPECT_EQ(import.wait_for(5s), std::future_status::ready);
  for (int i = 0; i < 100 && runningCopies(opener) > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runningCopies(opener), 0) << "the opener outlived the program";
}

// The program's open-file limits as /proc shows them: "soft hard".
std::string openFileLimits(int pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

// Started with a low soft limit, the program raises it to the hard one.
TEST(Server, RaisesItsOpenFileLimitToTheHardOne) {
  Busy busy({"prlimit", "--nofile=256:2048", kProgram});
  EXPECT_EQ(openFileLimits(busy.program->pid()), "2048 2048");
}

// With the descriptor limit most desktops give a process (1024), more kept-alive idle connections
// than it has descriptors, from another local process, keep no client out: at the cap each new
// connection takes the place of the one idle longest, and the state reply keeps coming at once.
TEST(Server, IdleConnectionsNeverKeepAClientOut) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_max, 1400u) << "this test needs 1400 descriptors of its own";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  Busy busy({"prlimit", "--nofile=1024:1024", kProgram});
  Program& program = *busy.program;
  ASSERT_EQ(openFileLimits(program.pid()), "1024 1024");
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 1; i <= 1100; ++i) {
    idle.push_back(std::make_unique<RawConnection>(program.port()));
    idle.back()->send("GET /favicon.ico HTTP/1.1\r\nHost: " + program.host() + "\r\n\r\n");
    if (i % 100 == 0) {
      EXPECT_EQ(busy.answeredWithin(3s, "GET", "/api/state").status, 200) << i << " idle";
    }
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(busy.answeredWithin(3s, "GET", "/api/state").status, 200);
  // The newest idle connections are still served.
  ASSERT_TRUE(idle.back()->send("GET /favicon.ico HTTP/1.1\r\nHost: " + program.host() +
                                "\r\nConnection: close\r\n\r\n"));
  auto replies = idle.back()->readUntilClosed(5s);
  ASSERT_TRUE(replies.has_value());
  EXPECT_TRUE(replies->starts_with("HTTP/1.1 204")) << *replies;
  EXPECT_NE(replies->find("HTTP/1.1 204", 10), std::string::npos) << *replies;
}

// A burst of connections beyond the cap cuts off no request already under way, and a client
// arriving after the burst waits for room (a reading connection may make room once it is a
// second old) rather than being turned away.
TEST(Server, ABurstBeyondTheCapCutsOffNoRequestAndTurnsNoClientAway) {
  Busy busy;
  Program& program = *busy.program;
  const std::string request = stateRequestHead(program);
  RawConnection first(program.port());
  ASSERT_TRUE(first.send(request));
  std::vector<std::unique_ptr<RawConnection>> burst;
  for (int i = 0; i < 300; ++i) burst.push_back(std::make_unique<RawConnection>(program.port()));
  RawConnection after(program.port());
  ASSERT_TRUE(after.send(request + "\r\n"));
  ASSERT_TRUE(first.send("\r\n"));
  for (RawConnection* client : {&first, &after}) {
    auto reply = client->readUntilClosed(10s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << (client == &first ? "first: " : "after: ") << *reply;
  }
}

// At the cap, newcomers that have sent nothing are held without a session: each is served soon
// after it speaks, though it speaks after its first look and every session stays in use until its
// own deadline, and one that never speaks is still ended by the deadline for its first request.
TEST(Server, ConnectionsHeldSilentAtTheCapAreServedWhenTheySpeak) {
  Busy busy;
  Program& program = *busy.program;
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < 200; ++i) silent.push_back(std::make_unique<RawConnection>(program.port()));
  std::this_thread::sleep_for(100ms);  // all taken from the backlog, the newest at the cap
  const std::string request = stateRequestHead(program) + "\r\n";
  for (int i = 189; i < 199; ++i) ASSERT_TRUE(silent[i]->send(request));
  for (int i = 189; i < 199; ++i) {
    auto reply = silent[i]->readUntilClosed(3s);  // well before the sessions' deadlines (5 s)
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << i << ": " << *reply;
  }
  auto ended = silent[199]->readUntilClosed(10s);
  ASSERT_TRUE(ended.has_value()) << "a silent connection outlived its deadline";
  EXPECT_EQ(*ended, "");
}

}  // namespace
}  // namespace zarmo::test
