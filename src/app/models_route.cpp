#include "app/client_identity.h"
#include "app/reply.h"
#include "app/routes.h"
#include "base/json.h"
#include "base/redactor.h"
#include "base/text.h"
#include "connection/model_list.h"
#include "connection/stored_key.h"

namespace zarmo {

// The reply's keys are in byte order, as in every map the API writes. The route takes neither
// the lock nor the busy mark: it also answers while an install or a restore runs.
void routeModels(App& app, HTTPResponse& response, const HTTPRequest& request, Request body) {
  if (app.preview) {
    writeJSON(response, {{"message", "界面演示数据，未访问任何模型服务"},
                         {"models", nlohmann::ordered_json::array({"preview-model"})}});
    return;
  }
  // An empty key field after an install: the list is asked with the key written for this address,
  // by the same rule as the check and the plan.
  auto storedKey = fillStoredKey(app.configDir, body);
  if (!storedKey) return apiError(response, storedKey.error().message, 400);
  // The 25 s count from the request's arrival, not from when the provider lane took it up.
  ClientIdentity identity = codexClientOf(body, request.context);
  auto list = listModels(request.context.withDeadline(request.arrived + kModelListTimeout), body, identity);
  if (!list) {
    apiError(response, list.error().message, 400);
    return;
  }
  // Written in one pass: a list of tens of thousands of IDs needs no tree on the way out.
  constexpr std::string_view kHead =
      R"({"message":"已读取模型列表（尚未试过对话）","models":[)";
  std::string reply;
  reply.reserve(kHead.size() + list->names.size() + 3 * list->ids.size() + 4);
  reply += kHead;
  // The IDs are the provider's own text: one that echoes the key shows none of it.
  Redactor redactor;
  redactor.addSecret(trimSpace(body.key));
  for (std::size_t i = 0; i < list->ids.size(); ++i) {
    if (i > 0) reply += ',';
    json::appendString(reply, redactor.redact(list->ids[i]));
  }
  reply += *storedKey ? R"(],"storedKey":true})" "\n" : "]}\n";
  response.body = std::move(reply);
}

}  // namespace zarmo
