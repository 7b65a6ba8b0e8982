#include "app/handler.h"

#include <string_view>

#include "app/embedded.h"
#include "app/reply.h"
#include "app/routes.h"
#include "base/version.h"
#include "os/os.h"

namespace zarmo {
namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self'; script-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

struct PageFile {
  std::string_view path;
  std::string_view file;
  std::string_view contentType;
};

constexpr PageFile kPageFiles[] = {
    {"/", "web/index.html", "text/html; charset=utf-8"},
    {"/style.css", "web/style.css", "text/css; charset=utf-8"},
    {"/app.js", "web/app.js", "text/javascript; charset=utf-8"},
};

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

void stateReply(App& app, HTTPResponse& response) {
  std::lock_guard lock(app.mu);
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["arch"] = std::string(os::architectureName());
  reply["configDir"] = app.configDir;
  reply["job"] = toJSON(app.job);
  reply["os"] = std::string(os::platformName());
  reply["preview"] = app.preview;
  reply["settings"] = toJSON(app.settings);
  reply["version"] = std::string(kVersion);
  writeJSON(response, reply);
}

// Refused while a job runs; once accepted no job can start, and the server closes as soon as
// this reply has been written.
void quitRoute(App& app, HTTPResponse& response) {
  if (!app.jobGuard.tryClose()) return apiError(response, "安装中，请等待结束再退出", 409);
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["closed"] = true;
  writeJSON(response, reply);
  response.afterSent = [server = app.server] {
    if (server != nullptr) server->close();
  };
}

using Work = HTTPServer::Work;
using Lane = HTTPServer::Lane;

using Route = void (*)(App&, HTTPResponse&, const HTTPRequest&, Request);

// The POST routes with the lane each runs in: `provider` for work that waits on the model
// provider or on other slow outside detections, `local` for everything else.
struct RouteEntry {
  std::string_view path;
  Route route;
  Lane lane;
};

constexpr RouteEntry kRoutes[] = {
    {"/api/install", routeInstall, Lane::local},
    {"/api/restore", routeRestore, Lane::local},
    {"/api/models", routeModels, Lane::provider},
    {"/api/import", routeImport, Lane::local},
    {"/api/open/chatgpt", routeOpenChatGPT, Lane::local},
    {"/api/check", routeCheck, Lane::provider},
    {"/api/plan", routePlan, Lane::local},
    {"/api/restore/original", routeRestoreOriginal, Lane::local},
};

void providerLaneFull(HTTPResponse& response) {
  apiError(response, "正在等待上游服务的请求过多，请稍后再试", 503);
}

Work apiPipeline(App& app, const HTTPRequest& request, HTTPResponse& response) {
  if (!constantTimeEqual(headerOrEmpty(request, "X-Installer-Token"), app.token)) {
    plainError(response, "Unauthorized", 401);
    return {};
  }
  std::string_view origin = headerOrEmpty(request, "Origin");
  if (!origin.empty() && origin != "http://" + app.host) {
    plainError(response, "Invalid origin", 403);
    return {};
  }
  response.setHeader("Content-Type", "application/json; charset=utf-8");
  if (request.method == "GET" && request.path == "/api/state") {
    stateReply(app, response);
    return {};
  }
  // Reads every backup folder: work for a worker, not the I/O thread.
  if (request.method == "GET" && request.path == "/api/backups") {
    return {.handler = [&app](const HTTPRequest&, HTTPResponse& reply) { routeBackups(app, reply); },
            .lane = Lane::local};
  }
  // Waits on outside programs for a few seconds: work for the provider-bound lane.
  if (request.method == "GET" && request.path == "/api/report") {
    return {.handler = [&app](const HTTPRequest& request,
                              HTTPResponse& response) { routeReport(app, response, request); },
            .lane = Lane::provider,
            .whenFull = providerLaneFull};
  }
  if (request.method != "POST") {
    plainError(response, "Method not allowed", 405);
    return {};
  }
  if (!headerOrEmpty(request, "Content-Type").starts_with("application/json")) {
    plainError(response, "JSON required", 415);
    return {};
  }
  auto body = decodeRequest(request.body);
  if (!body) {
    apiError(response, "请求格式不正确", 400);
    return {};
  }
  if (request.path == "/api/quit") {
    quitRoute(app, response);
    return {};
  }
  for (const RouteEntry& entry : kRoutes) {
    if (request.path != entry.path) continue;
    return {.handler = [&app, route = entry.route, body = std::move(*body)](
                           const HTTPRequest& request, HTTPResponse& response) {
              route(app, response, request, body);
            },
            .lane = entry.lane,
            .whenFull = providerLaneFull};
  }
  plainError(response, "404 page not found", 404);
  return {};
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

  if (headerOrEmpty(request, "Host") != app.host) {
    plainError(response, "Invalid host", 403);
    return {};
  }
  if (request.path == "/favicon.ico" && request.method == "GET") {
    response.status = 204;
    return {};
  }
  for (const PageFile& page : kPageFiles) {
    if (request.path != page.path) continue;
    if (request.method != "GET") {
      plainError(response, "Method not allowed", 405);
      return {};
    }
    response.setHeader("Content-Type", std::string(page.contentType));
    response.body = std::string(embeddedFile(page.file).value_or(""));
    return {};
  }
  if (request.path.starts_with("/api/")) return apiPipeline(app, request, response);
  plainError(response, "404 page not found", 404);
  return {};
}

void handleRequest(App& app, const HTTPRequest& request, HTTPResponse& response) {
  if (Work work = triageRequest(app, request, response); work.handler) {
    work.handler(request, response);
  }
}

HTTPServer::Handler handler(App& app) {
  return [&app](const HTTPRequest& request, HTTPResponse& response) {
    handleRequest(app, request, response);
  };
}

HTTPServer::Triage triage(App& app) {
  return [&app](const HTTPRequest& request, HTTPResponse& response) {
    return triageRequest(app, request, response);
  };
}

}  // namespace zarmo
