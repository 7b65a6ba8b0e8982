// GET /api/state, the page's poll: the program, its settings and the job. POST /api/quit.
#include <mutex>
#include <string>

#include "app/reply.h"
#include "app/routes.h"
#include "app/server.h"
#include "base/version.h"
#include "os/os.h"

namespace zarmo {

void routeState(App& app, HTTPResponse& response, const HTTPRequest&, Request) {
  std::lock_guard lock(app.mu);
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["arch"] = std::string(os::architectureName());
  reply["configDir"] = app.configDir;
  reply["job"] = toJSON(app.job);
  reply["os"] = std::string(os::platformName());
  reply["preview"] = app.preview;
  reply["settings"] = toJSON(app.settings);
  reply["version"] = std::string(kVersion);
  writeJSON(response, reply);
}

// Refused while a job runs; once accepted no job can start, and the server closes as soon as
// this reply has been written.
void routeQuit(App& app, HTTPResponse& response, const HTTPRequest&, Request) {
  if (!app.jobGuard.tryClose()) return apiError(response, "安装中，请等待结束再退出", 409);
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["closed"] = true;
  writeJSON(response, reply);
  response.afterSent = [server = app.server] {
    if (server != nullptr) server->close();
  };
}

}  // namespace zarmo
