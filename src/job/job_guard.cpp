/*
 * Keeps the busy mark under mu_ and the thread handle under runnerMu_. No method holds both, so a
 * runner can still call finish() while launch() or the destructor waits to join it.
 */
#include "job/job_guard.h"

namespace zarmo {

JobGuard::~JobGuard() {
  std::lock_guard lock(runnerMu_);
  if (runner_.joinable()) runner_.join();
}

bool JobGuard::tryStart(const std::function<void(Job&)>& start) {
  std::lock_guard lock(mu_);
  if (job_.running || closed_) return false;
  job_.running = true;
  // Runs under mu_, so it must not call back into the guard; a callback that replaces the whole
  // record has to set `running` again.
  if (start) start(job_);
  return true;
}

void JobGuard::finish(const std::function<void(Job&)>& end) {
  std::lock_guard lock(mu_);
  job_.running = false;
  if (end) end(job_);
}

bool JobGuard::tryClose() {
  std::lock_guard lock(mu_);
  if (job_.running) return false;
  closed_ = true;
  return true;
}

void JobGuard::launch(std::function<void()> work) {
  std::lock_guard lock(runnerMu_);
  // Assigning to a std::thread that is still joinable would terminate the program.
  if (runner_.joinable()) runner_.join();
  runner_ = std::thread(std::move(work));
}

}  // namespace zarmo
