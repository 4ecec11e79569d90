/*
 * Builds the per-user progress reply. QueryProgressCounters sums the counter rows by bucket and
 * reads the index builds, and ApplyIndexProgress turns those builds into the database load state.
 * ProgressRecord::ToJson encodes a record with its keys in insertion order, which ordered_json
 * keeps. ProgressRecordCache holds one record per user behind a single mutex: Update creates the
 * record or changes it, and GetJson or Get read it.
 */
#include "embedding/progress_report.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "store/file_work_queue.h"
#include "store/records.h"

namespace semsearch::embedding {

nlohmann::ordered_json PGIndexProgressJson(const vindex::PGIndexProgress& p) {
  nlohmann::ordered_json j;
  j["phase"] = p.phase;
  j["percent"] = p.percent;
  j["index_def"] = p.index_def;
  j["command"] = p.command;
  return j;
}

// The key order here is the reply's order, and the tests pin it. Only error_message can be left
// out. db_index_progress is written as null when there is no list.
nlohmann::ordered_json ProgressRecord::ToJson() const {
  const ProgressCounters& c = Counters;
  nlohmann::ordered_json j;
  j["total_files"] = c.TotalFiles;
  j["processed_files"] = c.ProcessedFiles;
  j["total_size"] = c.TotalSize;
  j["processed_size"] = c.ProcessedSize;
  j["mark_file"] = MarkFile;
  j["pending_files"] = c.PendingFiles;
  j["pendinged_size"] = c.PendingedSize;
  j["failed_files"] = c.FailedFiles;
  j["failed_size"] = c.FailedSize;
  j["current_file"] = CurrentFile;
  j["current_file_begin_at"] = CurrentFileBeginAt;
  if (!ErrorMessage.empty()) j["error_message"] = ErrorMessage;
  j["db_loaded"] = c.DbLoaded;
  j["db_load_percent"] = c.DbLoadPercent;
  if (c.DbIndexProgress) {
    auto rows = nlohmann::ordered_json::array();
    for (const auto& p : *c.DbIndexProgress) rows.push_back(PGIndexProgressJson(p));
    j["db_index_progress"] = std::move(rows);
  } else {
    j["db_index_progress"] = nullptr;
  }
  j["try_skip_files"] = c.TrySkipFiles;
  j["try_skip_sizes"] = c.TrySkipSizes;
  return j;
}

// The load state starts as loaded at 100. The first row that is not a REINDEX CONCURRENTLY clears
// it and sets the percent, truncated: 42.7 gives 42. Later rows are not looked at.
void ApplyIndexProgress(std::optional<std::vector<vindex::PGIndexProgress>> rows,
                        ProgressCounters* counters) {
  counters->DbLoaded = true;
  counters->DbLoadPercent = 100;
  if (rows) {
    for (const auto& row : *rows) {
      if (row.command == "REINDEX CONCURRENTLY") continue;
      counters->DbLoaded = false;
      counters->DbLoadPercent = static_cast<int64_t>(std::trunc(row.percent));
      break;
    }
  }
  // An empty list is stored as null, so a failed query and "no builds" both give a null list. A
  // list holding only reindexes is kept as it is.
  if (rows && rows->empty()) rows.reset();
  counters->DbIndexProgress = std::move(rows);
}

ProgressCounters QueryProgressCounters(const store::Querier& q, const std::string& uid) {
  ProgressCounters c;
  // The user's counter rows (store/file_work_queue.h): files and bytes per bucket, where a
  // bucket is the status of the file's status record, or "new"/"skip" for files without one
  // (skip: an extension of no supported kind, store/file_kind.h).
  auto rows = q.Query(
      "SELECT has_status, bucket, sum(files)::bigint, sum(bytes)::bigint "
      "FROM file_progress_counts WHERE uid = ? GROUP BY has_status, bucket",
      uid);
  // When this query fails, every file figure stays at zero.
  if (rows.ok()) {
    int64_t done_files = 0, done_bytes = 0;
    for (int i = 0; i < rows->size(); ++i) {
      // PostgreSQL sends a boolean as the text "t" or "f".
      const bool has_status = rows->Text(i, 0) == "t";
      const bool null_bucket = rows->IsNull(i, 1);
      const std::string bucket(rows->Text(i, 1));
      const int64_t files = rows->Get<int64_t>(i, 2).value_or(0);
      const int64_t bytes = rows->Get<int64_t>(i, 3).value_or(0);
      c.TotalFiles += files;
      c.TotalSize += bytes;
      // A row with a null bucket counts toward the totals only.
      if (null_bucket) continue;
      // Among files with no status record, only the skip bucket is kept. New files count toward
      // the totals alone.
      if (!has_status) {
        if (bucket == store::kProgressBucketSkip) {
          c.TrySkipFiles = files;
          c.TrySkipSizes = bytes;
        }
        continue;
      }
      // GROUP BY has_status, bucket gives at most one row per status bucket, so plain assignment
      // is enough here.
      if (bucket == store::kStatusPending) {
        c.PendingFiles = files;
        c.PendingedSize = bytes;
      } else if (bucket == store::kStatusFailed) {
        c.FailedFiles = files;
        c.FailedSize = bytes;
      }
      // Failed files count both as failed and as done.
      if (bucket == store::kStatusFailed || bucket == store::kStatusFinish ||
          bucket == store::kStatusNotSupported) {
        done_files += files;
        done_bytes += bytes;
      }
    }
    // Processed counts skipped, failed, finished and not-supported files. For example, 2 skipped,
    // 3 finished and 1 failed give 6. Pending and new files are left out.
    c.ProcessedFiles = c.TrySkipFiles + done_files;
    c.ProcessedSize = c.TrySkipSizes + done_bytes;
  }

  std::optional<std::vector<vindex::PGIndexProgress>> builds;
  // When the build query fails, builds stays nullopt. A list that is not empty is also logged as
  // one JSON array.
  if (auto rows = vindex::GetIndexBuildProgress(q); rows.ok()) {
    if (!rows->empty()) {
      auto logged = nlohmann::ordered_json::array();
      for (const auto& p : *rows) logged.push_back(PGIndexProgressJson(p));
      logging::Info(logging::Embedding(), "pg create index", "progress", logged.dump());
    }
    builds = std::move(*rows);
  }
  ApplyIndexProgress(std::move(builds), &c);
  return c;
}

std::string ProgressFileLabel(const std::string& path, int64_t size) {
  // Divides by 1048576, so 1572864 bytes prints as "(1.50 MB)".
  return fmt::format("{} ({:.2f} MB)", path, static_cast<double>(size) / 1048576.0);
}

void ProgressRecordCache::Update(const std::string& uid,
                                 const std::function<void(ProgressRecord&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  // operator[] makes a default record on first use, and fn runs while the lock is held.
  fn(records_[uid]);
}

std::optional<nlohmann::ordered_json> ProgressRecordCache::GetJson(const std::string& uid) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = records_.find(uid);
  if (it == records_.end()) return std::nullopt;
  // The JSON is built under the lock, so it reflects one state of the record.
  return it->second.ToJson();
}

std::optional<ProgressRecord> ProgressRecordCache::Get(const std::string& uid) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = records_.find(uid);
  if (it == records_.end()) return std::nullopt;
  // Returns a copy, which the caller can read after the lock is released.
  return it->second;
}

}  // namespace semsearch::embedding
