// Checks the keep-awake hold with the real SetThreadExecutionState under Wine and prints two lines
// for tests/wine/install_wine_test.cpp:
//   seam main=TID hold=TID:FLAGS release=TID:FLAGS   (the calls, recorded through the seam)
//   program during=FLAGS after=FLAGS                 (the program's own hold, read back)
// Wine keeps one execution state per process, and a call without ES_CONTINUOUS leaves a
// continuous state as it is while returning it, so SetThreadExecutionState(0) reads the last
// value that the hold set.
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "os/os.h"
#include "os/windows/execution_state.h"

namespace {

struct Call {
  DWORD thread;
  DWORD flags;
};

}  // namespace

int wmain() {
  std::mutex mu;
  std::vector<Call> calls;
  auto hold = zarmo::os::holdExecutionState([&](std::uint32_t flags) {
    SetThreadExecutionState(flags);
    std::lock_guard lock(mu);
    calls.push_back({GetCurrentThreadId(), flags});
  });
  Sleep(100);
  hold->release();
  {
    std::lock_guard lock(mu);
    if (calls.size() != 2) {
      std::printf("seam calls=%zu\n", calls.size());
      return 1;
    }
    std::printf("seam main=%lu hold=%lu:%08lx release=%lu:%08lx\n", GetCurrentThreadId(),
                calls[0].thread, calls[0].flags, calls[1].thread, calls[1].flags);
  }

  zarmo::os::KeepAwake program;
  Sleep(200);
  DWORD during = SetThreadExecutionState(0);
  program.release();
  DWORD after = SetThreadExecutionState(0);
  std::printf("program during=%08lx after=%08lx\n", during, after);
  return 0;
}
