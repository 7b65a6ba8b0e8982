// The keep-awake hold of the Windows implementation, with its state call passed in so that a probe
// can see on which thread and with which values the execution state is set. KeepAwake passes
// SetThreadExecutionState.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "os/thread_hold.h"

namespace zarmo::os {

// One dedicated thread calls setState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED), and on release
// setState(ES_CONTINUOUS).
std::unique_ptr<ThreadHold> holdExecutionState(std::function<void(std::uint32_t)> setState);

}  // namespace zarmo::os
