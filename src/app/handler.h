// The request handler: security headers on every response, the host check, and the pipeline that
// applies a row of route_table.h (who may call it: token and origin; method, content type, body
// decoding, busy mark) and runs its route at once or hands it to its lane.
#pragma once

#include "app/app.h"
#include "app/http.h"
#include "app/server.h"

namespace zarmo {

// The four headers every response carries, the server's own refusals included.
HeaderList securityHeaders();

// Answers every request that needs no waiting (page files, the state reply, quit and every
// refusal) and returns no handler; for a route with a lane it returns the route's call, which may
// block, with that lane. Never blocks itself; safe to call from many threads at once.
HTTPServer::Work triageRequest(App& app, const HTTPRequest& request, HTTPResponse& response);

// The triage bound to the App, for HTTPServer::serve: routes run in their lanes.
HTTPServer::Triage triage(App& app);

// Whether a head carries the App's token, for HTTPServer::serve.
HTTPServer::TokenCheck tokenCheck(const App& app);

}  // namespace zarmo
