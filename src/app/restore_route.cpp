// POST /api/restore: puts config.toml back from the newest backup, or from the backup named by the
// body's "backup" member. POST /api/restore/original: walks back through every backup to the
// configuration before the oldest.
#include <string>
#include <vector>

#include "app/reply.h"
#include "app/routes.h"
#include "connection/backup.h"
#include "integration/shell.h"

namespace zarmo {
namespace {

// The preview and running-client refusals; true when the restore may go on. The route table
// holds the busy mark meanwhile, so installs and quit wait for it.
bool mayRestore(App& app, HTTPResponse& response) {
  if (app.preview) {
    writeMessage(response, "预览模式：未更改任何文件");
    return false;
  }
  std::vector<std::string> found;
  if (auto clients = ensureClientsClosed(ClosedFor::restore, found); !clients) {
    // The refusal names what was seen running, so the user knows what to quit.
    nlohmann::ordered_json reply = {{"error", clients.error().message}};
    if (!found.empty()) reply["running"] = found;
    response.status = 409;
    writeJSON(response, reply);
    return false;
  }
  return true;
}

}  // namespace

void routeRestore(App& app, HTTPResponse& response, const HTTPRequest&, Request body) {
  if (!mayRestore(app, response)) return;
  RestoreOutcome restored =
      body.backup.empty() ? restoreLatest(app.configDir) : restoreChosen(app.configDir, body.backup);
  if (!restored.status) return apiError(response, restored.status.error().message, 400);
  writeMessage(response, "已恢复安装前配置，请完全退出并重开 ChatGPT。备份：" + restored.folder);
}

void routeRestoreOriginal(App& app, HTTPResponse& response, const HTTPRequest&, Request) {
  if (!mayRestore(app, response)) return;
  WalkBackOutcome walk = restoreOriginal(app.configDir);
  if (!walk.status) return apiError(response, walk.status.error().message, 400);
  writeMessage(response, "已恢复到最初的配置（依次恢复 " + std::to_string(walk.restored.size()) +
                             " 个备份），请完全退出并重开 ChatGPT。最早的备份：" +
                             walk.restored.back());
}

}  // namespace zarmo
