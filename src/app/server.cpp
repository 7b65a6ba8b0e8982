// The loopback HTTP/1.1 server on Boost.Beast. One I/O thread drives every connection
// asynchronously, each with its own deadline timer, so idle or half-sent connections cost nothing
// but a socket. The triage answers quick requests right there; the rest go to their lane (an Asio
// thread pool), which hands the response back to the I/O thread. While a handler runs, the
// connection is watched for the client going away, which cancels the request's context.
#include <utility>  // before Asio: Boost 1.74 needs it under C++23

#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <set>
#include <system_error>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/server.h"
#include "os/os.h"

namespace zarmo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A socket error's text: system errors through the OS layer (Boost words them in the ANSI code
// page on Windows).
std::string errorText(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return ec.message();
  return os::errorText(std::error_code(ec.value(), std::system_category()));
}
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr std::size_t kHeaderLimit = 16384;
constexpr std::size_t kBodyLimit = 32768;
// Body bytes past the limit that are read and dropped to keep the connection usable; a longer
// body closes the connection after the reply.
constexpr std::size_t kDiscardLimit = 256 * 1024;
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(45);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// Open connections at most. A new one beyond it takes the place of the connection idle longest
// between requests (failing that, the one longest at reading its request, then the one whose
// reply has waited longest on its client), so that no number of idle, slow or never-reading
// connections keeps a real client out, and the descriptors never run out. Connections whose
// handler is at work are never taken, nor those that began reading a request less than the grace
// below ago, so that a burst of newcomers cuts off no request that came before it; the newcomers
// wait in the backlog meanwhile. Kept low because under Wine a few hundred sends waiting on
// clients that never read delay every deadline by many seconds; a hundred delay them far less.
constexpr std::size_t kMaxConnections = 128;
constexpr auto kReadingGrace = std::chrono::seconds(1);
// How long a closing connection keeps reading so that the peer sees the reply, not a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// The system's send buffer for a connection, far above the largest reply yet far below what
// loopback would grant (megabytes): a client that never reads is met by the write deadline after
// a few replies, not after megabytes pushed to it.
constexpr int kSendBuffer = 64 * 1024;
// Connections taken from the backlog in one turn of the I/O thread, at most.
constexpr std::size_t kAcceptsPerTurn = 2 * kMaxConnections;
// How soon accepting tries again after running out of descriptors or room.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

class Session;

constexpr std::size_t kLaneCount = 3;

// A lane's threads, and whether a request that finds them all busy is refused at once: only
// local-file work, which ends in moments, may queue.
struct LaneShape {
  int workers;
  bool refusesWhenFull;
};

constexpr LaneShape laneShape(HTTPServer::Lane lane) {
  switch (lane) {
    case HTTPServer::Lane::files: return {HTTPServer::kFilesWorkers, false};
    case HTTPServer::Lane::programs: return {HTTPServer::kProgramsWorkers, true};
    case HTTPServer::Lane::provider: return {HTTPServer::kProviderWorkers, true};
  }
  return {1, true};
}

// What the server and its connections share. The io_context goes last: destroying it destroys
// the pending operations and with them the connections they hold.
struct Core {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  HTTPServer::Triage triage;
  HeaderList commonHeaders;
  bool closed = false;                // I/O thread only
  std::set<Session*> sessions;        // I/O thread only
  std::optional<std::string> failure; // I/O thread only
  // The lanes, made by serve(), one per HTTPServer::Lane. Each running count is kept on the I/O
  // thread: it grows when a request is handed over and shrinks when its response is back.
  std::array<std::optional<asio::thread_pool>, kLaneCount> lanes;
  std::array<int, kLaneCount> running{};  // I/O thread only

  // Drops the work that has not started and joins the lanes' threads once their current handler
  // has returned (closeAll() has cancelled those handlers' contexts).
  void stopLanes() {
    for (auto& lane : lanes) {
      if (!lane) continue;
      lane->stop();
      lane->join();
    }
  }

  // Closes the listener and every connection and cancels running handlers' contexts. I/O thread,
  // or any thread once the I/O thread has stopped.
  void closeAll();

  // Ends the connection that may best make room for a new one; false when none may be taken.
  // I/O thread only.
  bool evictOne();
};

