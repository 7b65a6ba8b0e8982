/*
 * Serves scripted HTTP/1.1 replies and relays proxy traffic over loopback sockets, using blocking
 * calls with one thread per connection. AcceptLoop owns the listening socket and the threads, and
 * passes an accepted socket to the serve method of TestServer::Impl or TestProxy::Impl. Both read
 * a head with readHead and split it with parseHead, then record what they saw under their own
 * mutex, from which tests take copies. On teardown the server first raises its stop flag to end
 * waiting replies, then destroys the loop, which joins the threads.
 */
#include <utility>  // before Asio (Boost 1.74 with C++23)

#include "support/test_server.h"

#include <poll.h>
#include <stdlib.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <cstdlib>
#include <stdexcept>

#include "base/text.h"

namespace zarmo::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Codes without a case still get a valid status line, so 500 is sent as "500 Status".
std::string reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    default: return "Status";
  }
}

ReceivedRequest parseHead(const std::string& head) {
  ReceivedRequest request;
  std::size_t lineEnd = head.find("\r\n");
  std::string line = head.substr(0, lineEnd);
  std::size_t space1 = line.find(' ');
  std::size_t space2 = line.find(' ', space1 + 1);
  request.method = line.substr(0, space1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters from index 4 give "/a".
  request.target = line.substr(space1 + 1, space2 - space1 - 1);
  std::size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    // Two line ends in a row mark the blank line, which closes the header list.
    if (end == std::string::npos || end == pos) break;
    std::string field = head.substr(pos, end - pos);
    // Splitting at the first colon keeps later ones in the value: "Host: a:80" gives "a:80". A
    // repeated field is kept as a further entry, in the order received.
    std::size_t colon = field.find(':');
    if (colon != std::string::npos) {
      request.headers.emplace_back(field.substr(0, colon), trimSpace(field.substr(colon + 1)));
    }
    pos = end + 2;
  }
  return request;
}

// Reads up to the blank line that ends a request head; what came after it stays in `buffer`.
// Empty when the peer closed first.
template <class Stream>
std::string readHead(Stream& stream, asio::streambuf& buffer) {
  boost::system::error_code error;
  // read_until may take in more than it was asked for; `size` counts only the bytes through the
  // blank line, so just those are copied and consumed.
  std::size_t size = asio::read_until(stream, buffer, "\r\n\r\n", error);
  if (error) return {};
  std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + size);
  buffer.consume(size);
  return head;
}

// Reads a request: its head, then as many body bytes as its Content-Length declares. Nullopt when
// the peer closed before the head ended.
template <class Stream>
std::optional<ReceivedRequest> readRequest(Stream& stream) {
  asio::streambuf buffer;
  std::string head = readHead(stream, buffer);
  if (head.empty()) return std::nullopt;
  ReceivedRequest request = parseHead(head);
  const std::string* declared = request.header("Content-Length");
  std::size_t length = declared != nullptr ? std::stoul(*declared) : 0;
  boost::system::error_code error;
  // Part of the body may have arrived with the head: with 10 bytes declared and 4 buffered, 6 more
  // are read. If the peer closes early, the min below keeps the copy within what did arrive.
  if (length > buffer.size()) asio::read(stream, buffer, asio::transfer_exactly(length - buffer.size()), error);
  request.body.assign(asio::buffers_begin(buffer.data()),
                      asio::buffers_begin(buffer.data()) + std::min(length, buffer.size()));
  return request;
}

