#include "vindex/embedding_schema.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/log.h"
#include "store/migrations.h"
#include "store/record_ops.h"
#include "store/records.h"
#include "store/schema.h"
#include "store/sql.h"

namespace semsearch::vindex {
namespace {

using store::Db;

Status noRollback(const Db&) { return OkStatus(); }

// Sets status "pending" and updated_at (nothing else) on the embedding states selected by
// `condition`.
template <typename... A>
Status markPending(const Db& db, const char* condition, const A&... args) {
  store::FileEmbedding pending;
  pending.Status = store::kStatusPending;
  return store::Update(db, pending, store::Where(condition, args...));
}

// A statement takes at most 65535 parameters, and a catalogue can list more files than that:
// id lists are deleted in groups of this size.
constexpr size_t kIdsPerStatement = 10000;

// Runs `statement` (one "IN (?)" placeholder) once per group of `ids`; the first error ends it.
Status execForIdGroups(const Db& db, const std::string& statement,
                       const std::vector<int64_t>& ids) {
  size_t first = 0;
  do {
    size_t last = std::min(ids.size(), first + kIdsPerStatement);
    std::vector<int64_t> group(ids.begin() + static_cast<std::ptrdiff_t>(first),
                               ids.begin() + static_cast<std::ptrdiff_t>(last));
    if (auto r = db.Exec(store::Sql(statement), group); !r.ok()) return r.error();
    first = last;
  } while (first < ids.size());
  return OkStatus();
}

template <typename R>
Status deleteByFileIds(const Db& db, const std::vector<int64_t>& ids) {
  const std::string& table = R::Schema().table.name;
  Status s = execForIdGroups(
      db, "DELETE FROM " + store::QuoteIdentifier(table) + " WHERE file_id IN (?)", ids);
  if (!s.ok()) {
    logging::Error(logging::Backend(), "delete error", "t", store::RecordJson(R{}).dump(), "err",
                   s.error());
    return s;
  }
  return OkStatus();
}

// Office documents, PDFs, e-books and spreadsheets leave the catalogue with their additions,
// states and chunks, so that the scanner catalogues them afresh.
Status migrateText202508211618(const Db& db) {
  std::vector<std::string> exts = store::OfficeExtensions;
  for (const char* e : {".pdf", ".PDF", ".mobi", ".MOBI", ".epub", ".EPUB", ".xls", ".xlsm",
                        ".xlsx", ".XLS", ".XLSX", ".XLSM"}) {
    exts.emplace_back(e);
  }
  auto rows = db.Query("SELECT id FROM file_metadata WHERE ext IN (?)", exts);
  if (!rows.ok()) return rows.error();
  std::vector<int64_t> ids;
  ids.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    auto id = rows->Get<int64_t>(i, 0);
    if (!id.ok()) return id.error();
    ids.push_back(*id);
  }
  if (Status s = execForIdGroups(db, "DELETE FROM file_metadata WHERE id IN (?)", ids); !s.ok()) {
    return s;
  }
  if (Status s = deleteByFileIds<store::FileAddition>(db, ids); !s.ok()) return s;
  if (Status s = deleteByFileIds<store::FileEmbedding>(db, ids); !s.ok()) return s;
  return deleteByFileIds<store::Bgem3Embedding>(db, ids);
}

// Embedding states of catalogued files with these extensions that are "not_supported".
constexpr const char* kNotSupportedOfExts =
    "file_id IN (\n            SELECT file_metadata.id FROM file_metadata\n"
    "                  LEFT JOIN file_embeddings ON file_embeddings.file_id = file_metadata.id\n"
    "            WHERE file_embeddings.status = ? AND file_metadata.ext IN (?))";

Status migrateText20250801105035(const Db& db) {
  return markPending(db, kNotSupportedOfExts, store::kStatusNotSupported, store::TextExtensions);
}

// Every embedding state of a catalogued video that has no key-frame row.
Status migrateVideo20250703160635(const Db& db) {
  return markPending(
      db,
      "\nfile_id IN (\n  SELECT file_metadata.id FROM file_metadata\n"
      "        LEFT JOIN video_keyframe_embedding_v3 ON video_keyframe_embedding_v3.file_id = "
      "file_metadata.id\n"
      "        LEFT JOIN file_embeddings ON file_embeddings.file_id = file_metadata.id\n"
      "  WHERE video_keyframe_embedding_v3.id IS NULL AND file_metadata.ext IN (?)\n)",
      store::VideoExtensions);
}

Status migrateImage20250731174035(const Db& db) {
  return markPending(db, kNotSupportedOfExts, store::kStatusNotSupported, store::ImageExtensions);
}

}  // namespace

Status InitBgem3Embedding(const Db& db, PgIndexManager& pgm) {
  if (Status s = store::AutoMigrate<store::Bgem3Embedding>(db); !s.ok()) return s;
  Status s = store::RunMigrations(
      db, {{"text_202508211618", migrateText202508211618, noRollback},
           {"text_20250801105035", migrateText20250801105035, noRollback}});
  if (!s.ok()) return s;
  pgm.DeleteIndex(kBgem3Table, kBgem3RetiredIndex);
  pgm.CreateDiskANNIndex(kBgem3Table, kBgem3Index, DefaultDiskannParams);
  return OkStatus();
}

Status InitVideoRAGEmbedding(const Db& db, PgIndexManager& pgm) {
  // The key-frame table first: it takes the index names that the caption table also declares.
  if (Status s = store::AutoMigrate<store::VideoKeyframeEmbeddingV3>(db); !s.ok()) return s;
  if (Status s = store::AutoMigrate<store::VideoSubtitleEmbeddingV3>(db); !s.ok()) return s;
  if (Status s = store::AutoMigrate<store::VideoKeyframeCaptionEmbeddingV3>(db); !s.ok()) {
    return s;
  }
  Status s = store::RunMigrations(
      db, {{"video_20250703160635", migrateVideo20250703160635, noRollback}});
  if (!s.ok()) return s;
  pgm.CreateDiskANNIndex(kKeyframeTable, kKeyframeIndex, DefaultDiskannParams);
  pgm.CreateDiskANNIndex(kSubtitleTable, kSubtitleIndex, DefaultDiskannParams);
  pgm.CreateDiskANNIndex(kCaptionTable, kCaptionIndex, DefaultDiskannParams);
  return OkStatus();
}

Status InitImageRAGEmbedding(const Db& db, PgIndexManager& pgm) {
  if (Status s = store::AutoMigrate<store::ImageEmbeddingV3>(db); !s.ok()) return s;
  if (Status s = store::AutoMigrate<store::ImageOcr>(db); !s.ok()) return s;
  Status s = store::RunMigrations(
      db, {{"image_20250731174035", migrateImage20250731174035, noRollback}});
  if (!s.ok()) return s;
  pgm.CreateDiskANNIndex(kImageTable, kImageIndex, DefaultDiskannParams);
  return OkStatus();
}

Status InitEmbeddingSchema(const Db& db, PgIndexManager& pgm) {
  if (Status s = InitBgem3Embedding(db.WithInfoLogging(), pgm); !s.ok()) return s;
  if (Status s = InitVideoRAGEmbedding(db.WithInfoLogging(), pgm); !s.ok()) return s;
  return InitImageRAGEmbedding(db.WithInfoLogging(), pgm);
}

void RebuildVideoRagIndex(PgIndexManager& pgm) {
  pgm.RebuildIndex(kKeyframeIndex);
  pgm.RebuildIndex(kSubtitleIndex);
  pgm.RebuildIndex(kCaptionIndex);
}

}  // namespace semsearch::vindex
