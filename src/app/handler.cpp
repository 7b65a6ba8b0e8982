#include "app/handler.h"

#include <chrono>
#include <string_view>
#include <thread>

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

void quitRoute(App& app, HTTPResponse& response) {
  bool running;
  {
    std::lock_guard lock(app.mu);
    running = app.job.running;
  }
  if (running) return apiError(response, "安装中，请等待结束再退出", 409);
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["closed"] = true;
  writeJSON(response, reply);
  // The reply goes out before the server closes.
  std::thread([server = app.server] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (server != nullptr) server->close();
  }).detach();
}

void apiPipeline(App& app, const HTTPRequest& request, HTTPResponse& response) {
  if (!constantTimeEqual(headerOrEmpty(request, "X-Installer-Token"), app.token)) {
    return plainError(response, "Unauthorized", 401);
  }
  std::string_view origin = headerOrEmpty(request, "Origin");
  if (!origin.empty() && origin != "http://" + app.host) {
    return plainError(response, "Invalid origin", 403);
  }
  response.setHeader("Content-Type", "application/json; charset=utf-8");
  if (request.method == "GET" && request.path == "/api/state") return stateReply(app, response);
  if (request.method != "POST") return plainError(response, "Method not allowed", 405);
  if (!headerOrEmpty(request, "Content-Type").starts_with("application/json")) {
    return plainError(response, "JSON required", 415);
  }
  auto body = decodeRequest(request.body);
  if (!body) return apiError(response, "请求格式不正确", 400);

  using Route = void (*)(App&, HTTPResponse&, const HTTPRequest&, Request);
  static constexpr std::pair<std::string_view, Route> kRoutes[] = {
      {"/api/install", routeInstall},   {"/api/restore", routeRestore},
      {"/api/models", routeModels},     {"/api/import", routeImport},
      {"/api/open/chatgpt", routeOpenChatGPT},
  };
  if (request.path == "/api/quit") return quitRoute(app, response);
  for (const auto& [path, route] : kRoutes) {
    if (request.path == path) return route(app, response, request, std::move(*body));
  }
  plainError(response, "404 page not found", 404);
}

}  // namespace

void handleRequest(App& app, const HTTPRequest& request, HTTPResponse& response) {
  response.setHeader("Cache-Control", "no-store");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.setHeader("Referrer-Policy", "no-referrer");
  response.setHeader("Content-Security-Policy", std::string(kContentSecurityPolicy));

  if (headerOrEmpty(request, "Host") != app.host) {
    return plainError(response, "Invalid host", 403);
  }
  if (request.path == "/favicon.ico" && request.method == "GET") {
    response.status = 204;
    return;
  }
  for (const PageFile& page : kPageFiles) {
    if (request.path != page.path) continue;
    if (request.method != "GET") return plainError(response, "Method not allowed", 405);
    response.setHeader("Content-Type", std::string(page.contentType));
    response.body = std::string(embeddedFile(page.file).value_or(""));
    return;
  }
  if (request.path.starts_with("/api/")) return apiPipeline(app, request, response);
  plainError(response, "404 page not found", 404);
}

HTTPServer::Handler handler(App& app) {
  return [&app](const HTTPRequest& request, HTTPResponse& response) {
    handleRequest(app, request, response);
  };
}

}  // namespace zarmo