template <class Stream>
void writeAll(Stream& stream, std::string_view bytes, boost::system::error_code& error) {
  // Does nothing once `error` is set, so callers can chain writes and test the error at the end.
  if (!error) asio::write(stream, asio::buffer(bytes.data(), bytes.size()), error);
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Accepts on 127.0.0.1 and serves each connection on a thread of its own until destroyed.
class AcceptLoop {
 public:
  explicit AcceptLoop(std::function<void(tcp::socket)> serve) : serve_(std::move(serve)) {
    // Port 0 lets the system pick a free port, which is read back after the bind, so servers
    // running side by side don't collide.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      while (true) {
        tcp::socket socket(io_);
        boost::system::error_code error;
        acceptor_.accept(socket, error);
        // The flag is tested after accept returns, so the destructor's wake-up connection ends the
        // loop here and is not served.
        std::lock_guard lock(mu_);
        if (stopping_) return;
        if (error) continue;
        connections_.emplace_back(
            [this, socket = std::move(socket)]() mutable { serve_(std::move(socket)); });
      }
    });
  }

  ~AcceptLoop() {
    {
      // The flag must be set before the wake-up connect; otherwise the thread would serve that
      // connection and block in accept again.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    // Wake the blocking accept with a connection of our own.
    try {
      asio::io_context io;
      tcp::socket wake(io);
      wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    } catch (...) {
    }
    // The accept thread is joined first because it appends to connections_; after that the list no
    // longer changes and can be walked without the lock.
    thread_.join();
    for (auto& connection : connections_) connection.join();
  }

  unsigned short port() const { return port_; }

 private:
  std::function<void(tcp::socket)> serve_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
};

}  // namespace

char patternByte(std::uint64_t offset) {
  // Offsets 0 and 1 give 'a' and 'h'. The division shifts the 26-byte cycle at each 4096-byte
  // block: offset 4096 gives 'v', where the product alone would give 'u'.
  return static_cast<char>('a' + (offset * 7 + offset / 4096) % 26);
}

// Ignores ASCII case and returns the first match, or null when the field is absent. The pointer
// refers into this request's own headers, so it must not outlive them.
const std::string* ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFoldASCII(key, name)) return &value;
  }
  return nullptr;
}

const TestCa& testCa() {
  // Removed with everything in it when the process ends.
  struct Made {
    TestCa ca;
    ~Made() {
      std::error_code ignored;
      std::filesystem::remove_all(ca.folder, ignored);
    }
  };
  // Initialisation of a function-local static runs once even when several threads call in; if it
  // throws, the next call tries again.
  static const Made kept = [] {
    TestCa made;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/zarmo-test-ca-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    made.folder = pattern;
    made.caCert = made.folder / "ca.pem";
    made.serverCert = made.folder / "server.pem";
    made.serverKey = made.folder / "server.key";
    std::string dir = made.folder.string();
    std::string quiet = " >/dev/null 2>&1";
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zarmo-test-ca"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        " -keyout " + dir + "/ca.key -out " + dir + "/ca.pem" + quiet);
    run("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " + dir +
        "/server.key -out " + dir + "/server.csr" + quiet);
    {
      // The names go in through a separate file because `openssl x509 -req` does not by default
      // carry extensions over from the request.
      std::FILE* ext = std::fopen((dir + "/server.ext").c_str(), "w");
      std::fputs("subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:download.test,DNS:provider.test\n"
                 "extendedKeyUsage=serverAuth\n", ext);
      std::fclose(ext);
    }
    // Needs the CA key, the signing request and the extension file from the steps above, so it
    // comes last.
    run("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir +
        "/ca.key -CAcreateserial -days 2 -extfile " + dir + "/server.ext -out " + dir +
        "/server.pem" + quiet);
    ::setenv("SSL_CERT_FILE", made.caCert.c_str(), 1);
    // Returned as a temporary so that it is built directly in `kept`; a named Made could be
    // copied, and the destructor of the extra object would delete the folder.
    return Made{made};
  }();
  return kept.ca;
}

// ---- TestServer ---------------------------------------------------------------------------------

struct TestServer::Impl {
  Handler handler;
  std::unique_ptr<asio::ssl::context> tls;
  mutable std::mutex mu;
  std::condition_variable stopped;
  bool stopping = false;
  std::vector<ReceivedRequest> requests;
  std::unique_ptr<AcceptLoop> loop;  // last: its threads use the members above

