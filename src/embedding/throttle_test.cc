#include "embedding/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace semsearch::embedding {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// What a throttled function saw of its runs: when and on which thread each one began.
class Runs {
 public:
  void Record() {
    std::lock_guard<std::mutex> lock(mu_);
    times_.push_back(Clock::now());
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(times_.size());
  }
  // Waits for the n-th run; the limit only guards against a hang.
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60),
                        [&] { return static_cast<int>(times_.size()) >= n; });
  }
  Clock::time_point Time(int i) {
    std::lock_guard<std::mutex> lock(mu_);
    return times_.at(i);
  }
  std::thread::id Thread(int i) {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_.at(i);
  }

 private:
  std::mutex mu_;  // guards times_ and threads_
  std::condition_variable cv_;
  std::vector<Clock::time_point> times_;
  std::vector<std::thread::id> threads_;
};

// The interval is long enough that the calls meant to fall inside it do so on a busy machine.
constexpr milliseconds kInterval(2000);

TEST(ThrottleTest, FirstCallRunsInCallerAndLaterCallsTrailOnce) {
  Runs runs;
  Throttle t(kInterval, [&] { runs.Record(); });
  const auto before_first = Clock::now();
  t.Call();
  ASSERT_EQ(runs.Count(), 1);
  EXPECT_EQ(runs.Thread(0), std::this_thread::get_id());
  // Calls within the interval return at once and arm a single trailing run.
  for (int i = 0; i < 5; ++i) t.Call();
  EXPECT_EQ(runs.Count(), 1);
  // The trailing run comes without another call, on the throttle's thread, at the end of the
  // interval since the first run: never earlier, and not much later (room for a busy machine).
  ASSERT_TRUE(runs.WaitFor(2));
  EXPECT_GE(runs.Time(1) - before_first, kInterval);
  EXPECT_LT(runs.Time(1) - before_first, kInterval + milliseconds(4000));
  EXPECT_NE(runs.Thread(1), std::this_thread::get_id());
  // Nothing further without new calls, not even after another interval.
  std::this_thread::sleep_for(kInterval + milliseconds(500));
  EXPECT_EQ(runs.Count(), 2);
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
  const auto armed = Clock::now();
  {
    Throttle t(kInterval, [&] { runs++; });
    t.Call();
    t.Call();
  }
  // The trailing run was due one interval after the first; wait past that time.
  std::this_thread::sleep_until(armed + kInterval + milliseconds(500));
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace semsearch::embedding
