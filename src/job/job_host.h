// What the install job works on: the lock and the job record it guards, the busy mark and the
// runner's thread, the Codex home folder and the preview flag. The application record extends it.
// `mu` guards `job` and nothing else; configDir and preview are fixed before any job starts.
#pragma once

#include <mutex>
#include <string>

#include "job/job.h"
#include "job/job_guard.h"

namespace zarmo {

struct JobHost {
  std::mutex mu;
  Job job;
  std::string configDir;  // the Codex home folder, absolute, UTF-8
  bool preview = false;
  // Last, so it goes first: it joins the runner before anything the runner uses goes.
  JobGuard jobGuard{mu, job};
};

}  // namespace zarmo
