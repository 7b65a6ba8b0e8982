// Any bytes sent by one client to the real server (listener, Beast parser with the header and
// body limits, path decoding) and the real request handler. Properties: nothing crashes or throws,
// the handler sees only requests within the limits, once the client has sent everything and
// shut down its side the server answers with well-formed responses and closes promptly, and a
// first request whose Transfer-Encoding does not frame its body (HTTP/1.0, or a final coding
// other than chunked) gets one 400 and nothing after it.
//
// The installer token is random and absent from the seeds, so the API routes stay behind their
// token check: the fuzzer cannot start an install, open a browser or reach the network.
#include <utility>  // before Asio: Boost 1.74 needs it under C++23

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/handler.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::size_t kHeaderLimit = 16384;
constexpr std::size_t kBodyLimit = 32768;

// One server for the whole run, serving on a thread of its own until the process exits.
struct Served {
  zarmo::App app;
  std::unique_ptr<zarmo::HTTPServer> server;
  int port = 0;
  std::thread serving;

  Served() {
    auto listening = zarmo::HTTPServer::listen();
    if (!listening) __builtin_trap();
    server = std::move(*listening);
    std::string address = server->address();
    port = std::stoi(address.substr(address.find(':') + 1));
    app.host = "127.0.0.1:1";  // a fixed host name, so that the seeds pass the host check
    app.token = std::string(64, '0');
    for (char& c : app.token) c = "0123456789abcdef"[std::random_device()() % 16];
    app.configDir = "/nonexistent/.codex";
    app.server = server.get();
    serving = std::thread([this] {
      auto triage = zarmo::triage(app);
      server->serve(zarmo::HTTPServer::Triage([triage](const zarmo::HTTPRequest& request,
                                                       zarmo::HTTPResponse& response) {
        std::size_t headerBytes = request.method.size() + request.path.size();
        for (const auto& [name, value] : request.headers) headerBytes += name.size() + value.size();
        if (request.body.size() > kBodyLimit || headerBytes > kHeaderLimit ||
            !request.path.starts_with('/')) {
          std::fprintf(stderr, "handler got a request beyond the limits: %zu header bytes, "
                       "%zu body bytes, path %s\n", headerBytes, request.body.size(),
                       request.path.c_str());
          __builtin_trap();
        }
        return triage(request, response);
      }), zarmo::tokenCheck(app));
    });
  }

  ~Served() {
    server->close();
    serving.join();
  }
};

Served& served() {
  static Served instance;
  return instance;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) __builtin_trap();
  timeval timeout{10, 0};  // far beyond any answer the server owes a finished client
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // The client shuts down first, so each connection leaves its port in TIME_WAIT for a minute;
  // from one address that uses up the ephemeral ports within a minute of fuzzing. Each connection
  // comes from the next address of 127.1.0.0/16 instead.
  static std::uint32_t next = 0;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7F010000u | ((next / 254 % 254 + 1) << 8) | (next % 254 + 1));
  ++next;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    std::fprintf(stderr, "bind: %s\n", std::strerror(errno));
    __builtin_trap();
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timer signal can interrupt the call; the connection then completes on its own.
  int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (result != 0 && errno == EINTR) {
    pollfd writable{fd, POLLOUT, 0};
    while (::poll(&writable, 1, 10000) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    result = error == 0 ? 0 : -1;
    errno = error;
  }
  if (result != 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    __builtin_trap();
  }
  return fd;
}

// The length of the complete response at the start of the text, or 0 when there is none. A
// response to HEAD announces a length but carries no body: the header alone is the response when
// the next one follows it at once (no body of the server starts like a status line).
std::size_t responseLength(std::string_view text, unsigned& status) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.skip(true);
  beast::error_code ec;
  std::size_t header = parser.put(boost::asio::buffer(text.data(), text.size()), ec);
  if (ec || !parser.is_header_done()) return 0;
  status = parser.get().result_int();
  std::string_view after = text.substr(header);
  if (after.empty() || after.starts_with("HTTP/1.")) return header;
  http::response_parser<http::string_body> whole;
  whole.eager(true);
  std::size_t used = whole.put(boost::asio::buffer(text.data(), text.size()), ec);
  return ec || !whole.is_done() ? 0 : used;
}

// Every response the server sent must parse, with a status the server and handler can give.
// A 500 would mean an exception escaped the handler.
void checkResponses(std::string_view received) {
  static const std::set<unsigned> kExpected = {100, 200, 204, 400, 401, 403,
                                               404, 405, 415, 431, 503};
  std::string_view rest = received;
  while (!rest.empty()) {
    unsigned status = 0;
    std::size_t used = responseLength(rest, status);
    if (used == 0 || !kExpected.contains(status)) {
      std::fprintf(stderr, "unexpected reply from the server:\n%.*s\n",
                   static_cast<int>(received.size()), received.data());
      __builtin_trap();
    }
    rest.remove_prefix(used);
  }
}

// Whether the first request in the bytes is complete in its header and carries a
// Transfer-Encoding that leaves its body's end unknown.
bool unframedFirstRequest(std::string_view bytes) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  beast::error_code ec;
  parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if ((ec && ec != http::error::need_more) || !parser.is_header_done()) return false;
  const auto& header = parser.get();
  if (header.count(http::field::transfer_encoding) == 0) return false;
  if (header.version() < 11) return true;
  beast::string_view last;
  auto [first, end] = header.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != end; ++field) {
    for (auto coding : http::token_list(field->value())) last = coding;
  }
  return !beast::iequals(last, "chunked");
}

// The one 400 that refuses an unframed request, and nothing after it.
void checkRefusedAlone(std::string_view received) {
  unsigned status = 0;
  std::size_t used = responseLength(received, status);
  if (status != 400 || used != received.size()) {
    std::fprintf(stderr, "an unframed request was not refused alone:\n%.*s\n",
                 static_cast<int>(received.size()), received.data());
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Served& s = served();
  int fd = connectTo(s.port);
  // The server may answer and close before it has read everything; the rest is then refused.
  for (std::size_t sent = 0; sent < size;) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string received;
  bool reset = false;
  for (;;) {
    char buffer[16384];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) __builtin_trap();  // the server hung
    reset = true;  // refused leftovers can reset the connection before the reply is read
    break;
  }
  ::close(fd);
  if (reset) return 0;
  checkResponses(received);
  if (unframedFirstRequest({reinterpret_cast<const char*>(data), size})) {
    checkRefusedAlone(received);
  }
  return 0;
}
