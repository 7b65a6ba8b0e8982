// The page's own files, compiled into the program, and the favicon the browser asks for.
#include <string>
#include <string_view>

#include "app/embedded.h"
#include "app/routes.h"

namespace zarmo {
namespace {

void pageFile(HTTPResponse& response, std::string_view file, std::string_view contentType) {
  response.setHeader("Content-Type", std::string(contentType));
  response.body = std::string(embeddedFile(file).value_or(""));
}

}  // namespace

void routeIndex(App&, HTTPResponse& response, const HTTPRequest&, Request) {
  pageFile(response, "web/index.html", "text/html; charset=utf-8");
}

void routeStyle(App&, HTTPResponse& response, const HTTPRequest&, Request) {
  pageFile(response, "web/style.css", "text/css; charset=utf-8");
}

void routeScript(App&, HTTPResponse& response, const HTTPRequest&, Request) {
  pageFile(response, "web/app.js", "text/javascript; charset=utf-8");
}

// No icon: an empty reply keeps the browser from asking again on every load.
void routeFavicon(App&, HTTPResponse& response, const HTTPRequest&, Request) {
  response.status = 204;
}

}  // namespace zarmo
