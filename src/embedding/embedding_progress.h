// The per-user indexing progress kept in memory: the counters a refresh computes from the
// database and the names of the file the scheduler has in hand. Every access goes through
// ProgressCache, whose one mutex (progresscacheLock) guards the map and every field; callers never
// hold it across a database or network call because the cache only ever runs their short field
// updates under it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/records.h"
#include "vindex/pg_index_manager.h"

namespace semsearch::embedding {

struct EmbeddingProgress {
  int64_t TotalFiles = 0;       // "total_files"
  int64_t ProcessedFiles = 0;   // "processed_files"
  int64_t TotalSize = 0;        // "total_size"
  int64_t ProcessedSize = 0;    // "processed_size"
  std::string MarkFile;         // "mark_file": claimed by the scheduler
  int64_t PendingFiles = 0;     // "pending_files"
  int64_t PendingedSize = 0;    // "pendinged_size"
  int64_t FailedFiles = 0;      // "failed_files"
  int64_t FailedSize = 0;       // "failed_size"
  std::string CurrentFile;      // "current_file": being processed
  std::string CurrentFileBeginAt;  // "current_file_begin_at": RFC 3339, local time
  std::string ErrorMessage;     // "error_message": omitted when empty
  bool DbLoaded = false;        // "db_loaded"
  int64_t DbLoadPercent = 0;    // "db_load_percent"
  std::optional<std::vector<vindex::PGIndexProgress>> DbIndexProgress;  // "db_index_progress"
  int64_t TrySkipFiles = 0;     // "try_skip_files"
  int64_t TrySkipSizes = 0;     // "try_skip_sizes"

  // The reply object, keys in field order.
  store::Json ToJson() const;
};

// "%s (%.2f MB)" of a relative path and a size in bytes (MiB with two decimals).
std::string FileLabel(const std::string& path, int64_t size);

class ProgressCache {
 public:
  // Runs `fn` on the user's record (created when missing) under the lock. `fn` must only touch
  // fields: no I/O, no other locks.
  void Update(const std::string& uid, const std::function<void(EmbeddingProgress&)>& fn);
  // A copy of the user's record, nullopt when the user has none.
  std::optional<EmbeddingProgress> Get(const std::string& uid) const;
  // The user's record as reply JSON (encoded under the lock), nullopt when there is none.
  std::optional<store::Json> GetJson(const std::string& uid) const;

  // Scheduler marks (the file claimed) and the per-file processing's marks (the file being
  // processed); the Clear forms set them back to "".
  void SetMarkFile(const std::string& uid, const std::string& label);
  void SetCurrentFile(const std::string& uid, const std::string& label, const std::string& begin_at);
  void ClearCurrentFile(const std::string& uid);

 private:
  mutable std::mutex progresscacheLock_;
  std::map<std::string, EmbeddingProgress> progresscache_;
};

}  // namespace semsearch::embedding
