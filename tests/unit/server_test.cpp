// The server in process with handlers of the test's own, over real sockets. Paths starting with
// "/quick" are answered by the triage on the I/O thread, those starting with "/provider" by the
// handler in the provider lane, the rest by the handler in the files lane.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/server.h"
#include "support/program_harness.h"

namespace zarmo {
namespace {

using namespace std::chrono_literals;
using test::httpRequest;
using test::RawConnection;

class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto listening = HTTPServer::listen({{"X-Common", "yes"}});
    ASSERT_TRUE(listening.has_value()) << listening.error().message;
    server_ = std::move(*listening);
    std::string address = server_->address();
    port_ = std::stoi(address.substr(address.find(':') + 1));
    served_ = std::async(std::launch::async, [this] {
      return server_->serve(HTTPServer::Triage(
          [this](const HTTPRequest& request, HTTPResponse& response) -> HTTPServer::Work {
            if (request.path == "/quick-throw") throw std::runtime_error("triage");
            if (request.path.starts_with("/quick")) {
              response.body = "quick";
              return {};
            }
            HTTPServer::Work work{[this](const HTTPRequest& request, HTTPResponse& response) {
              handle(request, response);
            }};
            if (request.path.starts_with("/provider")) {
              work.lane = HTTPServer::Lane::provider;
              if (request.path != "/provider/plain") {
                work.whenFull = [](HTTPResponse& response) {
                  response.status = 503;
                  response.body = "full";
                };
              }
            }
            return work;
          }),
          HTTPServer::TokenCheck());
    });
  }

  void TearDown() override {
    release_ = true;
    server_->close();
    ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);
    auto status = served_.get();
    EXPECT_TRUE(status.has_value()) << status.error().message;
    server_.reset();
  }

  void handle(const HTTPRequest& request, HTTPResponse& response) {
    if (request.path == "/arrival") waitedBeforeStart_ = Clock::now() - request.arrived;
    if (request.path.ends_with("/wait")) {
      started_ = true;
      ++waiting_;
      // Until the test releases it, or the client goes away.
      while (!release_ && !request.context.cancelled()) std::this_thread::sleep_for(5ms);
      cancelled_ = request.context.cancelled();
    }
    if (request.path == "/throw") throw std::runtime_error("handler");
    bodySize_ = request.body.size();
    response.body = request.method + " " + request.path;
  }

  bool waitFor(const std::atomic<bool>& flag) {
    for (int i = 0; i < 1000 && !flag; ++i) std::this_thread::sleep_for(10ms);
    return flag;
  }

  std::unique_ptr<HTTPServer> server_;
  std::future<Status> served_;
  int port_ = 0;
  std::atomic<bool> started_ = false, release_ = false, cancelled_ = false;
  std::atomic<int> waiting_ = 0;
  std::atomic<std::size_t> bodySize_ = 0;
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::duration> waitedBeforeStart_{};
};

