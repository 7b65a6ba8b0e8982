// The keep-awake hold. Windows ties an execution state to the thread that set it, so each hold owns
// one dedicated thread that sets the state, waits for the release and resets it itself.
#include "integration/keep_awake.h"

#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "integration/shell.h"
#include "os/os.h"

namespace zarmo {

namespace {

// One hold: its worker thread and the stop signal. Joining the worker is the wait for done: the
// thread ends right after it has reset the state. A hold whose release was never called releases
// itself when its last copy goes.
struct Hold {
  std::promise<void> stop;
  std::thread worker;
  std::once_flag released;

  void release() {
    std::call_once(released, [this] {
      stop.set_value();
      if (worker.joinable()) worker.join();
    });
  }
  ~Hold() { release(); }
};

}  // namespace

std::function<void()> keepAwake(std::function<void(std::uint32_t)> setState) {
  auto hold = std::make_shared<Hold>();
  try {
    hold->worker = std::thread([setState = std::move(setState), stopped = hold->stop.get_future()] {
      setState(kKeepAwakeHold);
      stopped.wait();
      setState(kKeepAwakeRelease);
    });
  } catch (const std::system_error&) {
    // Without a thread the machine's sleep behaviour stays as it was and the job goes on.
  }
  return [hold] { hold->release(); };
}

std::function<void()> keepAwake() { return keepAwake(os::setThreadExecutionState); }

}  // namespace zarmo
