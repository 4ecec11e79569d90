#include "embedding/throttle.h"

#include <utility>

namespace semsearch::embedding {

Throttle::Throttle(std::chrono::milliseconds interval, std::function<void()> fn)
    : interval_(interval), fn_(std::move(fn)) {}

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
  const auto now = SteadyClock::now();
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

// One thread serves every trailing run of this throttle; it sleeps while none is pending.
void Throttle::TimerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (!timer_pending_) {
      cv_.wait(lock);
      continue;
    }
    cv_.wait_until(lock, deadline_);
    if (stopping_ || !timer_pending_ || SteadyClock::now() < deadline_) continue;
    fn_();
    last_run_ = SteadyClock::now();
    timer_pending_ = false;
  }
}

}  // namespace semsearch::embedding
