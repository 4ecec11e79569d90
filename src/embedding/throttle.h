// Runs a function at most once per interval: a call after the interval has passed runs it at once
// in the caller; calls within the interval arm one trailing run at the end of the interval.
//
//   Throttle t(std::chrono::seconds(5), [&] { Refresh(uid); });
//   t.Call();   // may run the function in this thread
//
// Runs are serialised by the throttle's mutex: a call made while a run is going on waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace semsearch::embedding {

class Throttle {
 public:
  Throttle(std::chrono::milliseconds interval, std::function<void()> fn);
  // Cancels a pending trailing run and waits for a running one.
  ~Throttle();
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  void Call();

 private:
  using SteadyClock = std::chrono::steady_clock;
  void TimerLoop();

  const std::chrono::milliseconds interval_;
  const std::function<void()> fn_;

  std::mutex mu_;  // guards the fields below and is held while fn_ runs
  std::condition_variable cv_;
  std::optional<SteadyClock::time_point> last_run_;  // none before the first run
  bool timer_pending_ = false;
  SteadyClock::time_point deadline_;  // of the pending trailing run
  bool stopping_ = false;
  std::thread timer_;  // started with the first trailing run
};

}  // namespace semsearch::embedding
