/*
 * Prepares the embedding tables at start-up. Each Init step creates or updates a group of tables
 * with AutoMigrate, runs its one-off data migrations through RunMigrations, and then asks the
 * PgIndexManager for the group's DiskANN indexes. Every migration here is a file-local function
 * paired with NoRollback. InitEmbeddingSchema runs the three steps in order and returns the first
 * error. RebuildVideoRagIndex only passes three rebuild requests to the manager.
 */
#include "vindex/embedding_schema.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "catalog/catalogue_store.h"
#include "core/log.h"
#include "store/migrations.h"
#include "store/record_ops.h"
#include "store/records.h"
#include "store/schema.h"
#include "store/sql.h"

namespace semsearch::vindex {
namespace {

using store::Db;

// The rollback for every migration here does nothing and reports success.
Status NoRollback(const Db&) { return OkStatus(); }

// Office documents, PDFs, e-books and spreadsheets leave the catalogue with their additions,
// states and chunks, so that the scanner catalogues them afresh.
Status MigrateText202508211618(const Db& db) {
  // A copy of the office list, so the shared list is left unchanged. The PDF, e-book and
  // spreadsheet extensions are then added in both lower and upper case.
  std::vector<std::string> exts = store::OfficeExtensions;
  for (const char* e : {".pdf", ".PDF", ".mobi", ".MOBI", ".epub", ".EPUB", ".xls", ".xlsm",
                        ".xlsx", ".XLS", ".XLSX", ".XLSM"}) {
    exts.emplace_back(e);
  }
  // The tests show that the files' additions, states and bgem3 chunks go with them, while image
  // embedding rows of a removed file stay.
  return catalog::DeleteFilesWithExtensions(
      db, exts,
      {catalog::FileTableOf<store::FileEmbedding>(), catalog::FileTableOf<store::Bgem3Embedding>()});
}

// Text files whose state is not_supported go back to pending. Other states, and every column but
// status and updated_at, are left as they are.
Status MigrateText20250801105035(const Db& db) {
  return catalog::MarkPendingByStatusAndExtension(db, store::kStatusNotSupported,
                                                  store::TextExtensions);
}

// Every embedding state of a catalogued video that has no key-frame row.
Status MigrateVideo20250703160635(const Db& db) {
  // For example, a finished .mp4 with no key-frame row becomes pending, while one that has key
  // frames keeps its state.
  return catalog::MarkPendingWithoutKeyframes(db, store::VideoExtensions);
}

Status MigrateImage20250731174035(const Db& db) {
  return catalog::MarkPendingByStatusAndExtension(db, store::kStatusNotSupported,
                                                  store::ImageExtensions);
}

}  // namespace

// The table is migrated before the migrations run, since they delete its chunks. The retired index
// is dropped before the new one is requested.
Status InitBgem3Embedding(const Db& db, PgIndexManager& pgm) {
  if (Status s = store::AutoMigrate<store::Bgem3Embedding>(db); !s.ok()) return s;
  Status s = store::RunMigrations(
      db, {{"text_202508211618", MigrateText202508211618, NoRollback},
           {"text_20250801105035", MigrateText20250801105035, NoRollback}});
  if (!s.ok()) return s;
  // The tests show that no DROP is issued when the retired index is absent.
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
  // Runs after all three tables exist, because the migration checks for key-frame rows.
  Status s = store::RunMigrations(
      db, {{"video_20250703160635", MigrateVideo20250703160635, NoRollback}});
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
      db, {{"image_20250731174035", MigrateImage20250731174035, NoRollback}});
  if (!s.ok()) return s;
  pgm.CreateDiskANNIndex(kImageTable, kImageIndex, DefaultDiskannParams);
  return OkStatus();
}

// Each step gets its own info-logging view of db. A failing step stops the steps after it.
Status InitEmbeddingSchema(const Db& db, PgIndexManager& pgm) {
  if (Status s = InitBgem3Embedding(db.WithInfoLogging(), pgm); !s.ok()) return s;
  if (Status s = InitVideoRAGEmbedding(db.WithInfoLogging(), pgm); !s.ok()) return s;
  return InitImageRAGEmbedding(db.WithInfoLogging(), pgm);
}

// The three rebuilds are queued on the manager. A caller that needs them done waits with
// WaitForBackgroundTasks.
void RebuildVideoRagIndex(PgIndexManager& pgm) {
  pgm.RebuildIndex(kKeyframeIndex);
  pgm.RebuildIndex(kSubtitleIndex);
  pgm.RebuildIndex(kCaptionIndex);
}

}  // namespace semsearch::vindex
