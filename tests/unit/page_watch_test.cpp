// The watch for the page's first request with the token: the missed call runs once when nothing
// arrives in time, never after an arrival or once the watch is gone, and a run under way ends when
// the watch goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/page_watch.h"

namespace zarmo {
namespace {

using namespace std::chrono_literals;

TEST(PageWatch, MissedRunsOnceWhenNoRequestArrivesInTime) {
  std::atomic<int> missed{0};
  {
    PageWatch watch(50ms, [&missed](const Context&) { ++missed; });
    for (int i = 0; i < 1000 && missed.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    watch.arrived();  // too late: it changes nothing
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(missed.load(), 1);
}

TEST(PageWatch, MissedNeverRunsAfterARequestArrived) {
  std::atomic<int> missed{0};
  {
    PageWatch watch(50ms, [&missed](const Context&) { ++missed; });
    watch.arrived();
    watch.arrived();  // every trusted request reports; the second changes nothing
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(missed.load(), 0);
}

TEST(PageWatch, AWatchEndedBeforeItsDeadlineNeverRunsMissed) {
  std::atomic<int> missed{0};
  { PageWatch watch(1h, [&missed](const Context&) { ++missed; }); }
  EXPECT_EQ(missed.load(), 0);
}

TEST(PageWatch, EndingTheWatchCancelsTheMissedRunUnderWay) {
  std::atomic<bool> started{false};
  std::atomic<bool> sawCancel{false};
  {
    PageWatch watch(0ms, [&](const Context& context) {
      started = true;
      while (!context.cancelled()) std::this_thread::sleep_for(5ms);
      sawCancel = true;
    });
    while (!started) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(sawCancel.load());
}

}  // namespace
}  // namespace zarmo
