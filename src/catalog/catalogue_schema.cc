// The catalogue tables' schema step, the migrations' statements that select files from the
// catalogue, and the deletion of files with every row derived from them.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "catalog/catalogue_store.h"
#include "core/log.h"
#include "store/file_work_queue.h"
#include "store/record_ops.h"
#include "store/records.h"
#include "store/sql.h"

namespace semsearch::catalog {
namespace {

using store::Db;
using store::Tx;

template <typename... R>
std::array<FileTable, sizeof...(R)> FileTablesOf(std::type_identity<std::tuple<R...>>) {
  return {FileTableOf<R>()...};
}

using FileRowRecords = decltype(std::tuple_cat(std::declval<store::FileStateRecords>(),
                                               std::declval<store::FileDerivedRecords>()));

// Tables holding rows per file, in deletion order, with the empty record naming each. Made on
// first use: the records' schemas are statics of other files.
const auto& FileTables() {
  static const auto tables = FileTablesOf(std::type_identity<FileRowRecords>{});
  return tables;
}

// A statement takes at most 65535 parameters, and a catalogue can list more files than that:
// id lists are deleted in groups of this size.
constexpr size_t kIdsPerStatement = 10000;

// Runs `statement` (one "IN (?)" placeholder) once per group of `ids`; the first error ends it.
Status ExecForIdGroups(const Db& db, const std::string& statement,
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

Status DeleteByFileIdsInGroups(const Db& db, const FileTable& t, const std::vector<int64_t>& ids) {
  Status s = ExecForIdGroups(
      db, "DELETE FROM " + store::QuoteIdentifier(t.table) + " WHERE file_id IN (?)", ids);
  if (!s.ok()) {
    logging::Error(logging::Backend(), "delete error", "t", t.empty_record().dump(), "err",
                   s.error());
    return s;
  }
  return OkStatus();
}

// Sets status "pending" and updated_at (nothing else) on the embedding states selected by
// `condition`.
template <typename... A>
Status MarkPending(const Db& db, const char* condition, const A&... args) {
  store::FileEmbedding pending;
  pending.Status = store::kStatusPending;
  return store::Update(db, pending, store::Where(condition, args...));
}

}  // namespace

Status InitFileManager(const Db& db) {
  if (Status s = store::AutoMigrate<store::FileMetadata>(db); !s.ok()) return s;
  if (Status s = store::AutoMigrate<store::FileSystemBtrfs>(db); !s.ok()) return s;
  if (Status s = store::AutoMigrate<store::FileEmbedding>(db); !s.ok()) return s;
  if (Status s = store::AutoMigrate<store::FileAddition>(db); !s.ok()) return s;
  if (Status s = store::EnsureOneStatusRecordPerFile(db); !s.ok()) return s;
  if (Status s = store::InitFileWorkQueue(db); !s.ok()) return s;
  store::FileEmbedding pending;
  pending.Status = store::kStatusPending;
  return store::Update(
      db, pending,
      store::Where("\nid IN (\n  SELECT file_embeddings.id FROM file_embeddings\n"
                   "  LEFT JOIN file_metadata ON file_metadata.id = file_embeddings.file_id\n"
                   "  WHERE file_embeddings.status = ? AND file_metadata.ext IN (?)\n)",
                   store::kStatusNotSupported, store::VideoExtensions));
}

Status MarkPendingByStatusAndExtension(const Db& db, const std::string& status,
                                       const std::vector<std::string>& exts) {
  return MarkPending(
      db,
      "file_id IN (\n            SELECT file_metadata.id FROM file_metadata\n"
      "                  LEFT JOIN file_embeddings ON file_embeddings.file_id = file_metadata.id\n"
      "            WHERE file_embeddings.status = ? AND file_metadata.ext IN (?))",
      status, exts);
}

Status MarkPendingWithoutKeyframes(const Db& db, const std::vector<std::string>& exts) {
  return MarkPending(
      db,
      "\nfile_id IN (\n  SELECT file_metadata.id FROM file_metadata\n"
      "        LEFT JOIN video_keyframe_embedding_v3 ON video_keyframe_embedding_v3.file_id = "
      "file_metadata.id\n"
      "        LEFT JOIN file_embeddings ON file_embeddings.file_id = file_metadata.id\n"
      "  WHERE video_keyframe_embedding_v3.id IS NULL AND file_metadata.ext IN (?)\n)",
      exts);
}

namespace {

std::atomic<uint64_t> deletions_ended{0};

// Counts a deletion when it ends, committed or not (a commit whose answer was lost may still
// have happened).
struct CountDeletionAtEnd {
  ~CountDeletionAtEnd() { deletions_ended.fetch_add(1); }
};

}  // namespace

uint64_t CatalogueDeletionsEnded() { return deletions_ended.load(); }

Status DeleteFilesWithDerivedRows(const Db& db, const std::vector<uint64_t>& file_ids) {
  if (file_ids.empty()) return OkStatus();
  CountDeletionAtEnd counted;
  return db.Transaction([&](Tx& tx) -> Status {
    if (auto r = tx.Exec("DELETE FROM \"file_metadata\" WHERE id IN (?)", file_ids); !r.ok()) {
      return r.error();
    }
    for (const FileTable& t : FileTables()) {
      auto r = tx.Exec(
          store::Sql("DELETE FROM " + store::QuoteIdentifier(t.table) + " WHERE file_id IN (?)"),
          file_ids);
      if (!r.ok()) {
        logging::Error(logging::Backend(), "delete error", "t", t.empty_record().dump(), "err",
                       r.error());
        return r.error();
      }
    }
    return OkStatus();
  });
}

Status DeleteFilesWithExtensions(const Db& db, const std::vector<std::string>& exts,
                                 const std::vector<FileTable>& derived) {
  CountDeletionAtEnd counted;
  auto rows = db.Query("SELECT id FROM file_metadata WHERE ext IN (?)", exts);
  if (!rows.ok()) return rows.error();
  std::vector<int64_t> ids;
  ids.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    auto id = rows->Get<int64_t>(i, 0);
    if (!id.ok()) return id.error();
    ids.push_back(*id);
  }
  if (Status s = ExecForIdGroups(db, "DELETE FROM file_metadata WHERE id IN (?)", ids); !s.ok()) {
    return s;
  }
  if (Status s = DeleteByFileIdsInGroups(db, FileTableOf<store::FileAddition>(), ids); !s.ok()) return s;
  for (const FileTable& t : derived) {
    if (Status s = DeleteByFileIdsInGroups(db, t, ids); !s.ok()) return s;
  }
  return OkStatus();
}

}  // namespace semsearch::catalog
