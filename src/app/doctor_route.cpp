// GET /api/doctor: why the user's own Codex failed, from Codex's own records: the start-up lint of
// config.toml and the last turns, newest first. It reads within fixed bounds, changes no file, and
// is neither stored nor logged. Preview mode answers made-up turns and reads nothing.
#include "app/reply.h"
#include "app/routes.h"
#include "doctor/doctor.h"

namespace zarmo {

void routeDoctor(App& app, HTTPResponse& response, const HTTPRequest&, Request) {
  DoctorInput input{app.configDir};
  if (app.preview) return writeJSON(response, toJSON(previewDoctor(input)));
  writeJSON(response, toJSON(diagnose(input)));
}

}  // namespace zarmo
