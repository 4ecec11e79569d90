#include "http/worker_pool.h"

namespace semsearch::http {

WorkerPool::WorkerPool(size_t min_workers, size_t max_workers, std::chrono::milliseconds idle_exit)
    : min_workers_(min_workers),
      max_workers_(max_workers < 1 ? 1 : max_workers),
      idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::enqueue(std::function<void()> fn) {
  JoinRetired();
  std::lock_guard<std::mutex> lock(mu_);
  jobs_.push_back(std::move(fn));
  // A waiting worker takes it; otherwise a new one is started while under the cap.
  if (idle_ >= jobs_.size() || threads_.size() >= max_workers_) {
    wake_.notify_one();
    return;
  }
  std::thread worker([this] { Work(); });
  const auto id = worker.get_id();
  threads_.emplace(id, std::move(worker));
}

void WorkerPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken = wake_.wait_for(lock, idle_exit_, [this] { return !jobs_.empty() || shutdown_; });
    --idle_;
    if (!jobs_.empty()) {
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
      continue;
    }
    if (shutdown_) return;
    if (!woken && threads_.size() > min_workers_) {
      // Idle for a while and surplus: hand our own handle over to be joined by someone else.
      auto self = threads_.find(std::this_thread::get_id());
      retired_.push_back(std::move(self->second));
      threads_.erase(self);
      return;
    }
  }
}

void WorkerPool::JoinRetired() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    done.swap(retired_);
  }
  for (auto& t : done) t.join();
}

void WorkerPool::shutdown() {
  std::map<std::thread::id, std::thread> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shutdown_ = true;
  }
  wake_.notify_all();
  // Workers finish the queue first; none starts after shutdown, so the set only shrinks.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (threads_.empty()) break;
      live.swap(threads_);
    }
    for (auto& [id, t] : live) t.join();
    live.clear();
  }
  JoinRetired();
}

size_t WorkerPool::live_workers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

size_t WorkerPool::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_.size();
}

}  // namespace semsearch::http
