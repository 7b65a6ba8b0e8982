// One connection of the server, in the shape of Beast's advanced server example: it owns itself
// (each pending operation holds it through shared_from_this) and its beast::tcp_stream, reads
// requests with Beast's parser under the header and body limits, hands each to the triage and,
// when the triage leaves work, to that work's lane, and writes the reply. Every phase has a
// deadline, set on the stream before the phase's operation starts; a connection that has never
// presented the token gets the shorter ones. While a handler runs, the connection is watched for
// the client going away, which cancels the request's context.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/eviction_policy.h"
#include "app/ready_stream.h"
#include "app/server_core.h"
#include "base/context.h"

namespace zarmo::server {

// How long a connection has from its acceptance to send its first request's header, and from the
// start of each later request to finish its header.
inline constexpr std::chrono::seconds kFirstHeaderTime{5};

// The bytes that have arrived on a socket and wait unread (up to a head's limit), without taking
// them: one system call when none have come, two when some have.
std::string peekWaiting(tcp::socket& socket);

// A plain-text refusal that closes its connection, with the server's common headers.
boost::beast::http::response<boost::beast::http::string_body> closingReply(
    const Core& core, boost::beast::http::status status, std::string_view text);

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `accepted`: when the listener took the connection, from which its first request's deadline
  // counts.
  Session(Core& core, tcp::socket socket, std::chrono::steady_clock::time_point accepted);

  // Joins the core's sessions and waits for the first request. I/O thread.
  void start();

  // Ends the connection now: the socket is closed, which ends its pending reads; a send under way
  // is cancelled and the socket shut down first, so that a send waiting on a client that never
  // reads ends here as well (under Wine a close alone leaves such a send pending).
  void abort();

  // Called by the server's close(), on the I/O thread: abort() and cancel a running handler.
  void shutdownNow();

  // Its standing for the eviction policy, as its last completed operation left it. I/O thread.
  ConnectionStanding standing() const { return standing_; }

  // Counts what has arrived unread into its standing: an idle connection whose next request has
  // begun is reading its head, and one whose head (or the rest of its body) has all arrived has
  // its request in hand, with the token if its head carries it; that holds until the connection
  // reads on. Asked only of a connection about to be taken, as it costs a system call or two.
  ConnectionStanding closerLook(std::chrono::steady_clock::time_point now);

 private:
  using Clock = std::chrono::steady_clock;
  using Phase = ConnectionStanding::Phase;

  void enter(Phase phase);
  void finish();
  void awaitNextRequest();
  void readHeader();
  void onHeader(error_code ec, std::size_t headerBytes);
  void readBody();
  void onBody(error_code ec);
  void dispatch();
  void handOver(HTTPServer::Work work, HTTPRequest request, HTTPResponse response);
  HTTPResponse plainReply(unsigned status, std::string body) const;
  void watchForHangUp();
  void onWatch(error_code ec, std::size_t bytes);
  void prepareSend(Clock::time_point deadline);
  void endSend();
  void sendDone();
  void writeResponse(HTTPResponse response);
  void rejectAndClose(boost::beast::http::status status, std::string_view text);
  template <class Reply>
  void send(std::shared_ptr<Reply> reply, std::function<void()> afterSent = {});
  void closeGracefully();
  void drain();

  Core& core_;
  boost::beast::tcp_stream stream_;  // writes, and reads while a handler works or at the close
  ReadyStream reader_;               // reads of requests (ready_stream.h)
  // The stream's deadline closes the socket, and under Wine a close leaves a send to a client that
  // never reads pending for ever (Windows cancels it): the connection would stay open to its
  // client and the process could not exit. So a send also has this guard, which cancels it and
  // shuts the socket down a moment before the stream's deadline; reads need none.
  asio::steady_timer sendGuard_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  std::array<char, 8192> chunk_;
  std::string body_;
  std::size_t discarded_ = 0;
  const std::chrono::steady_clock::time_point accepted_;
  ConnectionStanding standing_;  // phase, since when, request start, token shown
  bool servedOne_ = false;
  bool sendBufferSized_ = false;
  bool sending_ = false;  // a write is under way (between prepareSend and sendDone)
  Context context_;
  bool closeAfterReply_ = false;
  bool keepAlive_ = true;
  bool isHead_ = false;
  bool watching_ = false;                 // the hang-up watch's read is under way
  std::optional<HTTPResponse> replyDue_;  // the reply that waits for that read to end
  unsigned version_ = 11;
};

}  // namespace zarmo::server
