#include "embedding/throttle.h"

#include <utility>

namespace semsearch::embedding {

Throttle::Throttle(std::chrono::milliseconds interval, std::function<void()> fn,
                   const SteadyClock& clock)
    : interval_(interval), fn_(std::move(fn)), clock_(clock) {}

Throttle::~Throttle() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    timer_pending_ = false;
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

void Throttle::Call() {
  std::unique_lock<std::mutex> lock(mu_);
  const auto now = clock_.Now();
  if (!last_run_ || now - *last_run_ >= interval_) {
    fn_();
    last_run_ = now;
    if (timer_pending_) {
      timer_pending_ = false;
      cv_.notify_all();
    }
    return;
  }
  if (timer_pending_) return;
  timer_pending_ = true;
  deadline_ = *last_run_ + interval_;
  if (!timer_.joinable()) {
    timer_ = std::thread([this] { TimerLoop(); });
  } else {
    cv_.notify_all();
  }
}

// One thread serves every trailing run of this throttle; it sleeps while none is pending. Every
// wake, whatever its cause, leads back to a fresh look at the state and the time.
void Throttle::TimerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (!timer_pending_) {
      clock_.WaitUntil(cv_, lock, SteadyClock::kNever);
      continue;
    }
    const auto now = clock_.Now();
    if (now < deadline_) {
      clock_.WaitUntil(cv_, lock, deadline_);
      continue;
    }
    fn_();
    last_run_ = now;
    timer_pending_ = false;
  }
}

}  // namespace semsearch::embedding
