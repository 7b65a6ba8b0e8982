// POST /api/check: the connection check. It takes neither the lock nor the busy mark, so it also
// answers while an install or a restore runs; it waits on the provider for up to 150 s, counted
// from the request's arrival.
#include <exception>
#include <thread>

#include "app/client_identity.h"
#include "app/reply.h"
#include "app/routes.h"
#include "connection/config_writer.h"
#include "connection/connection_check.h"
#include "connection/request_rules.h"
#include "connection/stored_key.h"

namespace zarmo {

namespace {

void writeOutcome(HTTPResponse& response, const CheckOutcome& outcome, bool storedKey) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["ok"] = outcome.verdict == Verdict::ok;
  reply["verdict"] = std::string(verdictWord(outcome.verdict));
  reply["message"] = outcome.message;
  if (outcome.firstEventMs) reply["firstEventMs"] = *outcome.firstEventMs;
  if (outcome.totalMs) reply["totalMs"] = *outcome.totalMs;
  if (!outcome.client.empty()) reply["client"] = outcome.client;
  if (outcome.tools) reply["tools"] = {{"ok", outcome.tools->ok}, {"message", outcome.tools->message}};
  if (storedKey) reply["storedKey"] = true;
  writeJSON(response, reply);
}

}  // namespace

void routeCheck(App& app, HTTPResponse& response, const HTTPRequest& request, Request body) {
  // A config that cannot be read changes nothing: Codex would not start with it either.
  auto config = loadConfig(app.configDir);
  // An empty key field after an install: the check uses the key written for this address.
  auto storedKey = fillStoredKey(config ? &*config : nullptr, body);
  if (!storedKey) return apiError(response, storedKey.error().message, 400);
  if (Status valid = validateRequest(body); !valid) return apiError(response, valid.error().message, 400);
  if (!body.client.empty() && body.client != "desktop" && body.client != "cli") {
    return apiError(response, "client 只能是 desktop 或 cli", 400);
  }
  if (app.preview) {
    // The preview never runs the app's detection: the desktop app speaks as kCodexDesktopAppVersion.
    ClientIdentity identity = clientIdentity(requestedClient(body));
    // A short pause, as a real check takes a moment; nothing leaves the machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    writeOutcome(response, {.verdict = Verdict::ok,
                            .message = "界面演示：连接正常（首个事件 0.3 秒，完成 0.6 秒）；未访问任何模型服务。",
                            .firstEventMs = 300,
                            .totalMs = 600,
                            .client = identity.shownName},
                 *storedKey);
    return;
  }
  ClientIdentity identity = codexClientOf(body, request.context);
  RequestKeys keys = config ? configuredRequestKeys(*config, body) : RequestKeys{};
  CheckBoard::Entry entry(app.checks, request);
  CheckOutcome outcome;
  try {
    outcome = checkConnection(
        request.context, body,
        {.identity = identity, .arrived = request.arrived, .keys = keys, .progress = entry.progress()});
  } catch (const std::exception&) {
    // The check throws nothing by design; should a reply still find a way (memory runs out), the
    // page gets a verdict, not a broken connection.
    outcome = {.verdict = Verdict::failed, .message = "检查时出现内部错误，未能得出结论；请重新测试。"};
  }
  // The reply says what the provider's name would change in Codex's requests.
  if (auto warning = providerNameWarning(body)) outcome.message += "另外，" + std::string(*warning) + "。";
  writeOutcome(response, outcome, *storedKey);
}

// The sentence for the page's waiting line; empty when no check runs under the request's id (not
// yet begun, or already answered).
void routeCheckProgress(App& app, HTTPResponse& response, const HTTPRequest& request, Request) {
  writeJSON(response, {{"message", app.checks.text(request).value_or("")}});
}

}  // namespace zarmo
