#include "embedding/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace semsearch::embedding {
namespace {

using std::chrono::milliseconds;

TEST(ThrottleTest, FirstCallRunsInCallerAndLaterCallsTrailOnce) {
  std::atomic<int> runs{0};
  std::atomic<std::thread::id> last_thread;
  Throttle t(milliseconds(400), [&] {
    runs++;
    last_thread = std::this_thread::get_id();
  });
  t.Call();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(last_thread.load(), std::this_thread::get_id());
  // Calls within the interval return at once and arm a single trailing run.
  for (int i = 0; i < 5; ++i) t.Call();
  EXPECT_EQ(runs.load(), 1);
  std::this_thread::sleep_for(milliseconds(250));
  EXPECT_EQ(runs.load(), 1);
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(runs.load(), 2);
  EXPECT_NE(last_thread.load(), std::this_thread::get_id());
  // Nothing further without new calls.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(runs.load(), 2);
}

TEST(ThrottleTest, CallAfterIntervalRunsAtOnceAndCancelsTrailingRun) {
  std::atomic<int> runs{0};
  Throttle t(milliseconds(300), [&] { runs++; });
  t.Call();
  std::this_thread::sleep_for(milliseconds(320));
  t.Call();  // the interval has passed: runs in the caller
  EXPECT_EQ(runs.load(), 2);
  std::this_thread::sleep_for(milliseconds(450));
  EXPECT_EQ(runs.load(), 2);  // no trailing run was armed
}

TEST(ThrottleTest, DestructorCancelsPendingRun) {
  std::atomic<int> runs{0};
  {
    Throttle t(milliseconds(300), [&] { runs++; });
    t.Call();
    t.Call();
  }
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace semsearch::embedding
