// POST /api/install: checks the request, marks the job running with three pending steps in one hold
// of App::mu, starts the runner in its own thread and answers without waiting for it.
#include <mutex>
#include <system_error>
#include <thread>

#include "app/reply.h"
#include "app/routes.h"
#include "connection/request_rules.h"
#include "job/runner.h"

namespace zarmo {

void routeInstall(App& app, HTTPResponse& response, const HTTPRequest&, Request body) {
  if (!body.chatGPT && !body.ccSwitch && !body.configure) {
    apiError(response, "至少选择一项操作", 400);
    return;
  }
  if (body.configure) {
    if (Status valid = validateRequest(body); !valid) {
      apiError(response, valid.error().message, 400);
      return;
    }
  }
  bool busy = false;
  {
    std::lock_guard lock(app.mu);
    busy = app.job.running;
    if (!busy) {
      app.job = Job{.running = true, .state = "running", .steps = pendingSteps(), .backup = ""};
    }
  }
  if (busy) {
    apiError(response, "已有任务正在运行", 409);
    return;
  }
  try {
    std::thread([&app, body = std::move(body)]() mutable { install(app, std::move(body)); })
        .detach();
  } catch (const std::system_error&) {
    // No runner could start: give the busy mark back so the program does not stay locked.
    {
      std::lock_guard lock(app.mu);
      app.job.running = false;
      app.job.state = "attention";
    }
    apiError(response, "无法启动安装任务，请重试", 400);
    return;
  }
  writeJSON(response, {{"started", true}});
}

}  // namespace zarmo
