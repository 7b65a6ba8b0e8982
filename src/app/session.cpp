#include "app/session.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "app/http_framing.h"

namespace zarmo::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::size_t kHeaderLimit = 16384;
constexpr std::size_t kBodyLimit = 32768;
// Body bytes past the limit that are read and dropped to keep the connection usable; a longer
// body closes the connection after the reply.
constexpr std::size_t kDiscardLimit = 256 * 1024;

// The deadlines of each phase: a connection's first request counts from its acceptance, so a
// newcomer has kFirstHeaderTime in all to send its header. One that has never presented the token
// gets the shorter ones: it is a page file's fetch at most, or a program without the token.
struct Deadlines {
  std::chrono::seconds header, request, write, idle;
};
constexpr Deadlines kTrusted{kFirstHeaderTime, std::chrono::seconds(30),
                             std::chrono::seconds(45), std::chrono::seconds(60)};
constexpr Deadlines kUntrusted{kFirstHeaderTime, std::chrono::seconds(10),
                               std::chrono::seconds(15), std::chrono::seconds(10)};

const Deadlines& deadlinesFor(const ConnectionStanding& standing) {
  return standing.trusted ? kTrusted : kUntrusted;
}

// How long a closing connection keeps reading so that the peer sees the reply, not a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// The system's send buffer for a connection, far above the largest reply yet far below what
// loopback would grant (megabytes): a client that never reads is met by the write deadline after
// a few replies, not after megabytes pushed to it.
constexpr int kSendBuffer = 64 * 1024;
// How long before a write's deadline the send guard shuts the socket down (see sendGuard_).
constexpr auto kSendGuardLead = std::chrono::milliseconds(100);

// What the idle wait takes at most: the start of the next request, read on by the parser.
constexpr std::size_t kIdleReadSize = 4096;

std::string text(beast::string_view view) { return std::string(view.data(), view.size()); }

HeaderList listOf(const http::fields& fields) {
  HeaderList list;
  for (const auto& field : fields) list.emplace_back(text(field.name_string()), text(field.value()));
  return list;
}

// The connection is gone: the client closed or reset it, a deadline passed (the stream has closed
// the socket), or it was aborted.
bool connectionEnded(const error_code& ec) {
  return ec == beast::error::timeout || ec == http::error::end_of_stream ||
         ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::bad_descriptor;
}

}  // namespace



std::string peekWaiting(tcp::socket& socket) {
  error_code ec;
  const std::size_t available = socket.available(ec);
  if (ec || available == 0) return {};
  std::string bytes(std::min(available, kHeaderLimit + 4), '\0');
  const std::size_t peeked = socket.receive(asio::buffer(bytes), tcp::socket::message_peek, ec);
  bytes.resize(ec ? 0 : peeked);
  return bytes;
}

Session::Session(Core& core, tcp::socket socket, Clock::time_point accepted)
    : core_(core),
      stream_(std::move(socket)),
      reader_(stream_.socket()),
      sendGuard_(core_.io),
      accepted_(accepted) {
  standing_ = {.phase = Phase::idle, .phaseSince = accepted, .requestStart = accepted};
}

void Session::start() {
  core_.sessions.insert(this);
  awaitNextRequest();
}

void Session::shutdownNow() {
  abort();
  context_.cancel();
}

// A close cancels pending reads (Windows completes them with operation_aborted); only a send
// needs the cancel and shutdown first. Sparing them matters under Wine, where each is a round
// trip to the Wine server and a program without the token can make the listener end thousands of
// connections a second.
void Session::abort() {
  if (sending_) endSend();
  stream_.close();
}

