// The one application record, built at start-up and shared by reference with the server, the
// routes and the install runner. Every field but `job` is fixed before serving starts and read
// without a lock; `mu` guards `job` and nothing else, and no work runs while it is held. The busy
// mark and the runner thread belong to `jobGuard`, which is destroyed first and so joins the
// runner before anything it uses goes.
#pragma once

#include <mutex>
#include <string>

#include "app/settings.h"
#include "job/job.h"
#include "job/job_guard.h"

namespace zarmo {

class HTTPServer;

struct App {
  std::mutex mu;
  Job job;
  std::string token;      // 64 lower-case hex characters
  std::string host;       // "127.0.0.1:" and the port
  std::string configDir;  // the Codex home folder, absolute, UTF-8
  Settings settings;
  bool preview = false;
  HTTPServer* server = nullptr;
  JobGuard jobGuard{mu, job};
};

}  // namespace zarmo
