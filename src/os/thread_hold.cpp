#include "os/thread_hold.h"

#include <system_error>
#include <utility>

namespace zarmo::os {

ThreadHold::ThreadHold(std::function<void()> enter, std::function<void()> leave) {
  try {
    worker_ = std::thread(
        [enter = std::move(enter), leave = std::move(leave), stopped = stop_.get_future()] {
          enter();
          stopped.wait();
          leave();
        });
  } catch (const std::system_error&) {
    // Without a thread the machine's state stays as it was and the caller goes on.
  }
}

// Joining the worker is the wait for leave(): the thread ends right after it.
void ThreadHold::release() {
  std::call_once(released_, [this] {
    stop_.set_value();
    if (worker_.joinable()) worker_.join();
  });
}

}  // namespace zarmo::os
