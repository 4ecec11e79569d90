#include "search/group.h"

#include <algorithm>
#include <iterator>

#include "catalog/inspect.h"
#include "core/log.h"
#include "core/path.h"
#include "catalog/catalogue_store.h"
#include "store/record_ops.h"

namespace semsearch::search {

Result<FilteredFiles> FilterFiles(const FileFilterContext& ctx, const std::vector<int64_t>& file_ids) {
  auto records = store::List<store::FileMetadata>(ctx.db, store::Where("id IN (?)", file_ids));
  if (!records.ok()) return records.error();
  const bool nightly = ctx.version.find("-nightly") != std::string::npos;
  FilteredFiles out;
  std::vector<uint64_t> need_deleted;
  for (auto& rec : *records) {
    bool match = ctx.ignore != nullptr && ctx.ignore->IgnoreMatch(rec.UID, rec.Path);
    logging::Debug(logging::Embedding(), "ignore match", "uid", rec.UID, "path", rec.Path, "match",
                   match);
    if (match) {
      need_deleted.push_back(rec.ID);
      continue;
    }
    if (nightly && rec.Path.rfind("Pictures/", 0) == 0) {
      need_deleted.push_back(rec.ID);
      continue;
    }
    std::string full = JoinPath(JoinPath(ctx.user_home_dir, rec.UID), rec.Path);
    FileProbe probe = ProbeFile(full, ctx.stat);
    if (probe.presence == FilePresence::kGone) {
      need_deleted.push_back(rec.ID);
    } else if (probe.presence == FilePresence::kUnknown) {
      // Nothing is known about the file: its records stay, its hits are left out this time.
      logging::Error(logging::Embedding(), "cannot inspect file, kept", "fileId", rec.ID, "reason",
                     probe.reason);
    } else {
      out.kept_ids.push_back(static_cast<int64_t>(rec.ID));
      out.infos.push_back(std::move(rec));
    }
  }
  if (!need_deleted.empty() && ctx.tasks != nullptr) {
    store::Db db = ctx.db.WithInfoLogging();
    ctx.tasks->Start([db, ids = std::move(need_deleted)] {
      Status s = catalog::DeleteFileMetdata(db, ids);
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
