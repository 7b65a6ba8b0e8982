// POST /api/open/chatgpt: opens ChatGPT (the desktop app where the Microsoft Store exists). It
// does not look at the job's running flag, so the app can be started while an install runs.
#include "app/reply.h"
#include "app/routes.h"
#include "integration/chatgpt.h"

namespace zarmo {

void routeOpenChatGPT(App& app, HTTPResponse& response, const HTTPRequest& request, Request) {
  if (app.preview) {
    writeMessage(response, "预览模式：未启动软件");
    return;
  }
  if (Status launched = openChatGPT(request.context); !launched) {
    apiError(response, "无法启动 ChatGPT：" + launched.error().message, 400);
    return;
  }
  writeMessage(response, "已请求打开 ChatGPT；已有进程请先保存任务并完全退出再重开。");
}

}  // namespace zarmo
