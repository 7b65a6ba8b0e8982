#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "integration/keep_awake.h"

namespace zarmo {
namespace {

struct Call {
  std::thread::id thread;
  std::uint32_t flags;
};

TEST(KeepAwake, SetsAndResetsOnOneDedicatedThreadBeforeReleaseReturns) {
  std::mutex mu;
  std::vector<Call> first, second;
  auto recorder = [&mu](std::vector<Call>& into) {
    return [&mu, &into](std::uint32_t flags) {
      std::lock_guard lock(mu);
      into.push_back({std::this_thread::get_id(), flags});
    };
  };
  // Two overlapping holds, released in the opposite order.
  auto releaseFirst = keepAwake(recorder(first));
  auto releaseSecond = keepAwake(recorder(second));
  releaseSecond();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(second.size(), 2u);  // the reset happened before the release returned
    for (const Call& call : first) EXPECT_EQ(call.flags, kKeepAwakeHold);  // still holding
  }
  releaseFirst();
  releaseFirst();  // a second call returns at once

  std::lock_guard lock(mu);
  for (const auto* calls : {&first, &second}) {
    ASSERT_EQ(calls->size(), 2u);
    EXPECT_EQ((*calls)[0].flags, 0x80000001u);
    EXPECT_EQ((*calls)[1].flags, 0x80000000u);
    EXPECT_EQ((*calls)[0].thread, (*calls)[1].thread);
    EXPECT_NE((*calls)[0].thread, std::this_thread::get_id());
  }
  EXPECT_NE(first[0].thread, second[0].thread);
}

}  // namespace
}  // namespace zarmo