// Cancels the send under way and shuts the socket down: under Wine a close alone, or a shutdown
// alone, leaves a send to a client that never reads pending.
void Session::endSend() {
  error_code ignored;
  stream_.socket().cancel(ignored);
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Exact on every system: the session reads its requests through reader_, so what a client has
// sent is either in buffer_ or still waiting in its socket.
ConnectionStanding Session::closerLook(Clock::time_point now) {
  ConnectionStanding& looked = standing_;
  if (looked.phase == Phase::closing || looked.arrived) return looked;
  if (looked.phase == Phase::body) {
    const auto remaining = parser_->content_length_remaining();
    error_code ec;
    const std::size_t waiting = buffer_.size() + stream_.socket().available(ec);
    looked.arrived = remaining && !ec && waiting >= *remaining;
    return looked;
  }
  if (looked.phase != Phase::idle && looked.phase != Phase::head) return looked;
  const Shown shown =
      shownBy(beast::buffers_to_string(buffer_.data()) + peekWaiting(stream_.socket()),
              core_.tokenCheck);
  if (shown == Shown::nothing) return looked;
  if (looked.phase == Phase::idle) {
    looked.phase = Phase::head;
    looked.phaseSince = now;
    if (servedOne_) looked.requestStart = now;
  }
  looked.arrived = shown >= Shown::head;
  looked.trusted = looked.trusted || shown == Shown::token;
  return looked;
}

void Session::enter(Phase phase) {
  standing_.phase = phase;
  standing_.phaseSince = Clock::now();
  standing_.arrived = false;
}

void Session::finish() {
  sendGuard_.cancel();
  stream_.close();
  core_.sessions.erase(this);
}

// Between requests, and before the first (a newcomer that has sent nothing is idle): wait at most
// the idle time for the next request to begin; bytes already read go straight on. The connection
// counts as idle until the read brings the first bytes.
void Session::awaitNextRequest() {
  if (buffer_.size() > 0) return readHeader();
  const Deadlines& deadlines = deadlinesFor(standing_);
  if (servedOne_) {
    enter(Phase::idle);
    reader_.expiresAt(Clock::now() + deadlines.idle);
  } else {  // idle since its acceptance
    reader_.expiresAt(accepted_ + deadlines.header);
  }
  reader_.async_read_some(buffer_.prepare(kIdleReadSize),
                          [self = shared_from_this()](error_code ec, std::size_t bytes) {
                            self->buffer_.commit(bytes);
                            if (ec || self->core_.closed) return self->finish();
                            self->readHeader();
                          });
}

void Session::readHeader() {
  enter(Phase::head);
  standing_.requestStart = servedOne_ ? standing_.phaseSince : accepted_;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // enforced here
  body_.clear();
  discarded_ = 0;
  closeAfterReply_ = false;
  reader_.expiresAt(standing_.requestStart + deadlinesFor(standing_).header);
  http::async_read_header(reader_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t bytes) {
                            self->onHeader(ec, bytes);
                          });
}

// Beast checks its header limit against what is left of it at each read, so a header that
// arrives in pieces can pass it; the total the parser consumed is checked here as well.
void Session::onHeader(error_code ec, std::size_t headerBytes) {
  if (core_.closed) return finish();
  if (ec == http::error::header_limit || (!ec && headerBytes > kHeaderLimit)) {
    return rejectAndClose(http::status::request_header_fields_too_large,
                          "431 Request Header Fields Too Large");
  }
  if (connectionEnded(ec)) return finish();
  const auto& header = parser_->get();
  if (ec || !transferEncodingFrames(header.version(), header)) {
    return rejectAndClose(http::status::bad_request, "400 Bad Request");
  }
  if (!standing_.trusted && core_.tokenCheck) {
    standing_.trusted = core_.tokenCheck(listOf(header));
    // No route takes a body from a caller without the token: such a request is answered (refused)
    // on its head and the connection closed after, its body never read, so a program trickling
    // bodies holds no session.
    if (!standing_.trusted && !parser_->is_done()) {
      closeAfterReply_ = true;
      return dispatch();
    }
  }
  if (!parser_->is_done()) enter(Phase::body);
  const auto deadline = standing_.requestStart + deadlinesFor(standing_).request;
  reader_.expiresAt(deadline);
  if (!parser_->is_done() && beast::iequals(header[http::field::expect], "100-continue")) {
    auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                      header.version());
    stream_.expires_at(deadline);
    prepareSend(deadline);
    http::async_write(stream_, *interim,
                      [self = shared_from_this(), interim](error_code ec, std::size_t) {
                        self->sendDone();
                        if (ec) return self->finish();
                        self->readBody();
                      });
    return;
  }
  readBody();
}

void Session::readBody() {
  if (parser_->is_done()) return dispatch();
  parser_->get().body().data = chunk_.data();
  parser_->get().body().size = chunk_.size();
  http::async_read(reader_, buffer_, *parser_,
                   [self = shared_from_this()](error_code ec, std::size_t) { self->onBody(ec); });
}

