// Runs a function at most once per interval: a call after the interval has passed runs it at once
// in the caller; calls within the interval arm one trailing run at the end of the interval.
//
//   Throttle t(std::chrono::seconds(5), [&] { Refresh(uid); });
//   t.Call();   // may run the function in this thread
//
// The interval is measured from the start of one run to the next, on the given clock (tests pass
// a fake one to move time on without sleeping).
//
// Runs are serialised by the throttle's mutex: a call made while a run is going on waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/steady_clock.h"

namespace semsearch::embedding {

class Throttle {
 public:
  Throttle(std::chrono::milliseconds interval, std::function<void()> fn,
           const SteadyClock& clock = RealSteadyClock::Instance());
  // Cancels a pending trailing run and waits for a running one.
  ~Throttle();
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  void Call();

 private:
  void TimerLoop();

  const std::chrono::milliseconds interval_;
  const std::function<void()> fn_;
  const SteadyClock& clock_;

  std::mutex mu_;  // guards the fields below and is held while fn_ runs
  std::condition_variable cv_;
  std::optional<SteadyClock::TimePoint> last_run_;  // start of the last run; none before the first
  bool timer_pending_ = false;
  SteadyClock::TimePoint deadline_;  // of the pending trailing run
  bool stopping_ = false;
  std::thread timer_;  // started with the first trailing run
};

}  // namespace semsearch::embedding
