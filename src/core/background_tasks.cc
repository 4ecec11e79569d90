/*
 * Keeps a list of threads, each paired with a done flag that the thread sets under the mutex as
 * its last step. Start reaps finished entries before adding one, Wait swaps the whole list out and
 * joins it until none remain, and Running counts unset flags.
 */
#include "core/background_tasks.h"

#include <utility>

namespace semsearch {

void BackgroundTasks::ReapLocked(std::list<Task>* finished) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->done) {
      // The next node is saved first because splice moves `it` into the other list.
      auto next = std::next(it);
      finished->splice(finished->end(), tasks_, it);
      it = next;
    } else {
      ++it;
    }
  }
}

void BackgroundTasks::Start(std::function<void()> fn) {
  std::list<Task> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ReapLocked(&finished);
    auto done = std::make_shared<bool>(false);
    tasks_.push_back(Task{std::thread([this, done, fn = std::move(fn)] {
                            fn();
                            std::lock_guard<std::mutex> l(mu_);
                            *done = true;
                          }),
                          done});
  }
  // Joined outside the lock: a finished thread may still be releasing it.
  for (auto& t : finished) t.thread.join();
}

void BackgroundTasks::Wait() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (tasks_.empty()) return;
      // The joins run without the lock; the loop repeats because tasks started meanwhile land in
      // the fresh list.
      all.swap(tasks_);
    }
    for (auto& t : all) t.thread.join();
  }
}

int BackgroundTasks::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& t : tasks_) n += *t.done ? 0 : 1;
  return n;
}

}  // namespace semsearch
