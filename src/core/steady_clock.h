// Monotonic time and timed waits on it, behind an interface so that code that waits for a deadline
// can be tested by moving time on instead of sleeping (core/testing/fake_steady_clock.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace semsearch {

class SteadyClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // A deadline that never comes: the wait ends only when notified.
  static constexpr TimePoint kNever = TimePoint::max();

  virtual ~SteadyClock() = default;
  virtual TimePoint Now() const = 0;
  // Waits on `cv`, whose mutex `lock` holds, until it is notified or `deadline` has come. Like any
  // condition wait it may also end early, so callers re-check their state and Now() afterwards.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) const = 0;
};

class RealSteadyClock final : public SteadyClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) const override {
    if (deadline == kNever) {
      cv.wait(lock);
    } else {
      cv.wait_until(lock, deadline);
    }
  }
  static const RealSteadyClock& Instance() {
    static const RealSteadyClock clock;
    return clock;
  }
};

}  // namespace semsearch
