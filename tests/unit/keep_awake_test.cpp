// The dedicated thread behind the keep-awake hold. The execution-state values it sets on Windows
// are checked under Wine (tests/wine/keep_awake_probe.cpp).
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/thread_hold.h"

namespace zarmo {
namespace {

struct Call {
  std::thread::id thread;
  std::string what;
};

TEST(KeepAwake, SetsAndResetsOnOneDedicatedThreadBeforeReleaseReturns) {
  std::mutex mu;
  std::vector<Call> first, second;
  auto hold = [&mu](std::vector<Call>& into) {
    auto record = [&mu, &into](const char* what) {
      return [&mu, &into, what] {
        std::lock_guard lock(mu);
        into.push_back({std::this_thread::get_id(), what});
      };
    };
    return std::make_unique<os::ThreadHold>(record("hold"), record("release"));
  };
  // Two overlapping holds, released in the opposite order.
  auto firstHold = hold(first);
  auto secondHold = hold(second);
  secondHold->release();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(second.size(), 2u);  // the reset happened before the release returned
    for (const Call& call : first) EXPECT_EQ(call.what, "hold");  // still holding
  }
  firstHold->release();
  firstHold->release();  // a second call returns at once

  std::lock_guard lock(mu);
  for (const auto* calls : {&first, &second}) {
    ASSERT_EQ(calls->size(), 2u);
    EXPECT_EQ((*calls)[0].what, "hold");
    EXPECT_EQ((*calls)[1].what, "release");
    EXPECT_EQ((*calls)[0].thread, (*calls)[1].thread);
    EXPECT_NE((*calls)[0].thread, std::this_thread::get_id());
  }
  EXPECT_NE(first[0].thread, second[0].thread);
}

}  // namespace
}  // namespace zarmo
