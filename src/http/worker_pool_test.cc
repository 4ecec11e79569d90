/*
 * Checks that WorkerPool grows past its minimum while jobs block, queues work once the cap is
 * reached, shrinks back to the minimum after idling, and runs every queued job on shutdown. Jobs
 * block on a Gate so the tests can count how many workers are busy at the same moment.
 */
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace semsearch::http {
namespace {

using namespace std::chrono_literals;

// Jobs that block until the test opens the gate.
class Gate {
 public:
  // Counts this caller as waiting and wakes WaitForWaiting before blocking until Open; every call
  // blocks until then.
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  bool WaitForWaiting(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// Polls `probe` every 5 ms until it holds or `limit` passes, then probes once more so a pass right
// at the deadline still counts.
template <typename Probe>
bool Eventually(Probe probe, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (probe()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return probe();
}

TEST(WorkerPoolTest, GrowsPastTheMinimumSoBlockedJobsDoNotHoldOthersBack) {
  WorkerPool pool(2, 64, 60s);
  Gate gate;
  for (int i = 0; i < 40; ++i) pool.enqueue([&] { gate.Pass(); });
  // Forty jobs blocked at once: they can only all be waiting if forty threads run them.
  EXPECT_TRUE(gate.WaitForWaiting(40, 10s));
  std::atomic<bool> ran{false};
  pool.enqueue([&] { ran = true; });
  EXPECT_TRUE(Eventually([&] { return ran.load(); }, 10s));
  // The gate is opened before shutdown, which joins every worker; with forty still blocked it
  // would never return.
  gate.Open();
  pool.shutdown();
}

TEST(WorkerPoolTest, QueuesBeyondTheCapAndRunsQueuedJobsWhenAWorkerFrees) {
  WorkerPool pool(1, 3, 60s);
  Gate gate;
  for (int i = 0; i < 3; ++i) pool.enqueue([&] { gate.Pass(); });
  ASSERT_TRUE(gate.WaitForWaiting(3, 10s));
  std::atomic<int> ran{0};
  pool.enqueue([&] { ++ran; });
  pool.enqueue([&] { ++ran; });
  // All three workers at the cap are blocked, so the two new jobs wait in the queue and neither
  // has run.
  EXPECT_EQ(pool.live_workers(), 3u);
  EXPECT_EQ(pool.queued(), 2u);
  EXPECT_EQ(ran.load(), 0);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return ran.load() == 2; }, 10s));
  pool.shutdown();
}

TEST(WorkerPoolTest, SurplusIdleWorkersEndAndTheMinimumStays) {
  WorkerPool pool(2, 16, 50ms);
  Gate gate;
  for (int i = 0; i < 10; ++i) pool.enqueue([&] { gate.Pass(); });
  ASSERT_TRUE(gate.WaitForWaiting(10, 10s));
  EXPECT_EQ(pool.live_workers(), 10u);
  gate.Open();
  // With a 50 ms idle limit the eight surplus workers end, leaving the minimum of two.
  EXPECT_TRUE(Eventually([&] { return pool.live_workers() == 2; }, 10s)) << pool.live_workers();
  // Still serving after shrinking.
  std::atomic<bool> ran{false};
  pool.enqueue([&] { ran = true; });
  EXPECT_TRUE(Eventually([&] { return ran.load(); }, 10s));
  pool.shutdown();
  EXPECT_EQ(pool.live_workers(), 0u);
}

TEST(WorkerPoolTest, ShutdownRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(1, 1, 60s);
    for (int i = 0; i < 20; ++i) pool.enqueue([&] { ++ran; });
    pool.shutdown();
  }
  // Checked once the pool is gone: the single worker ran all twenty jobs before shutdown returned.
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace semsearch::http
