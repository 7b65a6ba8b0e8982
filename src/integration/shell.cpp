/*
 * Turns what the OS layer reports about file access and running clients into a Status whose error
 * text is the message for the user. Each failure maps to one fixed text, so the OS layer's own
 * error detail ends here.
 */
#include "integration/shell.h"

#include <string_view>

#include "os/os.h"

namespace zarmo {
namespace {

constexpr std::string_view kUnknownUser = "无法确定当前用户，已停止保存密钥";
constexpr std::string_view kRestrictFailed = "无法限制配置文件的访问权限，已停止写入";
constexpr std::string_view kClientsUnknown = "无法确认客户端状态，已停止写入配置";
// Only Windows offers the install items; elsewhere, and for a restore, the advice is to try again.
constexpr std::string_view kClientsRunning =
    "请先保存当前任务，完全退出 ChatGPT、Codex 和 CC Switch，再取消勾选安装项重试配置";
constexpr std::string_view kClientsRunningConfigOnly =
    "请先保存当前任务，完全退出 ChatGPT、Codex 和 CC Switch，再重试配置";
constexpr std::string_view kClientsRunningRestore =
    "请先保存当前任务，完全退出 ChatGPT、Codex 和 CC Switch，再恢复配置";

std::string_view runningAdvice(ClosedFor purpose) {
  // Tested before the platform, so that a restore on Windows is not told to change the install
  // selection.
  if (purpose == ClosedFor::restore) return kClientsRunningRestore;
  return os::platformName() == "windows" ? kClientsRunning : kClientsRunningConfigOnly;
}

}  // namespace

Status protectPath(const std::filesystem::path& path, bool isFolder) {
  auto restricted = os::restrictToCurrentUser(path, isFolder);
  if (restricted) return {};
  return failText(restricted.error().failure == os::RestrictFailure::unknownUser ? kUnknownUser
                                                                                  : kRestrictFailed);
}

Status ensureClientsClosed() {
  // Collected only because the other overload needs a place for the names; this caller gets the
  // verdict alone.
  std::vector<std::string> found;
  return ensureClientsClosed(ClosedFor::write, found);
}

Status ensureClientsClosed(ClosedFor purpose, std::vector<std::string>& found) {
  auto running = os::clientsRunning(&found);
  // `!running` means the query failed, `*running` is its answer. An unknown state stops the write
  // just as a running client does.
  if (!running) return failText(kClientsUnknown);
  if (*running) return failText(runningAdvice(purpose));
  return {};
}

}  // namespace zarmo
