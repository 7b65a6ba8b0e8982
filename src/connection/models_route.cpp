#include "app/reply.h"
#include "app/routes.h"

namespace zarmo {

// Not built yet: answers like any unknown API path.
void routeModels(App&, HttpResponse& response, const HttpRequest&, Request) {
  plainError(response, "404 page not found", 404);
}

}  // namespace zarmo
