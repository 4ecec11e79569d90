// The two steps every search runs on its rows before replying: drop rows whose file is gone,
// ignored or unknown (and delete the stale catalogue records in the background), then join each
// row with its file record into one group of hits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/background_tasks.h"
#include "core/file_presence.h"
#include "core/result.h"
#include "search/response.h"
#include "store/db.h"
#include "store/records.h"
#include "userconfig/ignore_cache.h"

namespace semsearch::search {

// What the filter needs to know about files on disk and the user's settings.
struct FileFilterContext {
  explicit FileFilterContext(store::Db database) : db(std::move(database)) {}
  store::Db db;
  const userconfig::IgnoreRules* ignore = nullptr;
  std::string user_home_dir;  // files lie at <user_home_dir>/<uid>/<path>
  std::string version;        // a version containing "-nightly" hides "Pictures/"
  BackgroundTasks* tasks = nullptr;
  StatFunction stat;          // how files are inspected; empty: stat(2)
};

struct FilteredFiles {
  std::vector<int64_t> kept_ids;            // ids of files that passed, in record order
  std::vector<store::FileMetadata> infos;   // their records
};

// Loads the records of `file_ids`, keeps those of existing, not ignored files, and schedules the
// deletion of the others. A failure to load the records is returned.
Result<FilteredFiles> FilterFiles(const FileFilterContext& ctx, const std::vector<int64_t>& file_ids);

template <typename Row>
Result<std::vector<Row>> FilterDontExistFile(const FileFilterContext& ctx, std::vector<Row> rows,
                                             std::vector<store::FileMetadata>* infos) {
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const Row& r : rows) ids.push_back(r.GetFileId());
  auto filtered = FilterFiles(ctx, ids);
  if (!filtered.ok()) return filtered.error();
  std::unordered_set<int64_t> exist(filtered->kept_ids.begin(), filtered->kept_ids.end());
  std::vector<Row> kept;
  for (Row& r : rows) {
    if (exist.count(r.GetFileId())) kept.push_back(std::move(r));
  }
  *infos = std::move(filtered->infos);
  return kept;
}

// Mime guessed from the extension when the record has none (in memory only).
void FillMime(store::FileMetadata* info);
void LogFileMetadataNotFound(int64_t file_id);

template <typename Item, typename Row, typename Expand>
std::vector<SearchGroupResponse<Item>> ViewGroupRowsExpand(
    const std::vector<store::FileMetadata>& infos, const std::vector<Row>& rows, Expand expand,
    int64_t* total) {
  std::vector<SearchGroupResponse<Item>> groups;
  groups.reserve(std::max<size_t>(100, rows.size()));
  *total = 100;
  // Each file's first record, found in one probe per row however long the page is.
  std::unordered_map<int64_t, const store::FileMetadata*> by_id;
  by_id.reserve(infos.size());
  for (const auto& f : infos) by_id.emplace(static_cast<int64_t>(f.ID), &f);
  for (const Row& row : rows) {
    *total = row.GetTotal();
    auto found = by_id.find(row.GetFileId());
    const store::FileMetadata* info = found == by_id.end() ? nullptr : found->second;
    if (info == nullptr) {
      LogFileMetadataNotFound(row.GetFileId());
      continue;
    }
    SearchGroupResponse<Item> g;
    g.File = *info;
    FillMime(&g.File);
    g.Data = expand(row);
    groups.push_back(std::move(g));
  }
  return groups;
}

}  // namespace semsearch::search
