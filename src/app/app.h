// The one application record, built at start-up and shared by reference with the server, the
// routes and the install runner (which sees only its JobHost part). Every field but `job` is fixed
// before serving starts and read without a lock; `mu` guards `job` and nothing else, and no work
// runs while it is held. The busy mark and the runner thread belong to `jobGuard`.
#pragma once

#include <string>

#include "app/check_board.h"
#include "app/settings.h"
#include "job/job_host.h"

namespace zarmo {

class HTTPServer;

struct App : JobHost {
  std::string token;  // 64 lower-case hex characters
  std::string host;   // "127.0.0.1:" and the port
  Settings settings;
  HTTPServer* server = nullptr;
  CheckBoard checks;  // the connection checks under way; guarded by its own lock
};

}  // namespace zarmo