void Session::onBody(error_code ec) {
  if (core_.closed) return finish();
  if (ec && ec != http::error::need_buffer) {
    if (connectionEnded(ec) || ec == http::error::partial_message) return finish();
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

// Answers through the triage, or hands the work to its lane.
void Session::dispatch() {
  enter(Phase::working);
  // A handler's time is bounded by its route; the hang-up watch reads without a deadline.
  stream_.expires_never();
  servedOne_ = true;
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
  request.headers = listOf(header);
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
    return writeResponse(plainReply(500, "500 Internal Server Error\n"));
  }
  if (response.trusted) standing_.trusted = true;
  if (!work.handler) return writeResponse(std::move(response));
  handOver(std::move(work), std::move(request), std::move(response));
}

// Queues the handler in its lane, or refuses at once when a lane that must not queue is full,
// and watches the connection meanwhile.
void Session::handOver(HTTPServer::Work work, HTTPRequest request, HTTPResponse response) {
  const auto lane = static_cast<std::size_t>(work.lane);
  const LaneShape shape = laneShape(work.lane);
  if (shape.refusesWhenFull && core_.running[lane] >= shape.workers) {
    if (!work.whenFull) return writeResponse(plainReply(503, "503 Service Unavailable\n"));
    try {
      work.whenFull(response);
    } catch (...) {
      return writeResponse(plainReply(500, "500 Internal Server Error\n"));
    }
    return writeResponse(std::move(response));
  }
  ++core_.running[lane];
  watchForHangUp();
  asio::post(*core_.lanes[lane], [self = shared_from_this(), request = std::move(request),
                                  response = std::move(response),
                                  handler = std::move(work.handler), lane]() mutable {
    try {
      handler(request, response);
    } catch (...) {
      response = self->plainReply(500, "500 Internal Server Error\n");
    }
    Core& core = self->core_;
    // The connection now belongs to the I/O thread alone.
    asio::post(core.io, [self = std::move(self), response = std::move(response), lane]() mutable {
      --self->core_.running[lane];
      self->writeResponse(std::move(response));
    });
  });
}

HTTPResponse Session::plainReply(unsigned status, std::string body) const {
  HTTPResponse response;
  response.status = status;
  response.headers = core_.commonHeaders;
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(body);
  return response;
}

// While the handler runs, the connection reads on: bytes are the next requests (kept for later, up
// to a bound) and the end of the stream or an error is the client hanging up, which cancels the
// handler's context.
void Session::watchForHangUp() {
  watching_ = true;
  stream_.async_read_some(asio::buffer(chunk_),
                          [self = shared_from_this()](error_code ec, std::size_t bytes) {
                            self->onWatch(ec, bytes);
                          });
}

void Session::onWatch(error_code ec, std::size_t bytes) {
  watching_ = false;
  if (keepAlive_) {
    asio::buffer_copy(buffer_.prepare(bytes), asio::buffer(chunk_.data(), bytes));
    buffer_.commit(bytes);
  }
  // The reply was held back until this read ended (it was cancelled for it), so that the stream
  // never reads and writes at once and the next request's read starts after this one.
  if (replyDue_) {
    HTTPResponse response = std::move(*replyDue_);
    replyDue_.reset();
    return writeResponse(std::move(response));
  }
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    context_.cancel();
    return;
  }
  if (buffer_.size() <= kHeaderLimit * 4) watchForHangUp();
}

void Session::writeResponse(HTTPResponse response) {
  if (watching_) {
    replyDue_ = std::move(response);
    error_code ignored;
    stream_.socket().cancel(ignored);
    return;
  }
  if (core_.closed || !stream_.socket().is_open()) {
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

http::response<http::string_body> closingReply(const Core& core, http::status status,
                                               std::string_view text) {
  http::response<http::string_body> reply(status, 11);
  for (const auto& [name, value] : core.commonHeaders) reply.insert(name, value);
  reply.set(http::field::content_type, "text/plain; charset=utf-8");
  reply.body() = std::string(text);
  reply.keep_alive(false);
  reply.prepare_payload();
  return reply;
}

void Session::rejectAndClose(http::status status, std::string_view text) {
  keepAlive_ = false;
  send(std::make_shared<http::response<http::string_body>>(closingReply(core_, status, text)));
}

template <class Reply>
void Session::send(std::shared_ptr<Reply> reply, std::function<void()> afterSent) {
  enter(Phase::writing);
  const auto deadline = Clock::now() + deadlinesFor(standing_).write;
  stream_.expires_at(deadline);
  prepareSend(deadline);
  http::async_write(stream_, *reply,
                    [self = shared_from_this(), reply,
                     afterSent = std::move(afterSent)](error_code ec, std::size_t) {
                      self->sendDone();
                      if (afterSent) afterSent();
                      if (ec || self->core_.closed) return self->finish();
                      if (!self->keepAlive_) return self->closeGracefully();
                      self->awaitNextRequest();
                    });
}

// Before each send: the send buffer is sized on the first (a connection that never gets a reply,
// such as a silent one the listener ends, never pays for the call), and the guard is armed. A
// moment before the stream's write deadline, a send still waiting on its client is cancelled and
// the socket shut down (under Wine a shutdown alone waits for the send); the write's completion
// then finishes the connection.
void Session::prepareSend(Clock::time_point deadline) {
  if (!sendBufferSized_) {
    error_code ignored;
    stream_.socket().set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
    sendBufferSized_ = true;
  }
  sending_ = true;
  sendGuard_.expires_at(deadline - kSendGuardLead);
  sendGuard_.async_wait([self = shared_from_this()](error_code ec) {
    // A guard that fired as its send completed finds the expiry moved past now, and stays still.
    if (ec || Clock::now() < self->sendGuard_.expiry()) return;
    self->endSend();
  });
}

void Session::sendDone() {
  sending_ = false;
  sendGuard_.expires_at(Clock::time_point::max());
}

// Sends FIN, then drops whatever the client still sends for a short while before closing, so a
// client that is still sending sees the reply rather than a reset.
void Session::closeGracefully() {
  enter(Phase::closing);
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  drain();
}

void Session::drain() {
  stream_.async_read_some(asio::buffer(chunk_),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                            if (ec || self->core_.closed) return self->finish();
                            self->drain();
                          });
}

}  // namespace zarmo::server
