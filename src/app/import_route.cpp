#include "app/reply.h"
#include "app/routes.h"
#include "connection/deep_link.h"
#include "connection/request_rules.h"
#include "os/os.h"

namespace zarmo {
namespace {

constexpr std::string_view kOpenerQuestion =
    "导入时，密钥会随导入链接交给系统的链接打开程序，本机其他用户在此期间可能看到它。仍要导入吗？";

}  // namespace

// Hands the connection to CC Switch through its import link. CC Switch asks the user to confirm,
// so the outcome is never known here; the route neither takes the lock nor the busy mark.
void routeImport(App& app, HTTPResponse& response, const HTTPRequest& request, Request body) {
  if (Status valid = validateRequest(body); !valid) {
    apiError(response, valid.error().message, 400);
    return;
  }
  if (app.preview) {
    writeMessage(response, "预览模式：未唤起 CC Switch");
    return;
  }
  Result<std::string> link = deepLink(body);
  if (!link) {
    apiError(response, link.error().message, 400);
    return;
  }
  // Where other users can read the opener's arguments, the link is sent only once the user has
  // agreed; the refusal carries the question for the page to ask.
  if (!os::openerKeepsLinksPrivate() && !body.keyThroughOpener) {
    response.status = 409;
    writeJSON(response, {{"error", kOpenerQuestion}, {"ask", true}});
    return;
  }
  if (!os::openURL(*link, request.context)) {
    apiError(response, "无法打开 CC Switch，请确认已安装并至少手动打开过一次", 400);
    return;
  }
  writeMessage(response, "已发送导入请求。请在 CC Switch 确认并选择立即切换；本工具无法读取导入结果。");
}

}  // namespace zarmo
