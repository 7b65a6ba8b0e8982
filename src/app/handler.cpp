#include "app/handler.h"

#include <optional>
#include <string_view>

#include "app/reply.h"
#include "app/request.h"
#include "app/route_table.h"
#include "job/job_guard.h"

namespace zarmo {
namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self'; script-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// Compares in time that depends only on the length, so the token cannot be guessed byte by byte.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

std::string_view headerOrEmpty(const HTTPRequest& request, std::string_view name) {
  const std::string* value = findHeader(request.headers, name);
  return value ? std::string_view(*value) : std::string_view();
}

using Work = HTTPServer::Work;

// A refusal before any route runs. One to a client that showed no token also ends its
// connection, so that a program without the token cannot hold a connection by being refused.
Work refuse(HTTPResponse& response, std::string_view text, unsigned status) {
  plainError(response, text, status);
  response.closeAfter = !response.trusted;
  return {};
}

Work matchNothing(const HTTPRequest& request, HTTPResponse& response) {
  for (const Route& route : routeTable()) {
    if (route.path == request.path) {
      return refuse(response, route.otherMethods == 405 ? "Method not allowed" : "404 page not found",
                    route.otherMethods);
    }
  }
  return refuse(response, "404 page not found", 404);
}

bool carriesToken(const App& app, const HeaderList& headers) {
  const std::string* token = findHeader(headers, "X-Installer-Token");
  return constantTimeEqual(token ? std::string_view(*token) : std::string_view(), app.token);
}

// The token and origin checks of a route only the page may call; false when it has been refused.
bool callerIsPage(App& app, const HTTPRequest& request, HTTPResponse& response) {
  if (!carriesToken(app, request.headers)) {
    refuse(response, "Unauthorized", 401);
    return false;
  }
  response.trusted = true;
  std::string_view origin = headerOrEmpty(request, "Origin");
  if (!origin.empty() && origin != "http://" + app.host) {
    refuse(response, "Invalid origin", 403);
    return false;
  }
  response.setHeader("Content-Type", "application/json; charset=utf-8");
  return true;
}

// The JSON body checks; nullopt when the request has been refused.
std::optional<Request> jsonBody(const HTTPRequest& request, HTTPResponse& response) {
  if (!headerOrEmpty(request, "Content-Type").starts_with("application/json")) {
    refuse(response, "JSON required", 415);
    return std::nullopt;
  }
  auto body = decodeRequest(request.body);
  if (!body) {
    apiError(response, "请求格式不正确", 400);
    response.closeAfter = !response.trusted;
    return std::nullopt;
  }
  return std::move(*body);
}

// The route's call with the busy mark the table holds for it.
HTTPServer::Handler routeCall(App& app, const Route& route, Request body) {
  return [&app, &route, body = std::move(body)](const HTTPRequest& request,
                                               HTTPResponse& response) {
    if (route.busy != Busy::held) return route.run(app, response, request, body);
    if (!app.jobGuard.tryStart()) return apiError(response, "请等待安装结束", 409);
    JobHold hold(app.jobGuard);  // the mark goes back on every way out, exceptions included
    route.run(app, response, request, body);
  };
}

// A request to a route only the page may call, or to no route where the page's rule refuses it.
Work pagePipeline(App& app, const Route* route, const HTTPRequest& request,
                  HTTPResponse& response) {
  if (!callerIsPage(app, request, response)) return {};
  if (route == nullptr && request.method != "POST") {
    return refuse(response, "Method not allowed", 405);
  }
  Request body;
  if (route == nullptr || route->body == BodyRule::json) {
    auto decoded = jsonBody(request, response);
    if (!decoded) return {};
    body = std::move(*decoded);
  }
  if (route == nullptr) return refuse(response, "404 page not found", 404);
  HTTPServer::Handler call = routeCall(app, *route, std::move(body));
  if (!route->lane) {
    call(request, response);
    return {};
  }
  return {.handler = std::move(call), .lane = *route->lane, .whenFull = route->whenFull};
}

}  // namespace

HeaderList securityHeaders() {
  return {{"Cache-Control", "no-store"},
          {"X-Content-Type-Options", "nosniff"},
          {"Referrer-Policy", "no-referrer"},
          {"Content-Security-Policy", std::string(kContentSecurityPolicy)}};
}

Work triageRequest(App& app, const HTTPRequest& request, HTTPResponse& response) {
  for (auto& [name, value] : securityHeaders()) response.setHeader(name, std::move(value));

  if (headerOrEmpty(request, "Host") != app.host) return refuse(response, "Invalid host", 403);
  const Route* route = findRoute(request.method, request.path);
  const Access access = route ? route->access : accessWithoutRoute(request.path);
  if (access == Access::page) return pagePipeline(app, route, request, response);
  if (route == nullptr) return matchNothing(request, response);
  route->run(app, response, request, Request{});
  return {};
}

HTTPServer::TokenCheck tokenCheck(const App& app) {
  return [&app](const HeaderList& headers) { return carriesToken(app, headers); };
}

HTTPServer::Triage triage(App& app) {
  return [&app](const HTTPRequest& request, HTTPResponse& response) {
    return triageRequest(app, request, response);
  };
}

}  // namespace zarmo