  void serve(tcp::socket socket);
  template <class Stream>
  void reply(Stream& stream);
};

TestServer::TestServer(Handler handler, Transport transport)
    : impl_(std::make_unique<Impl>()), transport_(transport) {
  impl_->handler = std::move(handler);
  if (transport == Transport::TLS) {
    const TestCa& ca = testCa();
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(ca.serverCert.string());
    impl_->tls->use_private_key_file(ca.serverKey.string(), asio::ssl::context::pem);
  }
  // Created last because a client may connect as soon as the loop listens, and the handler and TLS
  // context must be ready by then.
  impl_->loop = std::make_unique<AcceptLoop>([this](tcp::socket socket) {
    ++active_;
    impl_->serve(std::move(socket));
    --active_;
  });
  port_ = impl_->loop->port();
}

TestServer::~TestServer() {
  {
    // Setting the flag under the mutex keeps a reply that is about to wait from missing the
    // notification. Resetting the loop then joins the threads while the mutex and condition
    // variable still exist.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  impl_->loop.reset();
}

std::string TestServer::url(std::string_view path) const {
  std::string scheme = transport_ == Transport::TLS ? "https" : "http";
  return scheme + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void TestServer::Impl::serve(tcp::socket socket) {
  if (tls) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    boost::system::error_code error;
    stream.handshake(asio::ssl::stream_base::server, error);
    // A failed handshake drops the connection, and no request is recorded.
    if (!error) reply(stream);
  } else {
    reply(socket);
  }
}

template <class Stream>
void TestServer::Impl::reply(Stream& stream) {
  std::optional<ReceivedRequest> request = readRequest(stream);
  if (!request) return;
  {
    // Recorded before the handler and the delay, so a test can see a request whose reply is still
    // pending. The handler runs without this lock and may run on several threads at once, so it
    // must guard its own state.
    std::lock_guard lock(mu);
    requests.push_back(*request);
  }
  CannedReply canned = handler(*request);
  if (canned.delay.count() > 0) {
    std::unique_lock lock(mu);
    // True means the server is stopping, and the connection ends without a reply; a timeout gives
    // false and the reply goes on.
    if (stopped.wait_for(lock, canned.delay, [&] { return stopping; })) return;
  }
  // A generated body takes precedence over `body`. This is the full length even when the reply is
  // cut: 1000 bytes with cutAfter 100 declares 1000 and sends 100.
  std::uint64_t length = canned.generatedBytes > 0 ? canned.generatedBytes : canned.body.size();
  std::string out = "HTTP/1.1 " + std::to_string(canned.status) + " " + reasonPhrase(canned.status) + "\r\n";
  for (const auto& [name, value] : canned.headers) out += name + ": " + value + "\r\n";
  if (canned.declareLength) out += "Content-Length: " + std::to_string(length) + "\r\n";
  out += "Connection: close\r\n\r\n";
  boost::system::error_code error;
  writeAll(stream, out, error);

  std::uint64_t limit = length;
  // With both limits set the smaller one wins; the reply then holds first and cuts once the server
  // stops.
  for (auto stop : {canned.cutAfter, canned.holdAfter}) {
    if (stop) limit = std::min<std::uint64_t>(*stop, limit);
  }
  if (canned.generatedBytes > 0) {
    std::string chunk;
    for (std::uint64_t offset = 0; offset < limit && !error;) {
      // Chunks of at most 256 KiB keep memory use flat however large the generated body is.
      std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(256 * 1024, limit - offset));
      chunk.resize(size);
      for (std::size_t i = 0; i < size; ++i) chunk[i] = patternByte(offset + i);
      writeAll(stream, chunk, error);
      offset += size;
    }
  } else {
    writeAll(stream, std::string_view(canned.body).substr(0, limit), error);
  }
  if (canned.holdAfter) {
    std::unique_lock lock(mu);
    stopped.wait(lock, [&] { return stopping; });
  }
  if (canned.cutAfter) {
    // An abrupt end: no TLS close_notify, no orderly shutdown.
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
    return;
  }
  // Sends the TLS close_notify, which tells the client that a body without a declared length is
  // complete. A plain socket has no such call, hence the compile-time test.
  if constexpr (!std::is_same_v<Stream, tcp::socket>) stream.shutdown(error);
  boost::system::error_code ignored;
  stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
}

