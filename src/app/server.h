// The loopback HTTP/1.1 server: a tcp4 listener on 127.0.0.1 with an OS-chosen port, with the
// header, read, write and idle limits and the header size limit. One I/O thread (the one that
// calls serve()) drives every connection; handlers that may block run in a lane named by what they
// wait on, each a fixed set of threads, so no number of connections or slow requests adds a
// thread:
// - files: work on this machine's files, kFilesWorkers at a time, the rest in arrival order;
// - programs: work that waits on outside programs, at most kProgramsWorkers at a time;
// - provider: work that waits on the network, at most kProviderWorkers at a time.
// A request that finds the programs or provider lane full is refused at once (the Work's
// `whenFull` reply, else a plain 503), so a hung program or a silent provider never builds a
// queue, and local-file work never waits behind either.
// A request's context is cancelled when its client goes away (or the server closes) while its
// handler runs. serve() joins every lane before it returns.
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

  enum class Lane { files, programs, provider };

  // What the triage leaves to be done for a request.
  struct Work {
    Handler handler{};  // empty: the triage has completed the response
    Lane lane = Lane::files;
    // Fills the response, on the I/O thread, when its lane is full; empty: plain 503.
    std::function<void(HTTPResponse&)> whenFull{};
  };

  // Runs on the I/O thread and must not block: it either completes the response and returns no
  // handler, or returns the Work that completes the same response in its lane.
  using Triage = std::function<Work(const HTTPRequest&, HTTPResponse&)>;

  // Whether a request head's fields carry the capability token. Seen as soon as a head has come
  // (before its body, and of a newcomer waiting for a session), it ranks connections at the cap
  // and gives the longer deadlines; the triage still decides what the request may do. Runs on the
  // I/O thread and must not block.
  using TokenCheck = std::function<bool(const HeaderList&)>;

  // The lanes' sizes: the server never runs more than 1 + kFilesWorkers + kProgramsWorkers +
  // kProviderWorkers threads.
  static constexpr int kFilesWorkers = 2;
  static constexpr int kProgramsWorkers = 3;
  static constexpr int kProviderWorkers = 3;

  // Opens the listener on 127.0.0.1:0. Every response starts with `commonHeaders`, the server's
  // own refusals (400, 431 and the 500 of a handler that throws) included.
  static Result<std::unique_ptr<HTTPServer>> listen(HeaderList commonHeaders = {});

  virtual ~HTTPServer() = default;

  // "127.0.0.1:" and the port the system chose.
  virtual std::string address() const = 0;

  // Serves until close() is called (then returns success) or serving fails. Without a token
  // check every connection stands as one without the token until its triage says otherwise.
  virtual Status serve(Triage triage, TokenCheck tokenCheck) = 0;

  // Closes the listener and every open connection at once. Safe from any thread.
  virtual void close() = 0;
};

}  // namespace zarmo
