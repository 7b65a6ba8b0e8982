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

// The two one-shot signals of one hold: once given, a signal stays given.
struct Hold {
  std::promise<void> stop;
  std::promise<void> done;
  std::shared_future<void> finished = done.get_future().share();
  std::once_flag released;
};

}  // namespace

std::function<void()> keepAwake(std::function<void(std::uint32_t)> setState) {
  auto hold = std::make_shared<Hold>();
  try {
    std::thread([hold, setState = std::move(setState), stopped = hold->stop.get_future()] {
      setState(kKeepAwakeHold);
      stopped.wait();
      setState(kKeepAwakeRelease);
      hold->done.set_value();
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the machine's sleep behaviour stays as it was and the job goes on.
    hold->done.set_value();
  }
  return [hold] {
    std::call_once(hold->released, [&] { hold->stop.set_value(); });
    hold->finished.wait();
  };
}

std::function<void()> keepAwake() { return keepAwake(os::setThreadExecutionState); }

}  // namespace zarmo
