// The HTTP server's worker threads. cpp-httplib hands every accepted connection to a task queue
// and a worker serves it for the connection's whole life (keep-alive included), so a fixed pool
// of a few threads is held by a few slow or idle clients. This pool grows on demand up to a cap
// and lets surplus threads go after they have been idle a while.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace semsearch::http {

class WorkerPool : public httplib::TaskQueue {
 public:
  // `min_workers` threads stay; up to `max_workers` run at once; a surplus thread idle for
  // `idle_exit` ends. Connections beyond `max_workers` wait in the queue.
  WorkerPool(size_t min_workers, size_t max_workers, std::chrono::milliseconds idle_exit);
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void enqueue(std::function<void()> fn) override;
  // Runs what is queued, then ends and joins every thread.
  void shutdown() override;

  // For tests and monitoring.
  size_t live_workers() const;
  size_t queued() const;

 private:
  void Work();
  void JoinRetired();

  const size_t min_workers_;
  const size_t max_workers_;
  const std::chrono::milliseconds idle_exit_;

  mutable std::mutex mu_;  // guards every member below
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;  // live workers
  std::vector<std::thread> retired_;                // ended workers not yet joined
  size_t idle_ = 0;                                  // live workers waiting for a job
  bool shutdown_ = false;
};

}  // namespace semsearch::http
