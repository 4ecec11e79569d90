// Background threads owned by one object: started on request, never cancelled, joined when the
// owner asks or is destroyed. Finished threads are joined as new ones start, so a long-lived owner
// does not collect them.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace semsearch {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { Wait(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs `fn` on a new thread and returns at once.
  void Start(std::function<void()> fn);

  // Blocks until every task started so far (and any they start) has ended.
  void Wait();

  // Tasks that have not ended yet.
  int Running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<bool> done;  // written under mu_
  };
  void ReapLocked(std::list<Task>* finished);

  mutable std::mutex mu_;  // guards tasks_ and every Task::done
  std::list<Task> tasks_;
};

}  // namespace semsearch
