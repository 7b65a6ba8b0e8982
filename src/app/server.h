// The loopback HTTP/1.1 server: a tcp4 listener on 127.0.0.1 with an OS-chosen port, each request
// handled on its own task, with the header, read, write and idle limits and the header size limit.
// A request's context is cancelled when its client goes away (or the server closes) while its
// handler runs. Destroy a server only after serve() has returned; that waits for running handlers.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/http.h"
#include "base/error.h"

namespace zarmo {

class HTTPServer {
 public:
  using Handler = std::function<void(const HTTPRequest&, HTTPResponse&)>;

  // Opens the listener on 127.0.0.1:0.
  static Result<std::unique_ptr<HTTPServer>> listen();

  virtual ~HTTPServer() = default;

  // "127.0.0.1:" and the port the system chose.
  virtual std::string address() const = 0;

  // Serves until close() is called (then returns success) or serving fails.
  virtual Status serve(Handler handler) = 0;

  // Closes the listener and every open connection at once. Safe from any thread.
  virtual void close() = 0;
};

}  // namespace zarmo
