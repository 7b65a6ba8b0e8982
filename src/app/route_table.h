// Every route the program answers, one row each, so that a route's whole contract is found in one
// place: method and path, who may call it, its body, how it uses the busy mark and where it runs.
// Every request first passes the host check (403 "Invalid host"), then the checks of its row's
// access. What matches no row is refused by the rule of accessWithoutRoute(): where only the page
// may call, after the token and origin checks, any method but POST gets 405 and a POST gets the
// JSON body checks and then 404; elsewhere a row's path with another method gets the row's
// `otherMethods` status and any other path 404.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "app/app.h"
#include "app/http.h"
#include "app/server.h"
#include "job/request.h"

namespace zarmo {

// Who may call a route.
enum class Access {
  anyone,  // the page's own files: the host check alone
  page,    // the API: the X-Installer-Token header (401), and when an Origin is sent the page's own
           // (403)
};

enum class BodyRule {
  none,  // not read
  json,  // Content-Type application/json (415) decoded into a Request (400 "请求格式不正确")
};

// How a route uses the program's single busy mark.
enum class Busy {
  none,    // takes no mark: answers while a job runs
  held,    // the table holds the mark for the route's whole run: 409 "请等待安装结束" while a
           // job runs
  runner,  // the route takes the mark and hands it to the install runner
  closes,  // the route takes the mark for good (quit), and the server closes after its reply
};

struct Route {
  std::string_view method;
  std::string_view path;
  Access access;
  BodyRule body;
  Busy busy;
  // Where it runs: nullopt at once on the I/O thread (it must not block), else in that lane.
  std::optional<HTTPServer::Lane> lane;
  // The refusal when the lane is full (programs and provider lanes only); nullptr: a plain 503.
  void (*whenFull)(HTTPResponse&);
  // The status for this path with any other method, outside the API.
  unsigned otherMethods;
  void (*run)(App&, HTTPResponse&, const HTTPRequest&, Request);
};

std::span<const Route> routeTable();

// The row for this method and path; nullptr when there is none.
const Route* findRoute(std::string_view method, std::string_view path);

// Who may call a path no row matches with the request's method: as a row with that path says,
// else the page alone under /api/ (the API's own paths), else anyone.
Access accessWithoutRoute(std::string_view path);

}  // namespace zarmo
