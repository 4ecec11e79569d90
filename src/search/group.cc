/*
 * Narrows search hits to files that are still indexable and attaches their records. FilterFiles
 * loads the records for the given ids and judges each with an IndexableCheck built from the
 * context. Indexable records are kept in the order the store returned them. Files judged not
 * indexable are handed to a background task that deletes them with their derived rows. Files that
 * cannot be inspected are neither kept nor deleted.
 */
#include "search/group.h"

#include <algorithm>
#include <iterator>

#include "catalog/indexable.h"
#include "catalog/inspect.h"
#include "core/log.h"
#include "core/path.h"
#include "catalog/catalogue_store.h"
#include "store/record_ops.h"

namespace semsearch::search {

Result<FilteredFiles> FilterFiles(const FileFilterContext& ctx, const std::vector<int64_t>& file_ids) {
  auto records = store::List<store::FileMetadata>(ctx.db, store::Where("id IN (?)", file_ids));
  if (!records.ok()) return records.error();
  catalog::IndexableRules rules;
  rules.user_home_dir = ctx.user_home_dir;
  rules.ignore = ctx.ignore;
  rules.nightly = ctx.version.find("-nightly") != std::string::npos;
  rules.stat = ctx.stat;
  const catalog::IndexableCheck check(std::move(rules));
  FilteredFiles out;
  out.kept_ids.reserve(records->size());
  out.infos.reserve(records->size());
  std::vector<uint64_t> need_deleted;
  spdlog::logger& log = logging::Embedding();  // looked up once, not once per record
  for (auto& rec : *records) {
    catalog::IndexableVerdict v = check.Check(rec.UID, rec.Path);
    logging::Debug(log, "ignore match", "uid", rec.UID, "path", rec.Path, "match",
                   v.kind == catalog::Indexability::kIgnored);
    // An unknown verdict deliberately falls in neither branch below, so a transient error never
    // costs the file its catalogue records.
    if (v.kind == catalog::Indexability::kUnknown) {
      // Nothing is known about the file: its records stay, its hits are left out this time.
      logging::Error(log, "cannot inspect file, kept", "fileId", rec.ID, "reason",
                     v.reason);
    } else if (v.kind != catalog::Indexability::kIndexable) {
      need_deleted.push_back(rec.ID);
    } else {
      out.kept_ids.push_back(static_cast<int64_t>(rec.ID));
      out.infos.push_back(std::move(rec));
    }
  }
  // Without a task runner the stale records stay in place; the returned result is the same either
  // way.
  if (!need_deleted.empty() && ctx.tasks != nullptr) {
    store::Db db = ctx.db.WithInfoLogging();
    // The task holds its own copy of the handle and owns the id list, so it does not depend on ctx
    // or this call once FilterFiles returns.
    ctx.tasks->Start([db, ids = std::move(need_deleted)] {
      Status s = catalog::DeleteFilesWithDerivedRows(db, ids);
      if (!s.ok()) logging::Error(logging::Embedding(), "delete file metadata error", "err", s.error());
    });
  }
  return out;
}

void FillMime(store::FileMetadata* info) {
  if (info->Mime.empty()) info->Mime = catalog::GetFileMimeByExt(info->Path);
}

void LogFileMetadataNotFound(int64_t file_id) {
  logging::Error(logging::Embedding(), "file_metadata not found", "fileId", file_id);
}

}  // namespace semsearch::search
