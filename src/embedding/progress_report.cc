#include "embedding/progress_report.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/log.h"
#include "store/records.h"

namespace semsearch::embedding {
namespace {

// A single integer result of `sql`, 0 when the query fails.
template <typename... A>
int64_t Scalar(const store::Querier& q, store::Sql sql, const A&... args) {
  auto rows = q.Query(std::move(sql), args...);
  if (!rows.ok() || rows->empty()) return 0;
  return rows->template Get<int64_t>(0, 0).value_or(0);
}

std::vector<std::string> SupportedExtensions() {
  std::vector<std::string> exts;
  for (const auto* list : {&store::TextExtensions, &store::OfficeExtensions,
                           &store::VideoExtensions, &store::ImageExtensions}) {
    exts.insert(exts.end(), list->begin(), list->end());
  }
  return exts;
}

}  // namespace

nlohmann::ordered_json PGIndexProgressJson(const vindex::PGIndexProgress& p) {
  nlohmann::ordered_json j;
  j["phase"] = p.phase;
  j["percent"] = p.percent;
  j["index_def"] = p.index_def;
  j["command"] = p.command;
  return j;
}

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
  if (rows && rows->empty()) rows.reset();
  counters->DbIndexProgress = std::move(rows);
}

ProgressCounters QueryProgressCounters(const store::Querier& q, const std::string& uid) {
  ProgressCounters c;
  const std::vector<std::string> done{store::kStatusFailed, store::kStatusFinish,
                                      store::kStatusNotSupported};
  const std::vector<std::string> supported = SupportedExtensions();

  c.TotalFiles = Scalar(q, "SELECT count(id) FROM file_metadata WHERE uid = ?", uid);
  c.TotalSize = Scalar(q, "SELECT COALESCE(SUM(size), 0) FROM file_metadata WHERE uid = ?", uid);
  c.TrySkipFiles = Scalar(
      q,
      "SELECT count(file_metadata.id) FROM file_metadata "
      "LEFT JOIN file_embeddings ON file_metadata.id = file_embeddings.file_id "
      "WHERE file_metadata.uid = ? AND file_embeddings.id IS NULL AND file_metadata.ext NOT IN (?)",
      uid, supported);
  c.TrySkipSizes = Scalar(
      q,
      "SELECT COALESCE(SUM(file_metadata.size), 0) FROM file_metadata "
      "LEFT JOIN file_embeddings ON file_metadata.id = file_embeddings.file_id "
      "WHERE file_metadata.uid = ? AND file_embeddings.id IS NULL AND file_metadata.ext NOT IN (?)",
      uid, supported);
  c.ProcessedFiles =
      c.TrySkipFiles +
      Scalar(q,
             "SELECT count(*) FROM file_embeddings "
             "LEFT JOIN file_metadata ON file_metadata.id = file_embeddings.file_id "
             "WHERE file_metadata.uid = ? AND file_embeddings.status IN (?)",
             uid, done);
  c.ProcessedSize =
      c.TrySkipSizes +
      Scalar(q,
             "SELECT COALESCE(SUM(file_metadata.size), 0) FROM file_embeddings "
             "LEFT JOIN file_metadata ON file_embeddings.file_id = file_metadata.id "
             "WHERE file_metadata.uid = ? AND file_embeddings.status IN (?)",
             uid, done);
  c.PendingFiles = Scalar(q,
                          "SELECT count(*) FROM file_embeddings "
                          "LEFT JOIN file_metadata ON file_metadata.id = file_embeddings.file_id "
                          "WHERE file_metadata.uid = ? AND file_embeddings.status = ?",
                          uid, store::kStatusPending);
  c.PendingedSize = Scalar(q,
                           "SELECT COALESCE(SUM(file_metadata.size), 0) FROM file_embeddings "
                           "LEFT JOIN file_metadata ON file_embeddings.file_id = file_metadata.id "
                           "WHERE file_metadata.uid = ? AND file_embeddings.status = ?",
                           uid, store::kStatusPending);
  c.FailedFiles = Scalar(q,
                         "SELECT count(*) FROM file_embeddings "
                         "LEFT JOIN file_metadata ON file_embeddings.file_id = file_metadata.id "
                         "WHERE file_metadata.uid = ? AND file_embeddings.status = ?",
                         uid, store::kStatusFailed);
  c.FailedSize = Scalar(q,
                        "SELECT COALESCE(SUM(file_metadata.size), 0) FROM file_embeddings "
                        "LEFT JOIN file_metadata ON file_embeddings.file_id = file_metadata.id "
                        "WHERE file_metadata.uid = ? AND file_embeddings.status = ?",
                        uid, store::kStatusFailed);

  std::optional<std::vector<vindex::PGIndexProgress>> builds;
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
  return fmt::format("{} ({:.2f} MB)", path, static_cast<double>(size) / 1048576.0);
}

void ProgressRecordCache::Update(const std::string& uid,
                                 const std::function<void(ProgressRecord&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  fn(records_[uid]);
}

std::optional<nlohmann::ordered_json> ProgressRecordCache::GetJson(const std::string& uid) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = records_.find(uid);
  if (it == records_.end()) return std::nullopt;
  return it->second.ToJson();
}

std::optional<ProgressRecord> ProgressRecordCache::Get(const std::string& uid) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = records_.find(uid);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

}  // namespace semsearch::embedding
