// The server in process with handlers of the test's own, over real sockets. Paths starting with
// "/quick" are answered by the triage on the I/O thread, the rest by the handler on a worker.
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
          [this](const HTTPRequest& request, HTTPResponse& response) -> HTTPServer::Handler {
            if (request.path == "/quick-throw") throw std::runtime_error("triage");
            if (request.path.starts_with("/quick")) {
              response.body = "quick";
              return {};
            }
            return [this](const HTTPRequest& request, HTTPResponse& response) {
              handle(request, response);
            };
          }));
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
    if (request.path == "/wait") {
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

// Slow handlers take the workers one each and the rest queue; no thread is added for them, and
// quick answers go on meanwhile.
TEST_F(ServerTest, SlowRequestsWaitForAWorkerWhileQuickOnesAreAnswered) {
  ASSERT_EQ(httpRequest(port_, "GET", "/quick", {{"Host", "h"}}).status, 200);  // workers are up
  const int threads = threadCount();
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 3 * HTTPServer::kWorkers; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    slow.back()->send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  for (int i = 0; i < 1000 && waiting_ < HTTPServer::kWorkers; ++i) std::this_thread::sleep_for(10ms);
  auto quick = httpRequest(port_, "GET", "/quick", {{"Host", "h"}});
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(quick.body, "quick");
  EXPECT_EQ(waiting_, HTTPServer::kWorkers);
  EXPECT_EQ(threadCount(), threads);

  release_ = true;
  for (auto& connection : slow) {
    EXPECT_TRUE(connection->read(15, 10s).starts_with("HTTP/1.1 200 OK"));
  }
  EXPECT_EQ(waiting_, 3 * HTTPServer::kWorkers);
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
