// The routes of route_table.h. Each is an HTTP adapter here in app/: it calls the feature
// (connection/, integration/, job/, report/) and answers with writeJSON or apiError, so the
// features know nothing of HTTP. A route without a body rule gets an empty Request.
#pragma once

#include "app/app.h"
#include "app/http.h"
#include "app/request.h"

namespace zarmo {

using RouteCall = void(App& app, HTTPResponse& response, const HTTPRequest& request, Request body);

// The page's own files and the favicon's empty reply.
RouteCall routeIndex, routeStyle, routeScript, routeFavicon;

RouteCall routeState, routeQuit;
RouteCall routeInstall, routeRestore, routeRestoreOriginal, routePlan, routeBackups;
RouteCall routeModels, routeCheck, routeCheckProgress;
RouteCall routeImport, routeOpenChatGPT, routeReport;
RouteCall routeDoctor;

}  // namespace zarmo
