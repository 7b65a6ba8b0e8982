// The busy mark shared by install, restore and quit, and the runner thread the guard owns.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "job/job_guard.h"

namespace zarmo {
namespace {

TEST(JobGuard, OneHolderAtATimeAndNothingStartsAfterClose) {
  std::mutex mu;
  Job job;
  JobGuard guard(mu, job);

  ASSERT_TRUE(guard.tryStart([](Job& j) { j.state = "running"; }));
  EXPECT_TRUE(job.running);
  EXPECT_EQ(job.state, "running");
  EXPECT_FALSE(guard.tryStart());  // a restore or a second install
  EXPECT_FALSE(guard.tryClose());  // quit while busy
  guard.finish([](Job& j) { j.state = "complete"; });
  EXPECT_FALSE(job.running);
  EXPECT_EQ(job.state, "complete");

  {
    ASSERT_TRUE(guard.tryStart());
    JobHold hold(guard);
  }
  EXPECT_FALSE(job.running);  // the hold gave the mark back

  EXPECT_TRUE(guard.tryClose());
  EXPECT_FALSE(guard.tryStart());
  EXPECT_FALSE(job.running);
}

// Racing starters: exactly one wins each round; each winner's runner is joined by the next launch
// or by the guard's end.
TEST(JobGuard, RacingStartersGetOneMarkAndEveryRunnerIsJoined) {
  constexpr int kRounds = 20;
  std::mutex mu;
  Job job;
  std::atomic<int> winners = 0, runs = 0;
  std::atomic<bool> roundOver = false;  // the runner keeps the mark until every starter has tried
  {
    JobGuard guard(mu, job);
    for (int round = 0; round < kRounds; ++round) {
      {
        std::vector<std::jthread> starters;
        for (int i = 0; i < 4; ++i) {
          starters.emplace_back([&] {
            if (!guard.tryStart()) return;
            ++winners;
            guard.launch([&] {
              while (!roundOver) std::this_thread::yield();
              ++runs;
              guard.finish();
            });
          });
        }
      }
      EXPECT_EQ(winners, round + 1);
      roundOver = true;
      for (bool running = true; running; std::this_thread::yield()) {
        std::lock_guard lock(mu);
        running = job.running;
      }
      roundOver = false;
    }
  }
  EXPECT_EQ(runs, kRounds);
}

}  // namespace
}  // namespace zarmo
