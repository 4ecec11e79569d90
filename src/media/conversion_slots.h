// Turns for a costly child process: at most `running` at once, at most `waiting` more queued for
// up to a time limit; anyone beyond is turned away at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace semsearch::media {

class ConversionSlots {
 public:
  ConversionSlots(size_t running, size_t waiting, std::chrono::milliseconds wait_limit);

  // A turn, given back when the object goes.
  class Turn {
   public:
    explicit Turn(ConversionSlots* slots) : slots_(slots) {}
    Turn(Turn&& other) noexcept : slots_(other.slots_) { other.slots_ = nullptr; }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (slots_ != nullptr) slots_->Release();
    }
    explicit operator bool() const { return slots_ != nullptr; }

   private:
    ConversionSlots* slots_;
  };

  // Waits for a turn; an empty Turn when the queue is full or the wait limit passed.
  Turn Acquire();

  size_t running() const;
  size_t waiting() const;

 private:
  void Release();

  const size_t max_running_;
  const size_t max_waiting_;
  const std::chrono::milliseconds wait_limit_;
  mutable std::mutex mu_;  // guards running_ and waiting_
  std::condition_variable freed_;
  size_t running_ = 0;
  size_t waiting_ = 0;
};

}  // namespace semsearch::media
