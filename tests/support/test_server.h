// Small HTTP/1.1 servers on 127.0.0.1 for tests and benchmarks: a scripted server (plain or TLS
// with a test CA made at run time by the openssl tool) and a forward/CONNECT proxy. Each
// connection gets one reply and is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarmo::test {

struct ReceivedRequest {
  std::string method;
  std::string target;  // as sent: origin form, or absolute form through a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // as many bytes as its Content-Length declares
  const std::string* header(std::string_view name) const;
};

struct CannedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::uint64_t generatedBytes = 0;  // when set, the body is this many bytes of patternByte()
  bool declareLength = true;         // else the body ends when the connection closes
  std::optional<std::size_t> cutAfter{};  // close abruptly after this many body bytes
  std::optional<std::size_t> holdAfter{};  // after this many body bytes, wait for the server to stop
  std::chrono::milliseconds delay{0};   // wait before replying (ends early when the server stops)
};

// The byte at an offset of a generated body.
char patternByte(std::uint64_t offset);

// The test CA and a server certificate for 127.0.0.1, localhost, download.test and provider.test,
// made once per process. Making it points SSL_CERT_FILE at the CA, so the client under test
// trusts it.
struct TestCa {
  std::filesystem::path folder;
  std::filesystem::path caCert;
  std::filesystem::path serverCert;
  std::filesystem::path serverKey;
};
const TestCa& testCa();

class TestServer {
 public:
  using Handler = std::function<CannedReply(const ReceivedRequest&)>;
  enum class Transport { Plain, TLS };

  explicit TestServer(Handler handler, Transport transport = Transport::Plain);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" followed by the path.
  std::string url(std::string_view path) const;
  std::vector<ReceivedRequest> requests() const;
  // Whether a connection is still being served (for example a delayed reply).
  int activeConnections() const { return active_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  Transport transport_;
  std::atomic<int> active_{0};
};

// A proxy on 127.0.0.1: CONNECT tunnels and absolute-form requests both go to 127.0.0.1 at the
// port named in the target, whatever its host name.
class TestProxy {
 public:
  TestProxy();
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  // The request lines seen, such as "CONNECT download.test:443".
  std::vector<std::string> requestLines() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sets an environment variable for the life of the object and then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zarmo::test
