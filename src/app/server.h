// The loopback HTTP/1.1 server: a tcp4 listener on 127.0.0.1 with an OS-chosen port, with the
// header, read, write and idle limits and the header size limit. One I/O thread (the one that
// calls serve()) drives every connection; handlers that may block run in one of two lanes, each a
// fixed set of threads, so no number of connections or slow requests adds a thread:
// - local: work on this machine, kLocalWorkers at a time, the rest in arrival order;
// - provider: work that waits on the outside world, at most kProviderWorkers at a time; a request
//   that finds them all busy is refused at once (the Work's `whenFull` reply, else a plain 503),
//   so a silent provider never holds up local work nor builds a queue.
// A request's context is cancelled when its client goes away (or the server closes) while its
// handler runs. serve() joins both lanes before it returns.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/http.h"
#include "base/error.h"

namespace zarmo {

class HTTPServer {
 public:
  // Runs on a worker thread and may block.
  using Handler = std::function<void(const HTTPRequest&, HTTPResponse&)>;

  enum class Lane { local, provider };

  // What the triage leaves to be done for a request.
  struct Work {
    Handler handler{};  // empty: the triage has completed the response
    Lane lane = Lane::local;
    // Fills the response, on the I/O thread, when the provider lane is full; empty: plain 503.
    std::function<void(HTTPResponse&)> whenFull{};
  };

  // Runs on the I/O thread and must not block: it either completes the response and returns no
  // handler, or returns the Work that completes the same response in its lane.
  using Triage = std::function<Work(const HTTPRequest&, HTTPResponse&)>;

  // The lanes' sizes: the server never runs more than 1 + kLocalWorkers + kProviderWorkers
  // threads.
  static constexpr int kLocalWorkers = 4;
  static constexpr int kProviderWorkers = 4;

  // Opens the listener on 127.0.0.1:0. Every response starts with `commonHeaders`, the server's
  // own refusals (400, 431 and the 500 of a handler that throws) included.
  static Result<std::unique_ptr<HTTPServer>> listen(HeaderList commonHeaders = {});

  virtual ~HTTPServer() = default;

  // "127.0.0.1:" and the port the system chose.
  virtual std::string address() const = 0;

  // Serves until close() is called (then returns success) or serving fails.
  virtual Status serve(Triage triage) = 0;
  // Serves with every request's handler in the local lane.
  Status serve(Handler handler) {
    return serve(Triage([handler = std::move(handler)](const HTTPRequest&, HTTPResponse&) {
      return Work{handler};
    }));
  }

  // Closes the listener and every open connection at once. Safe from any thread.
  virtual void close() = 0;
};

}  // namespace zarmo
