// Compression bombs from a provider, a relay or a download server: small replies that decode to
// hundreds of megabytes. The client decodes only what its caller reads, so each caller stops at
// its own limit with its own words; codings that were never offered are refused before any byte
// is decoded. (The memory this costs is measured by bench/decoding_bomb_bench.sh.)
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include "connection/check_verdict.h"
#include "connection/connection_check.h"
#include "connection/model_list.h"
#include "integration/download.h"
#include "os/content_decoding.h"
#include "os/http_client.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/test_server.h"

namespace zarmo {
namespace {

using test::CannedReply;
using test::ReceivedRequest;
using test::TempDir;
using test::TestServer;

// `head` followed by `count` copies of `fill`, compressed with zlib's window bits (31: gzip,
// 15: zlib-wrapped deflate, -15: raw deflate).
std::string compressed(std::string_view head, char fill, std::size_t count, int windowBits) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  std::string input(head);
  std::string filler(1 << 20, fill);
  std::size_t left = count;
  char buffer[64 * 1024];
  bool last = false;
  while (!last) {
    if (input.empty()) {
      std::size_t piece = std::min(left, filler.size());
      input.assign(filler, 0, piece);
      left -= piece;
    }
    last = left == 0;
    stream.next_in = reinterpret_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    int result = Z_OK;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0 || (last && result != Z_STREAM_END));
    input.clear();
  }
  deflateEnd(&stream);
  return out;
}

std::string fixture(std::string_view name) {
  std::ifstream file(std::filesystem::path(test::kSourceDir) / "tests/data/bombs" / name, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  EXPECT_FALSE(bytes.str().empty()) << name;
  return bytes.str();
}

constexpr std::size_t kBombBytes = 64u << 20;  // decoded: 64 times the largest limit read here

struct Bomb {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool offered;  // a coding the client offers, decoded as it is read
};

// Each bomb: `head` then 64 MiB of `fill` (br and zstd: 512 MiB of zeros, made by their
// own encoders; the header names the coding whatever the request offered).
std::vector<Bomb> bombs(std::string_view head, char fill) {
  return {
      {"gzip", {{"Content-Encoding", "gzip"}}, compressed(head, fill, kBombBytes, 31), true},
      {"deflate", {{"Content-Encoding", "deflate"}}, compressed(head, fill, kBombBytes, 15), true},
      {"raw deflate", {{"Content-Encoding", "deflate"}}, compressed(head, fill, kBombBytes, -15), true},
      {"br", {{"Content-Encoding", "br"}}, fixture("zeros-512m.br"), false},
      {"zstd", {{"Content-Encoding", "zstd"}}, fixture("zeros-512m.zst"), false},
      {"gzip transfer coding",
       {{"Transfer-Encoding", "gzip, chunked"}},
       compressed(head, fill, kBombBytes, 31),
       false},
  };
}

// A chunked reply carries a transfer-coded bomb as one chunk.
CannedReply replyOf(const Bomb& bomb) {
  CannedReply reply{.headers = bomb.headers, .body = bomb.body};
  if (bomb.headers[0].first == "Transfer-Encoding") {
    std::ostringstream hex;
    hex << std::hex << bomb.body.size();
    reply.body = hex.str() + "\r\n" + bomb.body + "\r\n0\r\n\r\n";
    reply.declareLength = false;
  }
  return reply;
}

TEST(DecodingBombs, TheClientDecodesNoMoreThanItsCallerReadsAndRefusesWhatItNeverOffered) {
  test::ScopedEnv noProxy("HTTP_PROXY", std::nullopt), noProxyLower("http_proxy", std::nullopt);
  for (const Bomb& bomb : bombs("", '\0')) {
    SCOPED_TRACE(bomb.name);
    TestServer server([&](const ReceivedRequest&) { return replyOf(bomb); });
    os::HTTPFailure failure = os::HTTPFailure::other;
    auto reply = os::sendHTTPRequest(Context(), {.url = server.url("/"), .acceptCompressed = true}, &failure);
    if (!bomb.offered) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(failure, os::HTTPFailure::encoding);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->contentLength, std::nullopt);  // the declared length counts encoded bytes
    std::string buffer(64 * 1024, 'x');
    for (int read = 0; read < 16; ++read) {
      auto count = reply->body->read(buffer);
      ASSERT_TRUE(count) << count.error().message;
      ASSERT_EQ(*count, buffer.size());  // each read fills the caller's buffer, and only it
      ASSERT_EQ(buffer.find_first_not_of('\0'), std::string::npos);
    }
    EXPECT_EQ(*server.requests().at(0).header("Accept-Encoding"), os::kOfferedEncodings);
  }
}

