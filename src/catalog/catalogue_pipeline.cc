// The catalogue as the embedding pipeline reads and writes it: the scheduler's probes of records
// and additions, and the management routes' listings and re-queueing of a user's files.
#include <string>

#include "catalog/catalogue_store.h"
#include "store/records.h"
#include "store/schema.h"
#include "store/sql.h"

namespace semsearch::catalog {
namespace {

// "t.a, t.b, ..." in the record's field order (the order ReadRecordAt reads).
template <typename R>
std::string QualifiedColumns(const std::string& alias) {
  std::string cols;
  for (const auto& f : R::Schema().fields) {
    if (f.column.empty()) continue;
    if (!cols.empty()) cols += ", ";
    cols += alias + "." + store::QuoteIdentifier(f.column);
  }
  return cols;
}

// How many columns QualifiedColumns lists for the record.
template <typename R>
int ColumnCount() {
  int count = 0;
  for (const auto& f : R::Schema().fields) count += f.column.empty() ? 0 : 1;
  return count;
}

// The columns of the catalogue record in a picked file's row, after the step's column.
const int kRecordColumns = ColumnCount<store::FileMetadata>();

}  // namespace

std::string FirstRecordOfCandidates(const std::string& candidates, const std::string& order) {
  // As a plain join the planner may instead walk the catalogue in id order waiting for a
  // candidate, which reads all of it when there is none; the OFFSET 0 keeps the probe per row.
  return " SELECT m.* FROM " + candidates + " c CROSS JOIN LATERAL ("
         "  SELECT * FROM file_metadata f WHERE f.id = c.file_id OFFSET 0) m"
         " ORDER BY " + order + " LIMIT 1";
}

std::string HasAdditionCondition(const std::string& file_id) {
  return "EXISTS (SELECT 1 FROM file_additions x WHERE x.file_id = " + file_id + ")";
}

std::string PickedFileStatement(const std::string& pick) {
  return "SELECT p.pick[1] AS ladder_step, " + QualifiedColumns<store::FileMetadata>("m") + ", " +
         QualifiedColumns<store::FileAddition>("a") + " FROM (SELECT " + pick +
         " AS pick OFFSET 0) p"
         " JOIN file_metadata m ON m.id = p.pick[2]"
         " CROSS JOIN LATERAL (SELECT * FROM file_additions x WHERE x.file_id = m.id"
         "  ORDER BY x.id LIMIT 1) a";
}

Status ReadPickedFile(const store::Rows& rows, int row, store::FileMetadata* info,
                      store::FileAddition* addition) {
  if (Status s = store::ReadRecordAt(rows, row, 1, info); !s.ok()) return s;
  return store::ReadRecordAt(rows, row, 1 + kRecordColumns, addition);
}

Result<store::Page> ProcessedFilesPage(const store::Querier& q, const std::string& uid,
                                       store::PageRequest request) {
  // The status record's id (the second "id" of the join) keeps pages apart.
  request.stable_order = {"file_embeddings.id"};
  const store::Arg args[] = {store::Arg(uid)};
  return store::Paginate(
      q,
      "SELECT file_metadata.*, file_embeddings.* FROM file_embeddings "
      "LEFT JOIN file_metadata ON file_embeddings.file_id = file_metadata.id "
      "WHERE file_metadata.uid = ?",
      args, request);
}

Result<store::Rows> FailedFiles(const store::Querier& q, const std::string& uid) {
  return q.Query(
      "SELECT file_metadata.*, file_embeddings.* FROM file_metadata "
      "LEFT JOIN file_embeddings ON file_metadata.id = file_embeddings.file_id "
      "WHERE file_metadata.uid = ? AND file_embeddings.status = ? ORDER BY file_metadata.id ASC",
      uid, store::kStatusFailed);
}

Result<int64_t> RetryFailedFiles(const store::Querier& q, const std::string& uid) {
  return q.Exec(
      "UPDATE file_embeddings SET status = ?, updated_at = ? "
      "WHERE status = ? AND file_id IN (SELECT id FROM file_metadata WHERE uid = ?)",
      store::kStatusPending, q.clock().NowUnix(), store::kStatusFailed, uid);
}

Status CheckUserFile(const store::Querier& q, const std::string& uid, int64_t file_id) {
  auto owned = q.QueryFirst("SELECT id FROM file_metadata WHERE id = ? AND uid = ? LIMIT 1",
                            file_id, uid);
  if (!owned.ok()) return owned.error();
  return OkStatus();
}

}  // namespace semsearch::catalog
