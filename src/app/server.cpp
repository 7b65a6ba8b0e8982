// The loopback HTTP/1.1 server on Boost.Beast, in the shape of Beast's advanced server example:
// one I/O thread runs the Listener (listener.h) and every Session (session.h); the routes that may
// block run in the lanes made here, one Asio thread pool each.
#include "app/server_core.h"

#include <exception>
#include <system_error>

#include "app/listener.h"
#include "app/session.h"
#include "os/os.h"

namespace zarmo {
namespace server {

std::string errorText(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return ec.message();
  return os::errorText(std::error_code(ec.value(), std::system_category()));
}

void Core::closeAll() {
  if (closed) return;
  closed = true;
  error_code ignored;
  acceptor.close(ignored);
  for (Session* session : sessions) session->shutdownNow();
  doorstep.clear();
  io.stop();
}

void Core::stopLanes() {
  for (auto& lane : lanes) {
    if (!lane) continue;
    lane->stop();
    lane->join();
  }
}

namespace {

class BeastServer final : public HTTPServer {
 public:
  explicit BeastServer(std::unique_ptr<Core> core) : core_(std::move(core)), listener_(*core_) {}

  // Only once serve() has returned, or was never called: nothing else runs the I/O then.
  ~BeastServer() override { core_->closeAll(); }

  std::string address() const override {
    error_code ec;
    auto endpoint = core_->acceptor.local_endpoint(ec);
    return "127.0.0.1:" + std::to_string(ec ? 0 : endpoint.port());
  }

  Status serve(Triage triage, TokenCheck tokenCheck) override {
    core_->triage = std::move(triage);
    core_->tokenCheck = std::move(tokenCheck);
    Status served;
    try {
      for (auto lane : {Lane::files, Lane::programs, Lane::provider}) {
        core_->lanes[static_cast<std::size_t>(lane)].emplace(laneShape(lane).workers);
      }
      listener_.start();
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
  std::unique_ptr<Core> core_;
  Listener listener_;
};

}  // namespace
}  // namespace server

Result<std::unique_ptr<HTTPServer>> HTTPServer::listen(HeaderList commonHeaders) {
  using namespace server;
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