std::string text(beast::string_view view) { return std::string(view.data(), view.size()); }

// Percent-decodes a URL path; nullopt for a malformed escape.
std::optional<std::string> decodePath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex(text[i + 1]), low = hex(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Whether the request's Transfer-Encoding (if any) frames its body soundly: only HTTP/1.1 may
// use one, and its final coding must be chunked, applied once. Any other would leave the body's
// end unknown, so its bytes could be read as the next request.
bool transferEncodingFrames(const http::request_parser<http::buffer_body>::value_type& header) {
  if (header.count(http::field::transfer_encoding) == 0) return true;
  if (header.version() < 11) return false;
  int chunked = 0;
  bool lastIsChunked = false;
  auto [first, last] = header.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    http::opt_token_list codings(field->value());
    if (!http::validate_list(codings)) return false;  // parameters included: none is needed
    for (auto coding : codings) {
      lastIsChunked = beast::iequals(coding, "chunked");
      chunked += lastIsChunked ? 1 : 0;
    }
  }
  return lastIsChunked && chunked == 1;
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Core& core, tcp::socket socket)
      : core_(core), socket_(std::move(socket)), timer_(core_.io) {}

  void start() {
    core_.sessions.insert(this);
    // Only the hang-up watch reads synchronously, and it must never block the I/O thread.
    error_code ignored;
    socket_.non_blocking(true, ignored);
    socket_.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
    readHeader();
  }

  // Called by the server's close(), on the I/O thread.
  void shutdownNow() {
    abort();
    timer_.cancel();
    context_.cancel();
  }

  // What the connection is doing, for choosing which one makes room at the cap.
  enum class Phase {
    idle,     // between requests, or closing
    reading,  // reading a request
    working,  // a handler works on the request
    writing,  // its reply is on its way (a client that never reads keeps it here)
  };
  Phase phase() const { return phase_; }
  Clock::time_point phaseSince() const { return phaseSince_; }

  // Ends the connection now: its pending operations are cancelled and the socket shut down
  // before it is closed, so that a send waiting on a client that never reads ends here as well
  // (under Wine a close alone leaves such a send pending, holding the connection).
  void abort() {
    error_code ignored;
    socket_.cancel(ignored);
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  void enter(Phase phase) {
    phase_ = phase;
    phaseSince_ = Clock::now();
  }

  // One deadline at a time: when it passes, the connection is aborted and the pending operation
  // fails.
  void setDeadline(Clock::time_point deadline) {
    ++deadlineGeneration_;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), generation = deadlineGeneration_](error_code ec) {
      if (!ec && generation == self->deadlineGeneration_) self->abort();
    });
  }

  void finish() {
    error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
    core_.sessions.erase(this);
  }

  // Between requests: wait at most the idle time for the next one to begin.
  void awaitNextRequest() {
    if (buffer_.size() > 0) return readHeader();
    enter(Phase::idle);
    setDeadline(Clock::now() + kIdleTimeout);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec || self->core_.closed) return self->finish();
      self->readHeader();
    });
  }

  void readHeader() {
    enter(Phase::reading);
    requestStart_ = phaseSince_;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // enforced here
    body_.clear();
    discarded_ = 0;
    closeAfterReply_ = false;
    setDeadline(requestStart_ + kHeaderTimeout);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t bytes) {
                              self->onHeader(ec, bytes);
                            });
  }

  // Beast checks its header limit against what is left of it at each read, so a header that
  // arrives in pieces can pass it; the total the parser consumed is checked here as well.
  void onHeader(error_code ec, std::size_t headerBytes) {
    if (core_.closed) return finish();
    if (ec == http::error::header_limit || (!ec && headerBytes > kHeaderLimit)) {
      return rejectAndClose(http::status::request_header_fields_too_large,
                            "431 Request Header Fields Too Large");
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::bad_descriptor) {
      return finish();
    }
    if (ec || !transferEncodingFrames(parser_->get())) {
      return rejectAndClose(http::status::bad_request, "400 Bad Request");
    }
    setDeadline(requestStart_ + kRequestTimeout);
    const auto& header = parser_->get();
    if (!parser_->is_done() && beast::iequals(header[http::field::expect], "100-continue")) {
      auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                        header.version());
      http::async_write(socket_, *interim,
                        [self = shared_from_this(), interim](error_code ec, std::size_t) {
                          if (ec) return self->finish();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return dispatch();
    parser_->get().body().data = chunk_.data();
    parser_->get().body().size = chunk_.size();
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       self->onBody(ec);
                     });
  }

  void onBody(error_code ec) {
    if (core_.closed) return finish();
    if (ec && ec != http::error::need_buffer) {
      if (ec == asio::error::operation_aborted || ec == asio::error::eof ||
          ec == http::error::partial_message || ec == asio::error::connection_reset ||
          ec == asio::error::bad_descriptor) {
        return finish();
      }
      return rejectAndClose(http::status::bad_request, "400 Bad Request");
    }
    std::size_t received = chunk_.size() - parser_->get().body().size;
    std::size_t kept = std::min(received, kBodyLimit - body_.size());
    body_.append(chunk_.data(), kept);
    discarded_ += received - kept;
    if (discarded_ > kDiscardLimit) {
      closeAfterReply_ = true;
      return dispatch();
    }
    readBody();
  }

  // Answers through the triage, or queues the handler for a worker and watches the connection
  // meanwhile.
  void dispatch() {
    enter(Phase::working);
    timer_.cancel();
    ++deadlineGeneration_;
    const auto& header = parser_->get();
    HTTPRequest request;
    request.method = text(header.method_string());
    std::string target = text(header.target());
    auto path = target.empty() || target.front() != '/'
                    ? std::nullopt
                    : decodePath(std::string_view(target).substr(0, target.find('?')));
    if (!path || header.count(http::field::host) > 1) {
      return rejectAndClose(http::status::bad_request, "400 Bad Request");
    }
    request.path = std::move(*path);
    for (const auto& field : header) {
      request.headers.emplace_back(text(field.name_string()), text(field.value()));
    }
    request.body = std::move(body_);
    context_ = Context();
    request.context = context_;
    request.arrived = Clock::now();
    keepAlive_ = header.keep_alive() && !closeAfterReply_;
    isHead_ = header.method() == http::verb::head;
    version_ = header.version();

    HTTPResponse response;
    response.headers = core_.commonHeaders;
    HTTPServer::Work work;
    try {
      work = core_.triage(request, response);
    } catch (...) {
      return writeResponse(internalError());
    }
    if (!work.handler) return writeResponse(std::move(response));

    const auto lane = static_cast<std::size_t>(work.lane);
    const LaneShape shape = laneShape(work.lane);
    if (shape.refusesWhenFull && core_.running[lane] >= shape.workers) {
      if (!work.whenFull) return writeResponse(laneFull());
      try {
        work.whenFull(response);
      } catch (...) {
        return writeResponse(internalError());
      }
      return writeResponse(std::move(response));
    }
    ++core_.running[lane];
    watchForHangUp();
    asio::post(*core_.lanes[lane],
               [self = shared_from_this(), request = std::move(request),
                response = std::move(response), handler = std::move(work.handler),
                lane]() mutable {
                 try {
                   handler(request, response);
                 } catch (...) {
                   response = self->internalError();
                 }
                 Core& core = self->core_;
                 // The connection now belongs to the I/O thread alone.
                 asio::post(core.io, [self = std::move(self), response = std::move(response),
                                      lane]() mutable {
                   --self->core_.running[lane];
                   self->writeResponse(std::move(response));
                 });
               });
  }

  HTTPResponse internalError() const { return plainReply(500, "500 Internal Server Error\n"); }
  HTTPResponse laneFull() const { return plainReply(503, "503 Service Unavailable\n"); }

  HTTPResponse plainReply(unsigned status, std::string body) const {
    HTTPResponse response;
    response.status = status;
    response.headers = core_.commonHeaders;
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    response.body = std::move(body);
    return response;
  }

  // While the handler runs, a readable socket means either more requests (kept for later) or the
  // client hanging up, which cancels the handler's context.
  void watchForHangUp() {
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (!self->watching_ || ec) return;
      std::array<char, 4096> scratch;
      error_code readError;
      std::size_t n = self->socket_.read_some(asio::buffer(scratch), readError);
      if (readError == asio::error::would_block) return self->watchForHangUp();
      if (readError) {
        self->context_.cancel();
        self->watching_ = false;
        return;
      }
      if (self->keepAlive_) {
        auto target = self->buffer_.prepare(n);
        asio::buffer_copy(target, asio::buffer(scratch.data(), n));
        self->buffer_.commit(n);
      }
      if (self->buffer_.size() <= kHeaderLimit * 4) self->watchForHangUp();
    });
  }

  void writeResponse(HTTPResponse response) {
    if (watching_) {
      watching_ = false;
      error_code ignored;
      socket_.cancel(ignored);
    }
    if (core_.closed || !socket_.is_open()) {
      if (response.afterSent) response.afterSent();
      return finish();
    }
    if (response.closeAfter) keepAlive_ = false;
    auto reply = std::make_shared<http::response<http::string_body>>();
    reply->version(version_);
    reply->result(response.status);
    for (auto& [name, value] : response.headers) reply->insert(name, value);
    reply->keep_alive(keepAlive_);
    if (response.status == 204 || response.status == 304) {
      // These replies never carry a body nor its length.
    } else if (isHead_) {
      reply->content_length(response.body.size());
    } else {
      reply->body() = std::move(response.body);
      reply->prepare_payload();
    }
    send(reply, std::move(response.afterSent));
  }

  void rejectAndClose(http::status status, std::string_view text) {
    auto reply = std::make_shared<http::response<http::string_body>>(status, 11);
    for (auto& [name, value] : core_.commonHeaders) reply->insert(name, value);
    reply->set(http::field::content_type, "text/plain; charset=utf-8");
    reply->body() = std::string(text);
    reply->keep_alive(false);
    reply->prepare_payload();
    keepAlive_ = false;
    send(reply);
  }

  template <class Reply>
  void send(std::shared_ptr<Reply> reply, std::function<void()> afterSent = {}) {
    enter(Phase::writing);
    setDeadline(Clock::now() + kWriteTimeout);
    http::async_write(socket_, *reply,
                      [self = shared_from_this(), reply,
                       afterSent = std::move(afterSent)](error_code ec, std::size_t) {
                        if (afterSent) afterSent();
                        if (ec || self->core_.closed) return self->finish();
                        if (!self->keepAlive_) return self->closeGracefully();
                        self->awaitNextRequest();
                      });
  }

  // Sends FIN, then drops whatever the client still sends for a short while before closing, so a
  // client that is still sending sees the reply rather than a reset.
  void closeGracefully() {
    enter(Phase::idle);
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    setDeadline(Clock::now() + kLingerTime);
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(chunk_),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (ec || self->core_.closed) return self->finish();
                              self->drain();
                            });
  }

  Core& core_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  unsigned deadlineGeneration_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::array<char, 8192> chunk_;
  std::string body_;
  std::size_t discarded_ = 0;
  Clock::time_point requestStart_;
  Phase phase_ = Phase::reading;
  Clock::time_point phaseSince_ = Clock::now();
  Context context_;
  bool closeAfterReply_ = false;
  bool keepAlive_ = true;
  bool isHead_ = false;
  bool watching_ = false;
  unsigned version_ = 11;
};

