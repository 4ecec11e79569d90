// Per-user indexing progress: the record kept in memory, the database figures that refresh it,
// and the source the progress route reads through.
//
//   CacheProgressSource source(db, em->progress());   // refreshProgress into the manager's cache
//   (or: ProgressRecordCache cache; DbProgressSource source(db, cache);)
//   source.RefreshProgress("alice");
//   auto json = source.ProgressJson("alice");    // nullopt until the user has a record
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "vindex/pg_index_manager.h"

namespace semsearch::embedding {

// The figures a refresh recomputes from the database.
struct ProgressCounters {
  int64_t TotalFiles = 0;
  int64_t ProcessedFiles = 0;
  int64_t TotalSize = 0;
  int64_t ProcessedSize = 0;
  int64_t PendingFiles = 0;
  int64_t PendingedSize = 0;
  int64_t FailedFiles = 0;
  int64_t FailedSize = 0;
  bool DbLoaded = true;
  int64_t DbLoadPercent = 100;
  std::optional<std::vector<vindex::PGIndexProgress>> DbIndexProgress;  // null when none
  int64_t TrySkipFiles = 0;
  int64_t TrySkipSizes = 0;
};

// A user's progress record as this module keeps it when it runs without the embedding manager's
// own cache (tests, tools); the JSON is the reply of GET /embedding/progress.
struct ProgressRecord {
  ProgressCounters Counters;
  std::string MarkFile;            // set by the scheduler
  std::string CurrentFile;         // set by the per-file processing
  std::string CurrentFileBeginAt;  // RFC 3339, set by the per-file processing
  std::string ErrorMessage;        // never filled; left out of the JSON while empty

  nlohmann::ordered_json ToJson() const;
};

nlohmann::ordered_json PGIndexProgressJson(const vindex::PGIndexProgress& p);

// "db_loaded" and "db_load_percent" from the index builds: the first build that is not a
// REINDEX CONCURRENTLY decides; without one the database counts as loaded.
void ApplyIndexProgress(std::optional<std::vector<vindex::PGIndexProgress>> rows,
                        ProgressCounters* counters);

// Runs the refresh's queries for one user. A failed query leaves its figure at zero (and the list
// of index builds null).
ProgressCounters QueryProgressCounters(const store::Querier& q, const std::string& uid);

// "<path> (<size in MB, two decimals> MB)", the form of "mark_file" and "current_file".
std::string ProgressFileLabel(const std::string& path, int64_t size);

// Copies the refreshed figures into a progress record with the counters' field names (ours or the
// embedding manager's EmbeddingProgress); the file-name fields stay as they are.
template <typename Record>
void AssignCounters(const ProgressCounters& c, Record& p) {
  p.TotalFiles = c.TotalFiles;
  p.TotalSize = c.TotalSize;
  p.ProcessedFiles = c.ProcessedFiles;
  p.ProcessedSize = c.ProcessedSize;
  p.PendingFiles = c.PendingFiles;
  p.PendingedSize = c.PendingedSize;
  p.FailedFiles = c.FailedFiles;
  p.FailedSize = c.FailedSize;
  p.TrySkipFiles = c.TrySkipFiles;
  p.TrySkipSizes = c.TrySkipSizes;
  p.DbLoaded = c.DbLoaded;
  p.DbLoadPercent = c.DbLoadPercent;
  p.DbIndexProgress = c.DbIndexProgress;
}
inline void AssignCounters(const ProgressCounters& c, ProgressRecord& p) { p.Counters = c; }

// Per-user records under one lock: created on first use, never removed.
class ProgressRecordCache {
 public:
  // Runs `fn` on the user's record (created when missing) under the lock; `fn` only sets fields.
  void Update(const std::string& uid, const std::function<void(ProgressRecord&)>& fn);
  // The user's record as JSON, encoded under the lock; nullopt when there is none.
  std::optional<nlohmann::ordered_json> GetJson(const std::string& uid) const;
  std::optional<ProgressRecord> Get(const std::string& uid) const;

 private:
  mutable std::mutex mu_;  // guards records_; never held across a query
  std::map<std::string, ProgressRecord> records_;
};

// What the progress route needs from the embedding manager.
class ProgressSource {
 public:
  virtual ~ProgressSource() = default;
  // refreshProgress: recomputes the user's figures and stores them in the user's record.
  virtual void RefreshProgress(const std::string& uid) = 0;
  // The user's record as JSON (encoded under the cache lock), nullopt when there is none.
  virtual std::optional<nlohmann::ordered_json> ProgressJson(const std::string& uid) = 0;
};

// refreshProgress over the database into a cache with Update(uid, fn) and GetJson(uid): the
// embedding manager's ProgressCache or a ProgressRecordCache. The queries run before the cache's
// lock is taken; only the field copy runs under it.
template <typename Cache>
class CacheProgressSource : public ProgressSource {
 public:
  CacheProgressSource(store::Db db, Cache& cache) : db_(std::move(db)), cache_(cache) {}
  void RefreshProgress(const std::string& uid) override {
    const ProgressCounters counters = QueryProgressCounters(db_, uid);
    cache_.Update(uid, [&counters](auto& record) { AssignCounters(counters, record); });
  }
  std::optional<nlohmann::ordered_json> ProgressJson(const std::string& uid) override {
    auto json = cache_.GetJson(uid);
    if (!json) return std::nullopt;
    return nlohmann::ordered_json(std::move(*json));
  }

 private:
  store::Db db_;
  Cache& cache_;
};

using DbProgressSource = CacheProgressSource<ProgressRecordCache>;

}  // namespace semsearch::embedding
