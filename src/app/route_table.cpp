#include "app/route_table.h"

#include "app/reply.h"
#include "app/routes.h"

namespace zarmo {
namespace {

using Lane = HTTPServer::Lane;

void providerFull(HTTPResponse& response) {
  apiError(response, "正在等待上游服务的请求过多，请稍后再试", 503);
}

void programsFull(HTTPResponse& response) {
  apiError(response, "正在等待其他程序的请求过多，请稍后再试", 503);
}

constexpr Route kRoutes[] = {
    // method  path                     access          body            busy
    //   lane                whenFull      otherMethods  run
    {"GET", "/", Access::anyone, BodyRule::none, Busy::none, {}, nullptr, 405, routeIndex},
    {"GET", "/style.css", Access::anyone, BodyRule::none, Busy::none, {}, nullptr, 405, routeStyle},
    {"GET", "/app.js", Access::anyone, BodyRule::none, Busy::none, {}, nullptr, 405, routeScript},
    {"GET", "/favicon.ico", Access::anyone, BodyRule::none, Busy::none, {}, nullptr, 404,
     routeFavicon},

    {"GET", "/api/state", Access::page, BodyRule::none, Busy::none, {}, nullptr, 0, routeState},
    {"POST", "/api/quit", Access::page, BodyRule::json, Busy::closes, {}, nullptr, 0, routeQuit},
    // What a check under way is doing: a look at the board, quick enough for the I/O thread.
    {"GET", "/api/check/progress", Access::page, BodyRule::none, Busy::none, {}, nullptr, 0,
     routeCheckProgress},

    // Local files: quick, so they may queue, and never behind an outside program.
    {"POST", "/api/install", Access::page, BodyRule::json, Busy::runner, Lane::files, nullptr, 0,
     routeInstall},
    {"POST", "/api/restore", Access::page, BodyRule::json, Busy::held, Lane::files, nullptr, 0,
     routeRestore},
    {"POST", "/api/restore/original", Access::page, BodyRule::json, Busy::held, Lane::files,
     nullptr, 0, routeRestoreOriginal},
    {"POST", "/api/plan", Access::page, BodyRule::json, Busy::none, Lane::files, nullptr, 0,
     routePlan},
    {"GET", "/api/backups", Access::page, BodyRule::none, Busy::none, Lane::files, nullptr, 0,
     routeBackups},
    {"GET", "/api/doctor", Access::page, BodyRule::none, Busy::none, Lane::files, nullptr, 0,
     routeDoctor},

    // The network: the model list and the connection check.
    {"POST", "/api/models", Access::page, BodyRule::json, Busy::none, Lane::provider, providerFull,
     0, routeModels},
    {"POST", "/api/check", Access::page, BodyRule::json, Busy::none, Lane::provider, providerFull,
     0, routeCheck},

    // Outside programs: the URL opener, and the report's detections and version runs.
    {"POST", "/api/import", Access::page, BodyRule::json, Busy::none, Lane::programs, programsFull,
     0, routeImport},
    {"POST", "/api/open/chatgpt", Access::page, BodyRule::json, Busy::none, Lane::programs,
     programsFull, 0, routeOpenChatGPT},
    {"GET", "/api/report", Access::page, BodyRule::none, Busy::none, Lane::programs, programsFull,
     0, routeReport},
};

}  // namespace

std::span<const Route> routeTable() { return kRoutes; }

const Route* findRoute(std::string_view method, std::string_view path) {
  for (const Route& route : kRoutes) {
    if (route.method == method && route.path == path) return &route;
  }
  return nullptr;
}

Access accessWithoutRoute(std::string_view path) {
  for (const Route& route : kRoutes) {
    if (route.path == path) return route.access;
  }
  return path.starts_with("/api/") ? Access::page : Access::anyone;
}

}  // namespace zarmo