void Core::closeAll() {
  if (closed) return;
  closed = true;
  error_code ignored;
  acceptor.close(ignored);
  for (Session* session : sessions) session->shutdownNow();
  io.stop();
}

bool Core::evictOne() {
  Session* chosen = nullptr;
  // Idle first, then reading, then writing; the longest in its phase first.
  auto rank = [](const Session* session) {
    return std::pair(static_cast<int>(session->phase()), session->phaseSince());
  };
  const auto graceStart = Clock::now() - kReadingGrace;
  for (Session* session : sessions) {
    if (session->phase() == Session::Phase::working) continue;
    if (session->phase() == Session::Phase::reading && session->phaseSince() > graceStart) continue;
    if (chosen == nullptr || rank(session) < rank(chosen)) chosen = session;
  }
  if (chosen == nullptr) return false;
  // It leaves the count now; its pending operation fails and finishes it on its own.
  chosen->abort();
  sessions.erase(chosen);
  return true;
}

// Errors after which accepting can go on (the same ones a busy system reports now and then).
bool temporaryAcceptError(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::try_again ||
         ec == asio::error::interrupted;
}

class BeastServer final : public HTTPServer {
 public:
  explicit BeastServer(std::unique_ptr<Core> core) : core_(std::move(core)) {}

  // Only once serve() has returned, or was never called: nothing else runs the I/O then.
  ~BeastServer() override { core_->closeAll(); }

