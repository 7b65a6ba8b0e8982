// The read side of a connection for its requests: wait until the socket is readable, then take
// what is there without blocking, in the same turn of the I/O thread that hands it to the parser.
//
// A pending receive on Windows (and under Wine) takes bytes as they arrive; until its completion
// has its turn, neither the session nor a look at the socket sees them. A wait takes nothing (a
// zero-byte receive there, the reactor elsewhere), so whatever a client has sent is either in the
// session's buffer or still in its socket, and the listener's look at a connection is exact.
// An AsyncReadStream, so Beast's parsers read through it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core/error.hpp>

namespace zarmo::server {

class ReadyStream {
 public:
  using Clock = std::chrono::steady_clock;
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  // The socket is switched to non-blocking reads; the stream must not outlive it.
  explicit ReadyStream(boost::asio::ip::tcp::socket& socket);

  executor_type get_executor() { return socket_.get_executor(); }

  // A read still waiting at `deadline` closes the socket and fails with beast::error::timeout.
  void expiresAt(Clock::time_point deadline) { deadline_ = deadline; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          using Handler = decltype(handler);
          Read<Buffers, Handler>{*this, buffers, std::move(handler)}.start();
        },
        token, buffers);
  }

 private:
  template <class Buffers, class Handler>
  struct Read {
    ReadyStream& stream;
    Buffers buffers;
    Handler handler;

    void start() {
      stream.armDeadline();
      wait();
    }
    void wait() {
      auto& socket = stream.socket_;
      socket.async_wait(boost::asio::socket_base::wait_read, std::move(*this));
    }
    void operator()(boost::system::error_code ec) {
      if (!ec && !stream.expired_) {
        const std::size_t bytes = stream.socket_.read_some(buffers, ec);
        if (ec == boost::asio::error::would_block) return wait();
        return stream.complete(std::move(handler), ec, bytes);
      }
      if (stream.expired_) ec = boost::beast::error::timeout;
      stream.complete(std::move(handler), ec, 0);
    }
  };

  void armDeadline();

  template <class Handler>
  void complete(Handler handler, boost::system::error_code ec, std::size_t bytes) {
    reading_ = false;
    expired_ = false;
    std::move(handler)(ec, bytes);
  }

  boost::asio::ip::tcp::socket& socket_;
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool reading_ = false;
  bool expired_ = false;
  // The timer's handler may run after the stream is gone; it looks here first.
  std::shared_ptr<ReadyStream*> self_ = std::make_shared<ReadyStream*>(this);
};

}  // namespace zarmo::server
