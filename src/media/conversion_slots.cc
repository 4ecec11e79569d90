/*
 * Hands out a bounded number of turns. Acquire takes a free turn at once. Otherwise it queues, but
 * only while fewer than max_waiting_ callers wait, and blocks on freed_ for up to wait_limit_. An
 * empty Turn means the caller was refused. A Turn's destructor calls Release, which decrements
 * running_ and wakes one waiter.
 */
#include "media/conversion_slots.h"

namespace semsearch::media {

ConversionSlots::ConversionSlots(size_t running, size_t waiting, std::chrono::milliseconds wait_limit)
    : max_running_(running < 1 ? 1 : running), max_waiting_(waiting), wait_limit_(wait_limit) {}

ConversionSlots::Turn ConversionSlots::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  if (running_ < max_running_) {
    ++running_;
    return Turn(this);
  }
  if (waiting_ >= max_waiting_) return Turn(nullptr);
  ++waiting_;
  const bool got = freed_.wait_for(lock, wait_limit_, [this] { return running_ < max_running_; });
  --waiting_;
  if (!got) return Turn(nullptr);
  ++running_;
  return Turn(this);
}

void ConversionSlots::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --running_;
  }
  freed_.notify_one();
}

size_t ConversionSlots::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

size_t ConversionSlots::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

}  // namespace semsearch::media