  std::string address() const override {
    error_code ec;
    auto endpoint = core_->acceptor.local_endpoint(ec);
    return "127.0.0.1:" + std::to_string(ec ? 0 : endpoint.port());
  }

  Status serve(Triage triage) override {
    core_->triage = std::move(triage);
    Status served;
    try {
      for (auto lane : {Lane::files, Lane::programs, Lane::provider}) {
        core_->lanes[static_cast<std::size_t>(lane)].emplace(laneShape(lane).workers);
      }
      accept();
      core_->io.run();
    } catch (const std::system_error& e) {
      served = fail(std::string("http: ") + os::errorText(e.code()));
    } catch (const std::exception& e) {
      served = fail(std::string("http: ") + e.what());
    }
    // No handler runs once serve() has returned: the connections are closed (which cancels the
    // running handlers' contexts), queued handlers are dropped and the lanes joined.
    core_->closeAll();
    core_->stopLanes();
    if (!served) return served;
    if (core_->failure) return fail(*core_->failure);
    return {};
  }

  void close() override {
    asio::post(core_->io, [core = core_.get()] { core->closeAll(); });
  }

 private:
  // Each wake-up takes every connection already waiting, not one: an accept completion queues
  // behind every other connection's, so taking one per turn leaves a client that arrives after a
  // burst waiting in the backlog for as many turns as the burst had connections (seconds under
  // Wine). At the cap with no connection that may make room, accepting pauses: the newcomer waits
  // rather than being turned away.
  void accept() {
    core_->acceptor.async_accept(
        [this, core = core_.get()](error_code ec, tcp::socket socket) {
          if (core->closed) return;
          for (std::size_t taken = 0; !ec; ++taken) {
            if (!admit(socket)) return awaitRoom(std::move(socket));
            if (taken == kAcceptsPerTurn) break;
            socket = tcp::socket(core->io);
            core->acceptor.accept(socket, ec);  // the acceptor does not block
            if (ec == asio::error::would_block) ec = {};
            if (!ec && !socket.is_open()) break;
          }
          if (!ec) return accept();
          if (temporaryAcceptError(ec)) return later([this] { accept(); });
          core->failure = "accept tcp " + address() + ": " + errorText(ec);
          core->io.stop();
        });
  }

