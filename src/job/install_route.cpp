// POST /api/install: checks the request, marks the job running with three pending steps in one hold
// of App::mu, starts the runner on the job guard's thread and answers without waiting for it.
#include <system_error>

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
  bool started = app.jobGuard.tryStart([](Job& job) {
    job = Job{.running = true, .state = "running", .steps = pendingSteps(), .backup = ""};
  });
  if (!started) {
    apiError(response, "已有任务正在运行", 409);
    return;
  }
  try {
    app.jobGuard.launch([&app, body = std::move(body)]() mutable { install(app, std::move(body)); });
  } catch (const std::system_error&) {
    // No runner could start: give the busy mark back so the program does not stay locked.
    app.jobGuard.finish([](Job& job) { job.state = "attention"; });
    apiError(response, "无法启动安装任务，请重试", 400);
    return;
  }
  writeJSON(response, {{"started", true}});
}

}  // namespace zarmo
