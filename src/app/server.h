// The loopback HTTP/1.1 server: a tcp4 listener on 127.0.0.1 with an OS-chosen port, with the
// header, read, write and idle limits and the header size limit. One I/O thread (the one that
// calls serve()) drives every connection; handlers that may block run on a fixed pool of
// kWorkers threads, so no number of connections or slow requests adds a thread. A request's
// context is cancelled when its client goes away (or the server closes) while its handler runs.
// serve() joins the workers before it returns.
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
  // Runs on the I/O thread and must not block: it either completes the response and returns an
  // empty Handler, or returns the Handler that completes the same response on a worker.
  using Triage = std::function<Handler(const HTTPRequest&, HTTPResponse&)>;

  // The worker pool's size: the server never runs more than 1 + kWorkers threads.
  static constexpr int kWorkers = 8;

  // Opens the listener on 127.0.0.1:0. Every response starts with `commonHeaders`, the server's
  // own refusals (400, 431 and the 500 of a handler that throws) included.
  static Result<std::unique_ptr<HTTPServer>> listen(HeaderList commonHeaders = {});

  virtual ~HTTPServer() = default;

  // "127.0.0.1:" and the port the system chose.
  virtual std::string address() const = 0;

  // Serves until close() is called (then returns success) or serving fails.
  virtual Status serve(Triage triage) = 0;
  // Serves with every request's handler on a worker.
  Status serve(Handler handler) {
    return serve(Triage([handler = std::move(handler)](const HTTPRequest&, HTTPResponse&) {
      return handler;
    }));
  }

  // Closes the listener and every open connection at once. Safe from any thread.
  virtual void close() = 0;
};

}  // namespace zarmo
