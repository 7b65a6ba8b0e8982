/*
 * Runs one timed wait on a thread of its own. arrived() and the destructor each set a flag and
 * wake it, and either flag ends the wait without the call.
 */
#include "app/page_watch.h"

namespace zarmo {

PageWatch::PageWatch(std::chrono::steady_clock::duration wait,
                     std::function<void(const Context&)> missed)
    : missed_(std::move(missed)),
      thread_([this, deadline = std::chrono::steady_clock::now() + wait] { run(deadline); }) {}

PageWatch::~PageWatch() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  context_.cancel();
  wake_.notify_one();
  thread_.join();
}

void PageWatch::arrived() {
  if (arrived_.load(std::memory_order_relaxed)) return;
  {
    // Without the lock the change could fall between run()'s test and its sleep, and the wake-up
    // would be lost.
    std::lock_guard lock(mu_);
    arrived_.store(true);
  }
  wake_.notify_one();
}

void PageWatch::run(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(mu_);
    bool ended = wake_.wait_until(lock, deadline, [this] { return stopping_ || arrived_.load(); });
    if (ended) return;
  }
  // Called with mu_ released, so arrived() need not wait for it to finish.
  missed_(context_);
}

}  // namespace zarmo
