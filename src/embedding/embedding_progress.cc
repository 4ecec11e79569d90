/*
 * Keeps each user's indexing progress in memory and turns it into the reply JSON. ToJson writes
 * every field under its snake_case key, leaves out an empty error message and writes
 * db_index_progress as null when there are no index rows. ProgressCache keys records by user id
 * under one mutex. Update creates a missing record and runs the caller's field edit under the
 * lock, and the setters are thin wrappers over it. Get returns a copy, and GetJson encodes while
 * still holding the lock, so a reader never sees a half-applied update.
 */
#include "embedding/embedding_progress.h"

#include <fmt/format.h>

namespace semsearch::embedding {

store::Json EmbeddingProgress::ToJson() const {
  store::Json j = store::Json::object();
  j["total_files"] = TotalFiles;
  j["processed_files"] = ProcessedFiles;
  j["total_size"] = TotalSize;
  j["processed_size"] = ProcessedSize;
  j["mark_file"] = MarkFile;
  j["pending_files"] = PendingFiles;
  j["pendinged_size"] = PendingedSize;
  j["failed_files"] = FailedFiles;
  j["failed_size"] = FailedSize;
  j["current_file"] = CurrentFile;
  j["current_file_begin_at"] = CurrentFileBeginAt;
  // Leaving the key out, rather than writing "", lets a client tell that there is no error just by
  // whether the key is present.
  if (!ErrorMessage.empty()) j["error_message"] = ErrorMessage;
  j["db_loaded"] = DbLoaded;
  j["db_load_percent"] = DbLoadPercent;
  // An empty vector still gives "db_index_progress": [], which is different from null when the
  // optional holds nothing.
  if (DbIndexProgress.has_value()) {
    store::Json rows = store::Json::array();
    for (const auto& p : *DbIndexProgress) {
      store::Json r = store::Json::object();
      r["phase"] = p.phase;
      r["percent"] = p.percent;
      r["index_def"] = p.index_def;
      r["command"] = p.command;
      rows.push_back(std::move(r));
    }
    j["db_index_progress"] = std::move(rows);
  } else {
    j["db_index_progress"] = nullptr;
  }
  j["try_skip_files"] = TrySkipFiles;
  j["try_skip_sizes"] = TrySkipSizes;
  return j;
}

std::string FileLabel(const std::string& path, int64_t size) {
  // 1048576 is 2^20, so for 3145728 bytes and "a/b.pdf" this gives "a/b.pdf (3.00 MB)".
  return fmt::format("{} ({:.2f} MB)", path, static_cast<double>(size) / 1048576.0);
}

void ProgressCache::Update(const std::string& uid,
                           const std::function<void(EmbeddingProgress&)>& fn) {
  std::lock_guard<std::mutex> lock(progresscacheLock_);
  // operator[] inserts a default record for an unknown uid, so the first Update for a user creates
  // that user's entry.
  fn(progresscache_[uid]);
}

std::optional<EmbeddingProgress> ProgressCache::Get(const std::string& uid) const {
  std::lock_guard<std::mutex> lock(progresscacheLock_);
  auto it = progresscache_.find(uid);
  if (it == progresscache_.end()) return std::nullopt;
  // Returns a copy so the caller can read it after the lock is released.
  return it->second;
}

std::optional<store::Json> ProgressCache::GetJson(const std::string& uid) const {
  std::lock_guard<std::mutex> lock(progresscacheLock_);
  auto it = progresscache_.find(uid);
  if (it == progresscache_.end()) return std::nullopt;
  return it->second.ToJson();
}

void ProgressCache::SetMarkFile(const std::string& uid, const std::string& label) {
  Update(uid, [&](EmbeddingProgress& p) { p.MarkFile = label; });
}

void ProgressCache::SetCurrentFile(const std::string& uid, const std::string& label,
                                   const std::string& begin_at) {
  Update(uid, [&](EmbeddingProgress& p) {
    p.CurrentFile = label;
    p.CurrentFileBeginAt = begin_at;
  });
}

void ProgressCache::ClearCurrentFile(const std::string& uid) {
  // Both the label and the begin time are set back to "", so the reply shows no file in progress.
  SetCurrentFile(uid, "", "");
}

}  // namespace semsearch::embedding
