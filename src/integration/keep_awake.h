// The keep-awake hold with its state call passed in, so a test can observe on which thread and with
// which values the execution state is set. The program uses keepAwake() of shell.h, which passes
// os::setThreadExecutionState.
#pragma once

#include <cstdint>
#include <functional>

namespace zarmo {

inline constexpr std::uint32_t kKeepAwakeHold = 0x80000001;     // ES_CONTINUOUS | ES_SYSTEM_REQUIRED
inline constexpr std::uint32_t kKeepAwakeRelease = 0x80000000;  // ES_CONTINUOUS

// Starts one thread that calls setState(kKeepAwakeHold), waits for the release, calls
// setState(kKeepAwakeRelease) and ends. The returned release returns only after that second call;
// calling it again returns at once.
std::function<void()> keepAwake(std::function<void(std::uint32_t)> setState);

}  // namespace zarmo
