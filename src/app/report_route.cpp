// GET /api/report: the environment report, as JSON sections and items with the same report as
// plain text. It takes neither the busy mark nor the lock beyond copying the job, changes no file,
// and is neither stored nor logged: it lives only in this reply.
#include "app/reply.h"
#include "app/routes.h"
#include "report/report.h"

namespace zarmo {

void routeReport(App& app, HTTPResponse& response, const HTTPRequest& request, Request) {
  ReportInput input{app.configDir, app.settings.baseURL, {}};
  {
    std::lock_guard lock(app.mu);
    input.lastJob = app.job;
  }
  if (app.preview) return writeJSON(response, toJSON(previewReport(input)));
  writeJSON(response, toJSON(buildReport(input, request.context)));
}

}  // namespace zarmo