// ---- TestProxy ----------------------------------------------------------------------------------

namespace {

// Copies bytes both ways until either side closes.
void relay(tcp::socket& a, tcp::socket& b) {
  pollfd fds[2] = {{a.native_handle(), POLLIN, 0}, {b.native_handle(), POLLIN, 0}};
  char buffer[16 * 1024];
  // Also gives up after 30 seconds without traffic in either direction, so a forgotten tunnel
  // can't block its thread for good.
  while (::poll(fds, 2, 30000) > 0) {
    for (int i = 0; i < 2; ++i) {
      // A hang-up or error sets revents too; the read then reports it and ends the relay.
      if (fds[i].revents == 0) continue;
      tcp::socket& from = i == 0 ? a : b;
      tcp::socket& to = i == 0 ? b : a;
      boost::system::error_code error;
      std::size_t n = from.read_some(asio::buffer(buffer), error);
      if (error || n == 0) return;
      asio::write(to, asio::buffer(buffer, n), error);
      if (error) return;
    }
  }
}

// The port of a target such as "host:443" or "http://host:8080/path".
unsigned short targetPort(std::string target) {
  if (auto scheme = target.find("://"); scheme != std::string::npos) target = target.substr(scheme + 3);
  target = target.substr(0, target.find('/'));
  auto colon = target.rfind(':');
  return static_cast<unsigned short>(std::stoi(target.substr(colon + 1)));
}

}  // namespace

struct TestProxy::Impl {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  std::unique_ptr<AcceptLoop> loop;

  void serve(tcp::socket client) {
    asio::streambuf buffer;
    std::string head = readHead(client, buffer);
    if (head.empty()) return;
    ReceivedRequest request = parseHead(head);
    {
      // Logged before connecting, so requestLines also shows requests that end in a 502.
      std::lock_guard lock(mu);
      lines.push_back(request.method + " " + request.target);
    }
    asio::io_context io;
    tcp::socket upstream(io);
    boost::system::error_code error;
    upstream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), targetPort(request.target)), error);
    if (error) {
      // writeAll skips its work while an error is set, so the connect error is cleared to let the
      // 502 go out.
      error.clear();
      writeAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", error);
      return;
    }
    // A CONNECT head is meant for the proxy and is not passed on; another request's head is
    // forwarded unchanged, so the server sees the absolute-form target.
    if (request.method == "CONNECT") {
      writeAll(client, "HTTP/1.1 200 Connection established\r\n\r\n", error);
    } else {
      writeAll(upstream, head, error);
    }
    if (!error) relay(client, upstream);
  }
};

TestProxy::TestProxy() : impl_(std::make_unique<Impl>()) {
  impl_->loop = std::make_unique<AcceptLoop>([impl = impl_.get()](tcp::socket client) {
    impl->serve(std::move(client));
  });
}

// Joins the connection threads, so it waits while a tunnel is open, until a side closes or the
// relay times out.
TestProxy::~TestProxy() { impl_->loop.reset(); }

std::string TestProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->loop->port()); }

std::vector<std::string> TestProxy::requestLines() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lines;
}

// ---- ScopedEnv ----------------------------------------------------------------------------------

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change below, since setenv may invalidate the pointer from getenv. An empty
  // old_ means the variable was unset, which differs from set to "".
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Objects for the same name must end in reverse order of creation, or an outer value is restored
// too early. The environment is shared by the whole process, so other threads see the change.
ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace zarmo::test
