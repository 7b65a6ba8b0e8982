// downloadFile against a local TLS server trusted through the test CA.
#include <gtest/gtest.h>

#include <functional>

#include "integration/download.h"
#include "os/sha256.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace zarmo {
namespace {

using test::CannedReply;
using test::ReceivedRequest;
using test::TempDir;
using test::TestServer;

const std::string kContent = "installer bytes\n";

std::vector<std::string> folderNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { test::testCa(); }

  // Serves `reply` for every request and records them.
  void serve(std::function<CannedReply(const ReceivedRequest&)> handler) {
    server_ = std::make_unique<TestServer>(std::move(handler), TestServer::Transport::TLS);
  }
  std::string url(std::string_view path = "/file.msi") const { return server_->url(path); }

  Status download(std::string_view url, std::string_view digest, std::int64_t limit = 1000) {
    return downloadFile(Context(), url, destination_, digest, limit);
  }

  TempDir dir_;
  std::filesystem::path destination_ = dir_.path() / "setup.msi";
  std::unique_ptr<TestServer> server_;
  test::ScopedEnv noProxy_{"HTTPS_PROXY", std::nullopt};
  test::ScopedEnv noProxyLower_{"https_proxy", std::nullopt};
};

TEST_F(DownloadTest, WithoutADigestOnlyHTTPSIsAllowedAndNothingIsTouched) {
  serve([](const ReceivedRequest&) { return CannedReply{.body = kContent}; });
  std::string port = std::to_string(server_->port());
  for (std::string bad : {"http://127.0.0.1:" + port + "/f", "HTTPS://127.0.0.1:" + port + "/f"}) {
    auto status = download(bad, "");
    ASSERT_FALSE(status) << bad;
    EXPECT_EQ(status.error().message, "官方下载地址必须使用 HTTPS");
  }
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(folderNames(dir_.path()).empty());
}

TEST_F(DownloadTest, DownloadsVerifiesAndReplacesWithTheUserAgentOnEveryHop) {
  int hops = 0;
  serve([&](const ReceivedRequest& request) {
    if (request.target == "/file.msi" && hops < 4) {
      ++hops;
      return CannedReply{.status = 302, .headers = {{"Location", "/file.msi"}}};
    }
    return CannedReply{.body = kContent, .declareLength = false};
  });
  dir_.write("setup.msi", "older installer");
  ASSERT_TRUE(download(url(), digest(kContent)));
  EXPECT_EQ(test::readFile(destination_), kContent);
  EXPECT_EQ(folderNames(dir_.path()), std::vector<std::string>{"setup.msi"});
  ASSERT_EQ(server_->requests().size(), 5u);
  for (const auto& request : server_->requests()) {
    ASSERT_NE(request.header("User-Agent"), nullptr);
    EXPECT_EQ(*request.header("User-Agent"), "ZarmoCodexInstaller/1.1.1");
  }
}

TEST_F(DownloadTest, AMatchingDestinationIsReusedWithoutTheNetwork) {
  dir_.write("setup.msi", kContent);
  // Nothing listens on this URL's port: only the cache can make this succeed.
  EXPECT_TRUE(download("https://127.0.0.1:1/file.msi", digest(kContent)));
  EXPECT_EQ(test::readFile(destination_), kContent);
}

TEST_F(DownloadTest, FiveRedirectsAreFollowedButNotASixthOrOneToHTTP) {
  serve([](const ReceivedRequest& request) {
    if (request.target == "/to-http") {
      return CannedReply{.status = 301, .headers = {{"Location", "http://127.0.0.1:1/x"}}};
    }
    int hop = std::stoi(request.target.substr(1));
    if (hop < 6) {
      return CannedReply{.status = 302, .headers = {{"Location", "/" + std::to_string(hop + 1)}}};
    }
    return CannedReply{.body = kContent};
  });
  EXPECT_TRUE(download(url("/1"), digest(kContent)));  // five redirects, six requests

  for (std::string start : {"/0", "/to-http"}) {
    auto status = download(url(start), digest("other"));
    ASSERT_FALSE(status) << start;
    EXPECT_EQ(status.error().message, "官方下载失败，请检查 VPN / 代理网络后重试");
  }
  EXPECT_EQ(test::readFile(destination_), kContent);
}

// Each failure leaves the earlier destination as it was and no temporary file behind.
TEST_F(DownloadTest, FailuresKeepTheDestinationAndLeaveNoTemporaryFile) {
  const std::string exact(1000, 'x');
  struct Case {
    const char* name;
    CannedReply reply;
    std::string digest;
    std::string message;
  };
  std::vector<Case> cases = {
      {"not found", {.status = 404, .body = "missing"}, "", "官方下载返回 HTTP 404，未执行安装"},
      {"declared length above the limit", {.body = exact + "y"}, "",
       "官方安装包超过大小限制，未执行安装"},
      {"undeclared body above the limit", {.body = exact + "y", .declareLength = false}, "",
       "下载中断或文件过大，请重试"},
      {"connection cut mid-body", {.body = exact, .cutAfter = 400}, "",
       "下载中断或文件过大，请重试"},
      {"digest differs", {.body = exact}, digest(exact + "z"), "安装包 SHA-256 校验失败，未执行安装"},
      {"digest in capitals", {.body = exact}, "", "安装包 SHA-256 校验失败，未执行安装"},
  };
  cases.back().digest = digest(exact);
  for (char& c : cases.back().digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve([&](const ReceivedRequest&) { return c.reply; });
    dir_.write("setup.msi", "earlier");
    auto status = download(url(), c.digest, 1000);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, c.message);
    EXPECT_EQ(test::readFile(destination_), "earlier");
    EXPECT_EQ(folderNames(dir_.path()), std::vector<std::string>{"setup.msi"});
  }
}

TEST_F(DownloadTest, ABodyOfExactlyTheLimitIsAccepted) {
  const std::string exact(1000, 'x');
  serve([&](const ReceivedRequest&) { return CannedReply{.body = exact, .declareLength = false}; });
  ASSERT_TRUE(download(url(), "", 1000));
  EXPECT_EQ(test::readFile(destination_), exact);
}

TEST_F(DownloadTest, ADigestAllowsAPlainHTTPURL) {
  TestServer plain([](const ReceivedRequest&) { return CannedReply{.body = kContent}; });
  test::ScopedEnv noProxy("HTTP_PROXY", std::nullopt);
  ASSERT_TRUE(download(plain.url("/f"), digest(kContent)));
  EXPECT_EQ(test::readFile(destination_), kContent);
}

}  // namespace
}  // namespace zarmo
