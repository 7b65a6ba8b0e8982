// The program's single busy mark, Job::running, and the install runner's thread. An install and a
// restore each take the mark with tryStart and give it back with finish; quit takes tryClose,
// after which no job starts any more. Every call takes the job's lock for its own short hold.
#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include "job/job.h"

namespace zarmo {

class JobGuard {
 public:
  // `mu` guards `job`; both outlive the guard.
  JobGuard(std::mutex& mu, Job& job) : mu_(mu), job_(job) {}
  // Waits for the runner thread, if one was started.
  ~JobGuard();
  JobGuard(const JobGuard&) = delete;
  JobGuard& operator=(const JobGuard&) = delete;

  // False while a job runs or once quit was accepted. Otherwise sets the busy mark and applies
  // `start` to the record in the same hold of the lock.
  bool tryStart(const std::function<void(Job&)>& start = {});

  // Clears the busy mark, applying `end` to the record in the same hold of the lock.
  void finish(const std::function<void(Job&)>& end = {});

  // False while a job runs; otherwise no job can start from now on.
  bool tryClose();

  // Runs `work` on the runner thread, which this guard owns; the previous runner, which has
  // already given the mark back, is joined first. Throws std::system_error when no thread can be
  // created. Only the holder of the busy mark calls this.
  void launch(std::function<void()> work);

 private:
  std::mutex& mu_;
  Job& job_;
  bool closed_ = false;  // under mu_
  std::mutex runnerMu_;  // the new runner may end and free the mark before launch() has returned
  std::thread runner_;
};

// Holds the busy mark taken by a successful tryStart and gives it back on every way out of a
// scope.
class JobHold {
 public:
  explicit JobHold(JobGuard& guard) : guard_(guard) {}
  ~JobHold() { guard_.finish(); }
  JobHold(const JobHold&) = delete;
  JobHold& operator=(const JobHold&) = delete;

 private:
  JobGuard& guard_;
};

}  // namespace zarmo