  // Starts the connection's session if there is room or room can be made; false otherwise.
  bool admit(tcp::socket& socket) {
    if (core_->sessions.size() >= kMaxConnections && !core_->evictOne()) return false;
    std::make_shared<Session>(*core_, std::move(socket))->start();
    return true;
  }

  void awaitRoom(tcp::socket socket) {
    auto waiting = std::make_shared<tcp::socket>(std::move(socket));
    later([this, waiting] {
      if (!admit(*waiting)) return awaitRoom(std::move(*waiting));
      accept();
    });
  }

  template <class Step>
  void later(Step step) {
    auto timer = std::make_shared<asio::steady_timer>(core_->io, kAcceptRetry);
    timer->async_wait([this, timer, step = std::move(step)](error_code) {
      if (!core_->closed) step();
    });
  }

  std::unique_ptr<Core> core_;
};

}  // namespace

Result<std::unique_ptr<HTTPServer>> HTTPServer::listen(HeaderList commonHeaders) {
  auto core = std::make_unique<Core>();
  core->commonHeaders = std::move(commonHeaders);
  error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  core->acceptor.open(endpoint.protocol(), ec);
  if (!ec) core->acceptor.bind(endpoint, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) core->acceptor.non_blocking(true, ec);
  if (ec) return fail("listen tcp4 127.0.0.1:0: " + errorText(ec));
  return std::unique_ptr<HTTPServer>(new BeastServer(std::move(core)));
}

}  // namespace zarmo
