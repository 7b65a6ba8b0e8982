// POST /api/restore: puts config.toml back from the newest backup. The restore holds the job's
// busy mark for its whole run, so installs and quit wait for it.
#include "app/reply.h"
#include "app/routes.h"
#include "connection/backup.h"
#include "integration/shell.h"

namespace zarmo {

void routeRestore(App& app, HTTPResponse& response, const HTTPRequest&, Request) {
  if (!app.jobGuard.tryStart()) return apiError(response, "请等待安装结束", 409);
  JobHold hold(app.jobGuard);  // the mark goes back on every way out, exceptions included

  if (app.preview) return writeMessage(response, "预览模式：未更改任何文件");
  if (auto clients = ensureClientsClosed(); !clients) {
    return apiError(response, clients.error().message, 409);
  }
  RestoreOutcome restored = restoreLatest(app.configDir);
  if (!restored.status) return apiError(response, restored.status.error().message, 400);
  writeMessage(response, "已恢复安装前配置，请完全退出并重开 ChatGPT。备份：" + restored.folder);
}

}  // namespace zarmo
