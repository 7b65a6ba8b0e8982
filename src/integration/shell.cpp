#include "integration/shell.h"

#include <string_view>

#include "os/os.h"

namespace zarmo {
namespace {

constexpr std::string_view kUnknownUser = "无法确定当前用户，已停止保存密钥";
constexpr std::string_view kRestrictFailed = "无法限制配置文件的访问权限，已停止写入";
constexpr std::string_view kClientsUnknown = "无法确认客户端状态，已停止写入配置";
constexpr std::string_view kClientsRunning =
    "请先保存当前任务，完全退出 ChatGPT、Codex 和 CC Switch，再取消勾选安装项重试配置";

}  // namespace

Status protectPath(const std::filesystem::path& path, bool isFolder) {
  auto restricted = os::restrictToCurrentUser(path, isFolder);
  if (restricted) return {};
  return failText(restricted.error().failure == os::RestrictFailure::unknownUser ? kUnknownUser
                                                                                  : kRestrictFailed);
}

Status ensureClientsClosed() {
  std::vector<std::string> found;
  return ensureClientsClosed(found);
}

Status ensureClientsClosed(std::vector<std::string>& found) {
  auto running = os::clientsRunning(&found);
  if (!running) return failText(kClientsUnknown);
  if (*running) return failText(kClientsRunning);
  return {};
}

}  // namespace zarmo
