// The request handler of the local API: security headers on every response, the host check, the
// favicon and page files, and the API pipeline (token, origin, method, content type, body
// decoding) that ends in the state and quit replies or a POST route of routes.h.
#pragma once

#include "app/app.h"
#include "app/http.h"
#include "app/server.h"

namespace zarmo {

// Handles one request against the App; safe to call from many threads at once.
void handleRequest(App& app, const HTTPRequest& request, HTTPResponse& response);

// The request handler bound to the App, for HTTPServer::serve.
HTTPServer::Handler handler(App& app);

}  // namespace zarmo
