#include "app/ready_stream.h"

namespace zarmo::server {

ReadyStream::ReadyStream(boost::asio::ip::tcp::socket& socket)
    : socket_(socket), timer_(socket.get_executor()) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

// A fire that finds the deadline moved on (a later read's) leaves the socket alone.
void ReadyStream::armDeadline() {
  reading_ = true;
  if (deadline_ == Clock::time_point::max()) return;
  timer_.expires_at(deadline_);
  timer_.async_wait([weak = std::weak_ptr<ReadyStream*>(self_)](boost::system::error_code ec) {
    const auto self = weak.lock();
    if (ec || !self) return;
    ReadyStream& stream = **self;
    if (!stream.reading_ || Clock::now() < stream.deadline_) return;
    stream.expired_ = true;
    boost::system::error_code ignored;
    stream.socket_.close(ignored);
  });
}

}  // namespace zarmo::server
