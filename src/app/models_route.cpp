#include "app/reply.h"
#include "app/routes.h"
#include "connection/model_list.h"

namespace zarmo {

// The reply's keys are in byte order, as in every map the API writes. The route takes neither
// the lock nor the busy mark: it also answers while an install or a restore runs.
void routeModels(App& app, HTTPResponse& response, const HTTPRequest& request, Request body) {
  if (app.preview) {
    writeJSON(response, {{"message", "界面演示数据，未访问任何模型服务"},
                         {"models", nlohmann::ordered_json::array({"preview-model"})}});
    return;
  }
  auto models = listModels(request.context, body);
  if (!models) {
    apiError(response, models.error().message, 400);
    return;
  }
  writeJSON(response, {{"message", "已读取模型列表；尚未验证 Responses 请求"}, {"models", *models}});
}

}  // namespace zarmo