TEST(DecodingBombs, EachOfferedCodingDecodesExactlyAndABrokenStreamIsAnError) {
  test::ScopedEnv noProxy("HTTP_PROXY", std::nullopt), noProxyLower("http_proxy", std::nullopt);
  const std::string text = "decoded text, a little longer than one line\n";
  struct Case {
    std::string coding;
    std::string body;
    bool whole;
  } cases[] = {
      {"", text, true},
      {"identity", text, true},
      {"gzip", compressed(text, 'z', 100000, 31), true},
      {"X-GZIP", compressed(text, 'z', 100000, 31), true},
      {"deflate", compressed(text, 'z', 100000, 15), true},
      {"deflate", compressed(text, 'z', 100000, -15), true},
      {"gzip", compressed(text, 'z', 100000, 31).substr(0, 40), false},
      {"gzip", "not gzip at all", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coding + " " + std::to_string(c.body.size()));
    TestServer server([&](const ReceivedRequest&) {
      CannedReply reply{.body = c.body};
      if (!c.coding.empty()) reply.headers = {{"Content-Encoding", c.coding}};
      return reply;
    });
    auto reply = os::sendHTTPRequest(Context(), {.url = server.url("/"), .acceptCompressed = true});
    ASSERT_TRUE(reply) << reply.error().message;
    std::string decoded;
    char buffer[3000];
    Status ended;
    while (true) {
      auto count = reply->body->read(buffer);
      if (!count) {
        ended = fail(count.error());
        break;
      }
      if (*count == 0) break;
      decoded.append(buffer, *count);
    }
    EXPECT_EQ(ended.has_value(), c.whole);
    bool coded = !c.coding.empty() && c.coding != "identity";
    if (c.whole) {
      EXPECT_EQ(decoded, coded ? text + std::string(100000, 'z') : text);
    }
  }
}

Connection providerAt(const TestServer& server) {
  return {.providerName = "p", .baseURL = server.url("/v1"), .model = "m", .key = "sk-test-key-0000", .reasoning = ""};
}

TEST(DecodingBombs, TheCheckStopsAtItsLimitAndNamesWhatItRefused) {
  test::ScopedEnv noProxy("HTTP_PROXY", std::nullopt), noProxyLower("http_proxy", std::nullopt);
  for (const Bomb& bomb : bombs("event: response.created\ndata: ", 'a')) {
    SCOPED_TRACE(bomb.name);
    TestServer server([&](const ReceivedRequest&) {
      CannedReply reply = replyOf(bomb);
      reply.headers.emplace_back("Content-Type", "text/event-stream");
      return reply;
    });
    CheckOutcome outcome = checkConnection(Context(), providerAt(server), {.arrived = std::chrono::steady_clock::now()});
    if (bomb.offered) {
      EXPECT_EQ(outcome.verdict, Verdict::streamCut);
      EXPECT_NE(outcome.message.find("事件流超过 1024 KiB"), std::string::npos) << outcome.message;
    } else {
      EXPECT_EQ(outcome.verdict, Verdict::failed);
      EXPECT_NE(outcome.message.find("未请求的压缩方式"), std::string::npos) << outcome.message;
    }
  }
}

// The model list and the download offer no compression: a coded body is read as the bytes that
// came, within their limits, and a transfer coding is refused.
TEST(DecodingBombs, TheModelListAndTheDownloadReadOnlyTheBytesThatCame) {
  test::ScopedEnv noProxy("HTTP_PROXY", std::nullopt), noProxyLower("http_proxy", std::nullopt);
  test::ScopedEnv noSecureProxy("HTTPS_PROXY", std::nullopt), noSecureProxyLower("https_proxy", std::nullopt);
  test::testCa();
  for (const Bomb& bomb : bombs(R"({"data":[{"id":")", 'a')) {
    SCOPED_TRACE(bomb.name);
    TestServer provider([&](const ReceivedRequest&) { return replyOf(bomb); });
    auto list = listModels(Context(), providerAt(provider));
    ASSERT_FALSE(list);
    bool transferCoded = bomb.headers[0].first == "Transfer-Encoding";
    if (transferCoded) {
      EXPECT_EQ(list.error().message, "模型列表以未请求的压缩方式返回，已停止读取；请联系服务商检查线路");
    }
    EXPECT_EQ(provider.requests().at(0).header("Accept-Encoding"), nullptr);

    TestServer mirror([&](const ReceivedRequest&) { return replyOf(bomb); }, TestServer::Transport::TLS);
    TempDir dir;
    auto downloaded = downloadFile(Context(), mirror.url("/setup.msi"), dir.path() / "setup.msi",
                                   std::string(64, '0'), 100 * 1024);
    ASSERT_FALSE(downloaded);
    if (transferCoded) {
      EXPECT_EQ(downloaded.error().message, "官方下载失败，请检查 VPN / 代理网络后重试");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "setup.msi"));
  }
}

}  // namespace
}  // namespace zarmo
