// Files the scheduler passes over for a while because a database write for them failed (the
// claim, the deletion of a vanished file, the final status): the same file is not taken again in
// a tight loop while others wait. The pause starts short and doubles each time the same file
// fails again; a file that goes through is forgotten.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace semsearch::embedding {

class PassOver {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  PassOver(std::chrono::milliseconds first, std::chrono::milliseconds ceiling)
      : first_(first), ceiling_(std::max(first, ceiling)) {}

  // Passes `file_id` over from `now` on; returns the pause.
  std::chrono::milliseconds Add(uint64_t file_id, TimePoint now) {
    Entry& e = entries_[file_id];
    e.pause = e.pause.count() == 0 ? first_ : std::min(ceiling_, e.pause * 2);
    e.until = now + e.pause;
    return e.pause;
  }
  // Whether the file's pause is still running at `now`.
  bool Blocks(uint64_t file_id, TimePoint now) const {
    auto it = entries_.find(file_id);
    return it != entries_.end() && now < it->second.until;
  }
  // The files whose pause is still running at `now`.
  std::vector<uint64_t> Paused(TimePoint now) const {
    std::vector<uint64_t> ids;
    for (const auto& [id, e] : entries_) {
      if (now < e.until) ids.push_back(id);
    }
    return ids;
  }
  void Forget(uint64_t file_id) { entries_.erase(file_id); }
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::chrono::milliseconds pause{0};
    TimePoint until;
  };
  std::chrono::milliseconds first_, ceiling_;
  // Only files whose writes failed; each leaves when it is processed or deleted.
  std::unordered_map<uint64_t, Entry> entries_;
};

}  // namespace semsearch::embedding
