// A steady clock for tests: time stands still until the test moves it on, and moving it wakes every
// thread waiting on the clock, which then re-reads the time. A test can also wait until those
// threads are waiting again, having seen the new time, and so check that nothing fell due.
//
//   FakeSteadyClock clock;
//   Throttle t(std::chrono::seconds(5), fn, clock);
//   clock.Advance(std::chrono::seconds(5));     // the throttle's thread wakes and acts
//   ASSERT_TRUE(clock.WaitForWaiters(1));       // ... and has gone back to waiting
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/steady_clock.h"

namespace semsearch {

class FakeSteadyClock final : public SteadyClock {
 public:
  FakeSteadyClock() = default;
  FakeSteadyClock(const FakeSteadyClock&) = delete;
  FakeSteadyClock& operator=(const FakeSteadyClock&) = delete;

  TimePoint Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  // Must not be called while holding the mutex of a waiter: Advance takes it to deliver the wake.
  void Advance(std::chrono::nanoseconds step) {
    // Held until every wake is out: a waiter leaves the list only under it, so each one listed
    // below (and its mutex and condition variable) stays alive until notified.
    std::lock_guard<std::mutex> waking(wake_mu_);
    std::vector<Waiter*> to_wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      now_ += step;
      ++advances_;
      to_wake = waiters_;
      changed_.notify_all();
    }
    // Under the waiter's mutex, so the wake cannot fall between its look at the time and its wait.
    for (Waiter* w : to_wake) {
      std::lock_guard<std::mutex> lock(*w->mutex);
      w->cv->notify_all();
    }
  }

  // Waits until `n` threads wait on this clock, each having begun its wait after the latest
  // Advance. Meant for after an Advance: a wait begun earlier, whose thread has yet to wake to some
  // other notification, would count too. The limit only guards against a hang.
  bool WaitForWaiters(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    const auto seen_now = [&](const Waiter* w) { return w->since == advances_; };
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      return static_cast<std::size_t>(std::ranges::count_if(waiters_, seen_now)) >= n;
    });
  }

  // While one lives, no wait on the clock returns to its caller: a wait that ends stays in the
  // clock with the caller's mutex released. The test can thus act before a timer that fell due.
  class HeldWaiters {
   public:
    explicit HeldWaiters(FakeSteadyClock& clock) : clock_(clock) { clock_.SetHeld(true); }
    ~HeldWaiters() { clock_.SetHeld(false); }
    HeldWaiters(const HeldWaiters&) = delete;
    HeldWaiters& operator=(const HeldWaiters&) = delete;

   private:
    FakeSteadyClock& clock_;
  };

  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) const override {
    Waiter self{lock.mutex(), &cv, 0};
    bool listed = false;
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (now_ < deadline) {
        self.since = advances_;
        waiters_.push_back(&self);
        listed = true;
        changed_.notify_all();
      }
    }
    if (listed) cv.wait(lock);
    // Leave with the caller's mutex released: an Advance under way may need it to deliver its
    // wake, and held waiters stay here.
    lock.unlock();
    {
      std::lock_guard<std::mutex> waking(wake_mu_);
      std::lock_guard<std::mutex> guard(mu_);
      std::erase(waiters_, &self);
      changed_.notify_all();
    }
    {
      std::unique_lock<std::mutex> guard(mu_);
      changed_.wait(guard, [&] { return !held_; });
    }
    lock.lock();
  }

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    uint64_t since;  // the number of advances when the wait began
  };

  void SetHeld(bool held) {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = held;
    changed_.notify_all();
  }

  mutable std::mutex wake_mu_;  // see Advance
  mutable std::mutex mu_;       // guards the fields below
  mutable std::condition_variable changed_;
  TimePoint now_{};
  uint64_t advances_ = 0;
  bool held_ = false;
  mutable std::vector<Waiter*> waiters_;
};

}  // namespace semsearch
