// The POST routes that the API pipeline dispatches to after it has decoded the body. Each is an
// HTTP adapter here in app/: it calls the feature (connection/, integration/, job/) and answers
// with writeJSON or apiError, so the features know nothing of HTTP.
#pragma once

#include "app/app.h"
#include "app/http.h"
#include "app/request.h"

namespace zarmo {

void routeInstall(App& app, HTTPResponse& response, const HTTPRequest& request, Request body);
void routeRestore(App& app, HTTPResponse& response, const HTTPRequest& request, Request body);
void routeModels(App& app, HTTPResponse& response, const HTTPRequest& request, Request body);
void routeCheck(App& app, HTTPResponse& response, const HTTPRequest& request, Request body);
void routeImport(App& app, HTTPResponse& response, const HTTPRequest& request, Request body);
void routeOpenChatGPT(App& app, HTTPResponse& response, const HTTPRequest& request, Request body);
void routePlan(App& app, HTTPResponse& response, const HTTPRequest& request, Request body);
void routeRestoreOriginal(App& app, HTTPResponse& response, const HTTPRequest& request,
                          Request body);

// GET /api/backups, reached after the token and origin checks.
void routeBackups(App& app, HTTPResponse& response);

// The one GET route besides the state reply; it has no body to decode.
void routeReport(App& app, HTTPResponse& response, const HTTPRequest& request);

}  // namespace zarmo
