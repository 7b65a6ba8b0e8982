// POST /api/plan: what the config step would write now, as a unified diff with every key hidden.
// Reads only; the config step's refusals come back as its own messages.
#include "app/reply.h"
#include "app/routes.h"
#include "connection/config_plan.h"
#include "connection/stored_key.h"

namespace zarmo {

void routePlan(App& app, HTTPResponse& response, const HTTPRequest&, Request body) {
  // An empty key field after an install: the plan keeps the key written for this address.
  auto storedKey = fillStoredKey(app.configDir, body);
  if (!storedKey) return apiError(response, storedKey.error().message, 400);
  auto plan = planConfig(app.configDir, body);
  if (!plan) return apiError(response, plan.error().message, 400);
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["changed"] = plan->changed;
  reply["diff"] = plan->diff;
  reply["existed"] = plan->existed;
  reply["layoutKept"] = plan->layoutKept;
  reply["notes"] = plan->notes;
  if (*storedKey) reply["storedKey"] = true;
  writeJSON(response, reply);
}

}  // namespace zarmo
