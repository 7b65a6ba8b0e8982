// POST /api/install: checks the request, marks the job running with three pending steps in one hold
// of App::mu, starts the runner on the job guard's thread and answers as soon as the runner has
// written the first step's state (so the next poll sees the job move), not waiting for the job.
#include <future>
#include <memory>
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
  auto runnerStarted = std::make_shared<std::promise<void>>();
  std::future<void> firstStep = runnerStarted->get_future();
  try {
    app.jobGuard.launch([&app, body = std::move(body), runnerStarted]() mutable {
      JobActions actions = programActions();
      actions.started = [runnerStarted] { runnerStarted->set_value(); };
      install(app, std::move(body), actions);
    });
  } catch (const std::system_error&) {
    // No runner could start: give the busy mark back so the program does not stay locked.
    app.jobGuard.finish([](Job& job) { job.state = "attention"; });
    apiError(response, "无法启动安装任务，请重试", 400);
    return;
  }
  firstStep.wait();  // ready also if the runner ended without a step
  writeJSON(response, {{"started", true}});
}

}  // namespace zarmo
