#include "embedding/throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/testing/fake_steady_clock.h"

namespace semsearch::embedding {
namespace {

using std::chrono::milliseconds;

// What a throttled function saw of its runs: when (on the fake clock) and on which thread each
// one began.
class Runs {
 public:
  explicit Runs(const SteadyClock& clock) : clock_(clock) {}
  void Record() {
    const auto now = clock_.Now();
    std::lock_guard<std::mutex> lock(mu_);
    times_.push_back(now);
    threads_.push_back(std::this_thread::get_id());
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(times_.size());
  }
  SteadyClock::TimePoint Time(int i) {
    std::lock_guard<std::mutex> lock(mu_);
    return times_.at(i);
  }
  std::thread::id Thread(int i) {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_.at(i);
  }

 private:
  const SteadyClock& clock_;
  std::mutex mu_;  // guards times_ and threads_
  std::vector<SteadyClock::TimePoint> times_;
  std::vector<std::thread::id> threads_;
};

constexpr milliseconds kInterval(5000);

// The throttle's thread, once started, always comes back to wait on the clock; after an Advance,
// seeing it wait again means it has looked at the new time and acted on whatever fell due.
TEST(ThrottleTest, FirstCallRunsInCallerAndLaterCallsTrailOnceAtIntervalEnd) {
  FakeSteadyClock clock;
  Runs runs(clock);
  Throttle t(kInterval, [&] { runs.Record(); }, clock);
  const auto start = clock.Now();
  t.Call();
  ASSERT_EQ(runs.Count(), 1);
  EXPECT_EQ(runs.Thread(0), std::this_thread::get_id());
  // Calls within the interval return at once and arm a single trailing run.
  for (int i = 0; i < 5; ++i) t.Call();
  clock.Advance(milliseconds(1000));
  t.Call();
  EXPECT_EQ(runs.Count(), 1);

  // One millisecond before the interval's end the thread has looked and found nothing due.
  clock.Advance(kInterval - milliseconds(1000) - milliseconds(1));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(runs.Count(), 1);

  // At the end of the interval since the first run: the trailing run, on the throttle's thread.
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  ASSERT_EQ(runs.Count(), 2);
  EXPECT_EQ(runs.Time(1) - start, kInterval);
  EXPECT_NE(runs.Thread(1), std::this_thread::get_id());

  // Nothing further without new calls, however much time passes.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(kInterval);
    ASSERT_TRUE(clock.WaitForWaiters(1));
  }
  EXPECT_EQ(runs.Count(), 2);
}

TEST(ThrottleTest, CallsWithinIntervalAfterTrailingRunTrailAgain) {
  FakeSteadyClock clock;
  Runs runs(clock);
  Throttle t(kInterval, [&] { runs.Record(); }, clock);
  const auto start = clock.Now();
  t.Call();
  t.Call();
  clock.Advance(kInterval);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  ASSERT_EQ(runs.Count(), 2);
  // The trailing run opened a new interval: a call within it trails to that interval's end.
  clock.Advance(milliseconds(2000));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  t.Call();
  EXPECT_EQ(runs.Count(), 2);
  clock.Advance(kInterval - milliseconds(2001));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(runs.Count(), 2);
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  ASSERT_EQ(runs.Count(), 3);
  EXPECT_EQ(runs.Time(2) - start, 2 * kInterval);
  EXPECT_NE(runs.Thread(2), std::this_thread::get_id());
}

TEST(ThrottleTest, CallAfterIntervalRunsAtOnceAndCancelsTrailingRun) {
  FakeSteadyClock clock;
  Runs runs(clock);
  Throttle t(kInterval, [&] { runs.Record(); }, clock);
  t.Call();
  t.Call();  // arms a trailing run at the interval's end
  ASSERT_TRUE(clock.WaitForWaiters(1));
  {
    // The trailing run falls due, but its thread is kept from acting until the call below is done.
    FakeSteadyClock::HeldWaiters held(clock);
    clock.Advance(kInterval);
    t.Call();  // the interval has passed: runs in the caller
    EXPECT_EQ(runs.Count(), 2);
    EXPECT_EQ(runs.Thread(1), std::this_thread::get_id());
  }
  // The thread, let go, finds the trailing run cancelled; nor does it come later.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(runs.Count(), 2);
  clock.Advance(kInterval);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(runs.Count(), 2);
}

TEST(ThrottleTest, DestructorCancelsPendingRun) {
  FakeSteadyClock clock;
  Runs runs(clock);
  {
    Throttle t(kInterval, [&] { runs.Record(); }, clock);
    t.Call();
    t.Call();
    clock.Advance(kInterval - milliseconds(1));
    ASSERT_TRUE(clock.WaitForWaiters(1));
  }
  // The run that was pending is not made, neither by the destructor nor later.
  EXPECT_EQ(runs.Count(), 1);
  clock.Advance(kInterval);
  EXPECT_EQ(runs.Count(), 1);
}

}  // namespace
}  // namespace semsearch::embedding
