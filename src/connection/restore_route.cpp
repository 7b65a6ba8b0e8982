// POST /api/restore: puts config.toml back from the newest backup. The restore holds the job's
// busy mark for its whole run, so installs and quit wait for it.
#include <mutex>

#include "app/reply.h"
#include "app/routes.h"
#include "connection/backup.h"
#include "integration/shell.h"

namespace zarmo {
namespace {

// Clears the busy mark on every way out of the route, exceptions included.
class BusyHold {
 public:
  explicit BusyHold(App& app) : app_(app) {}
  ~BusyHold() {
    std::lock_guard lock(app_.mu);
    app_.job.running = false;
  }
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;

 private:
  App& app_;
};

}  // namespace

void routeRestore(App& app, HTTPResponse& response, const HTTPRequest&, Request) {
  {
    std::lock_guard lock(app.mu);
    if (app.job.running) return apiError(response, "请等待安装结束", 409);
    app.job.running = true;
  }
  BusyHold hold(app);

  if (app.preview) return writeMessage(response, "预览模式：未更改任何文件");
  if (auto clients = ensureClientsClosed(); !clients) {
    return apiError(response, clients.error().message, 409);
  }
  RestoreOutcome restored = restoreLatest(app.configDir);
  if (!restored.status) return apiError(response, restored.status.error().message, 400);
  writeMessage(response, "已恢复安装前配置，请完全退出并重开 ChatGPT。备份：" + restored.folder);
}

}  // namespace zarmo