TEST_F(ServerTest, BlockedHandlerHoldsUpNoOtherRequest) {
  RawConnection slow(port_);
  slow.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(waitFor(started_));
  auto reply = httpRequest(port_, "GET", "/fast%20path?q=1", {{"Host", "h"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "GET /fast path");
  EXPECT_FALSE(cancelled_);
  release_ = true;
  EXPECT_TRUE(slow.read(15, 10s).starts_with("HTTP/1.1 200 OK"));
}

TEST_F(ServerTest, ClientGoingAwayCancelsTheContext) {
  {
    RawConnection client(port_);
    client.send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(waitFor(started_));
  }
  for (int i = 0; i < 1000 && !cancelled_; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled_);
}

TEST_F(ServerTest, HandlerSeesTheFirst32768BodyBytes) {
  auto reply = httpRequest(port_, "POST", "/big", {{"Host", "h"}}, std::string(40000, 'x'));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(bodySize_, 32768u);
  // Chunked bodies are decoded first.
  auto chunked = httpRequest(port_, "POST", "/chunked",
                             {{"Host", "h"}, {"Transfer-Encoding", "chunked"}},
                             "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(bodySize_, 5u);
}

int threadCount() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<int>(std::distance(begin(tasks), end(tasks)));
}

void waitUntil(const std::atomic<int>& count, int target) {
  for (int i = 0; i < 1000 && count < target; ++i) std::this_thread::sleep_for(10ms);
}

// Slow local handlers take the files lane's threads one each and the rest queue; no thread is
// added for them, and quick answers go on meanwhile. A queued request's arrival is the moment it
// was read, not the moment a thread took it up.
TEST_F(ServerTest, SlowRequestsWaitForALocalWorkerWhileQuickOnesAreAnswered) {
  ASSERT_EQ(httpRequest(port_, "GET", "/quick", {{"Host", "h"}}).status, 200);  // lanes are up
  const int threads = threadCount();
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 3 * HTTPServer::kFilesWorkers; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    slow.back()->send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  waitUntil(waiting_, HTTPServer::kFilesWorkers);
  auto quick = httpRequest(port_, "GET", "/quick", {{"Host", "h"}});
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, "quick");
  EXPECT_EQ(waiting_, HTTPServer::kFilesWorkers);
  EXPECT_EQ(threadCount(), threads);

  RawConnection queued(port_);
  queued.send("GET /arrival HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  release_ = true;
  for (auto& connection : slow) {
    EXPECT_TRUE(connection->read(15, 10s).starts_with("HTTP/1.1 200 OK"));
  }
  EXPECT_TRUE(queued.read(15, 10s).starts_with("HTTP/1.1 200 OK"));
  EXPECT_EQ(waiting_, 3 * HTTPServer::kFilesWorkers);
  EXPECT_GE(waitedBeforeStart_.load(), 250ms);
}

// A full provider lane refuses at once, with the route's own reply or a plain 503, and holds up
// neither local work nor quick answers; no thread is added.
TEST_F(ServerTest, FullProviderLaneRefusesAtOnceAndLocalWorkGoesOn) {
  ASSERT_EQ(httpRequest(port_, "GET", "/quick", {{"Host", "h"}}).status, 200);
  const int threads = threadCount();
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < HTTPServer::kProviderWorkers; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    slow.back()->send("GET /provider/wait HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  waitUntil(waiting_, HTTPServer::kProviderWorkers);
  ASSERT_EQ(waiting_, HTTPServer::kProviderWorkers);

  auto refused = httpRequest(port_, "GET", "/provider/more", {{"Host", "h"}}, {}, 2s);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "full");
  auto plain = httpRequest(port_, "GET", "/provider/plain", {{"Host", "h"}}, {}, 2s);
  EXPECT_EQ(plain.status, 503);
  EXPECT_EQ(plain.body, "503 Service Unavailable\n");
  auto local = httpRequest(port_, "GET", "/local", {{"Host", "h"}}, {}, 2s);
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.body, "GET /local");
  EXPECT_EQ(threadCount(), threads);

  release_ = true;
  for (auto& connection : slow) {
    EXPECT_TRUE(connection->read(15, 10s).starts_with("HTTP/1.1 200 OK"));
  }
  // With the lane free again the next provider request is taken.
  EXPECT_EQ(httpRequest(port_, "GET", "/provider/again", {{"Host", "h"}}).body,
            "GET /provider/again");
}

// The common headers come first on every reply, the server's own refusals included.
TEST_F(ServerTest, EveryReplyCarriesTheCommonHeaders) {
  struct Case {
    std::string request;
    std::string statusLine;
  };
  const Case cases[] = {
      {"GET /quick HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /worker HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /throw HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 500 Internal Server Error"},
      {"GET /quick-throw HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 500 Internal Server Error"},
      {"GET /quick HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET nothing HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nX-Filler: " + std::string(20000, 'f') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    RawConnection client(port_);
    client.send(c.request);
    std::string reply = client.read(c.statusLine.size() + 17, 10s);
    EXPECT_EQ(reply, c.statusLine + "\r\nX-Common: yes\r\n") << c.request.substr(0, 40);
  }
}

int countOf(std::string_view text, std::string_view part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// A body whose end a Transfer-Encoding leaves unknown is refused with 400 and the connection
// closed, so its bytes are never read as the next request; chunked framing goes on working.
TEST_F(ServerTest, OnlyAFinalChunkedCodingFramesABody) {
  const std::string body = "3\r\nabc\r\n0\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  const struct {
    std::string version;
    std::string fields;
    bool framed;
  } cases[] = {
      {"HTTP/1.1", "Transfer-Encoding: xchunked\r\n", false},
      {"HTTP/1.1", "Transfer-Encoding: chunked, identity\r\n", false},
      {"HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", false},
      {"HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n", false},
      {"HTTP/1.1", "Transfer-Encoding: ,\r\n", false},
      {"HTTP/1.0", "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n", false},
      {"HTTP/1.1", "Transfer-Encoding: Chunked\r\n", true},
      {"HTTP/1.1", "Transfer-Encoding: identity\r\nTransfer-Encoding:  chunked \r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.fields);
    RawConnection client(port_);
    client.send("POST /first " + c.version + "\r\nHost: h\r\n" + c.fields + "\r\n" + body + next);
    auto replies = client.readUntilClosed(10s);
    ASSERT_TRUE(replies.has_value()) << "the connection stayed open";
    if (c.framed) {
      EXPECT_EQ(countOf(*replies, "HTTP/1.1 200 OK"), 2) << *replies;
      EXPECT_NE(replies->find("GET /next"), std::string::npos);
    } else {
      EXPECT_TRUE(replies->starts_with("HTTP/1.1 400 Bad Request")) << *replies;
      EXPECT_EQ(countOf(*replies, "HTTP/1."), 1) << *replies;
    }
  }
}

TEST_F(ServerTest, CloseEndsServingAndDropsOpenConnections) {
  RawConnection idle(port_);
  idle.send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(idle.read(15, 10s).starts_with("HTTP/1.1 200 OK"));
  server_->close();
  EXPECT_TRUE(idle.readUntilClosed(10s).has_value());
  // TearDown checks that serve() returned success.
}

}  // namespace
}  // namespace zarmo
