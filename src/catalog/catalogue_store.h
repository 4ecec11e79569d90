// The catalogue store: every statement the scanner, the uploads, the addition backfill, the
// deletions, the schema step, the scheduler and the management routes run on file_metadata and
// file_additions, the per-user lock their writers take, and the records a pass keeps of a user's
// catalogue in memory.
//
// Every check-then-insert of a user's rows runs in a transaction that first takes the user's
// advisory lock (LockUserCatalogue) and looks again under it, so there is one FileMetadata per
// (uid, path) and one FileAddition per file without unique constraints in the schema.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "store/db.h"
#include "store/paginator.h"
#include "store/records.h"

namespace semsearch::catalog {

// One stored catalogue record, as far as a pass compares it.
struct CatalogRow {
  int64_t id = 0;
  int64_t size = 0;
  int64_t modify_time = 0;
  std::string mime;
};

// One stored addition, as far as the writer compares it.
struct AdditionRow {
  int64_t id = 0;
  store::NullBool scan_pdf;
  std::string text_encode;
};

// A user's catalogue as one pass sees it: the first record (lowest id) per path and (pass 2)
// whether it has an addition. Kept compact for homes of a million files: paths in large blocks,
// records in fixed-size chunks, MIME types once each, and an open-addressing table of record
// numbers with a part of each path's hash, so that a lookup touches the table, one record and
// its path. Worker threads read it while the pass's writing thread adds to it; the reads take
// the lock shared, the writes exclusively.
class Catalogue {
 public:
  std::optional<CatalogRow> Find(std::string_view path, bool* has_addition = nullptr) const;
  bool Contains(std::string_view path) const;
  // Keeps the first row of a path.
  void Add(std::string_view path, const CatalogRow& row, bool has_addition = false);
  void MarkAddition(std::string_view path);
  size_t size() const;

  // When set: every record of the user with an id up to this one is in the catalogue, so a writer
  // learns of records added since by reading the ids above it (AddRecordsAfter) instead of
  // looking up each new path. Unset (as for a catalogue of single files): look up the paths.
  // Used by the pass's writing thread only.
  std::optional<int64_t> known_through_id;

 private:
  struct Slot {
    int64_t id = 0;
    int64_t size = 0;
    int64_t modify_time = 0;
    const char* path = nullptr;
    uint32_t path_size = 0;
    uint32_t mime = 0;
    bool has_addition = false;
  };
  // A table cell: the record's number plus one (0: empty) and the high half of its path's hash.
  struct Cell {
    uint32_t slot = 0;
    uint32_t hash = 0;
  };
  static constexpr size_t kChunkSlots = 4096;

  // The record of `path`, or null.
  Slot* Lookup(std::string_view path, uint64_t hash) const;
  Slot& At(uint32_t index) const { return chunks_[index / kChunkSlots][index % kChunkSlots]; }
  void Grow();
  std::string_view Keep(std::string_view text);
  uint32_t MimeId(const std::string& mime);

  std::vector<Cell> table_;  // size a power of two, at most half full
  std::vector<std::unique_ptr<Slot[]>> chunks_;
  uint32_t count_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_used_ = 0, block_size_ = 0;
  std::vector<std::string> mimes_{""};
  std::unordered_map<std::string, uint32_t> mime_ids_{{"", 0}};
  std::unique_ptr<std::shared_mutex> mu_ = std::make_unique<std::shared_mutex>();  // all above
};

// The values written for one file's catalogue record.
struct FileRowValues {
  int64_t id = 0;  // updates only
  std::string path;
  std::string name;
  std::string mime;
  std::string ext;
  int64_t size = 0;
  int64_t modify_time = 0;
};

// The values written for one file's addition; a NULL scan_pdf leaves (update) or stores NULL.
struct AdditionValues {
  int64_t key = 0;  // inserts: the file id; updates: the addition's row id
  store::NullBool scan_pdf;
  std::string text_encode;
};

// Runs `write` on every item in one savepoint; when that fails and the transaction is still
// usable, runs it again on each item alone, each in its own savepoint, so that only the failing
// ones are lost: `failed` hears of each. A failure that ends the transaction is returned.
template <typename Item>
Status WriteAllOrEach(store::Tx& tx, const std::vector<Item>& items,
                      const std::function<Status(const std::vector<Item>&)>& write,
                      const std::function<void(const Item&, const Error&)>& failed) {
  if (items.empty()) return OkStatus();
  Status whole = tx.Savepoint([&](store::Tx&) { return write(items); });
  if (whole.ok() || !tx.active()) return whole;
  for (const Item& item : items) {
    Status one = tx.Savepoint([&](store::Tx&) { return write({item}); });
    if (!one.ok()) {
      if (!tx.active()) return one;
      failed(item, one.error());
    }
  }
  return OkStatus();
}

// The advisory-lock statement every catalogue writer of a user runs first in its transaction.
Status LockUserCatalogue(const store::Querier& tx, const std::string& uid);

// What a pass reads of a user's catalogue. The metadata pass records new files only, so it needs
// the paths alone (an index-only read); its rows carry no id, size, time or type. The full pass
// compares every record and knows whether each has an addition.
enum class CatalogueRead { kPaths, kRecordsAndAdditions };

// The user's catalogue, read a window at a time in path order. Its known_through_id is set.
Result<Catalogue> LoadCatalogue(const store::Db& db, const std::string& uid, CatalogueRead read);

// Adds to `cat` the user's records with ids above cat.known_through_id (lowest id first), then
// moves the mark to the highest of them. Run under the user's lock: a record of the user written
// later takes the lock first, so its id is higher still.
Status AddRecordsAfter(const store::Querier& tx, const std::string& uid, Catalogue& cat);

// Adds to `cat` the stored records of these paths of the user (lowest id first).
Status AddStoredRecords(const store::Querier& tx, const std::string& uid,
                        const std::vector<std::string>& paths, Catalogue& cat);

// Inserts new records in one statement; returns the new ids by path.
Result<std::unordered_map<std::string, int64_t>> InsertFileRows(
    const store::Querier& tx, int64_t now, const std::string& uid,
    const std::vector<const FileRowValues*>& rows);

// Updates records by id: only non-empty values replace stored ones, except the size, which is
// always the file's (a file truncated to zero bytes has size 0).
Status UpdateFileRows(const store::Querier& tx, int64_t now,
                      const std::vector<const FileRowValues*>& rows);

// The first record of (uid, path), if any.
Result<std::optional<CatalogRow>> FindFileRow(const store::Querier& q, const std::string& uid,
                                              const std::string& path);

// Inserts one record with an empty MIME type; returns its id.
Result<int64_t> InsertFileRow(const store::Querier& tx, int64_t now, const std::string& uid,
                              const FileRowValues& row);

// Updates one record by id as UpdateFileRows does.
Status UpdateFileRow(const store::Querier& q, int64_t now, const FileRowValues& row);

// Whether the file has an addition.
Result<bool> HasAddition(const store::Querier& q, int64_t file_id);

// The stored additions of these files by file id (the lowest row id of a file wins).
Result<std::unordered_map<int64_t, AdditionRow>> ReadAdditions(const store::Querier& tx,
                                                               const std::vector<int64_t>& file_ids);

Status InsertAdditionRows(const store::Querier& tx, int64_t now,
                          const std::vector<const AdditionValues*>& rows);
// Only a non-NULL scan_pdf and a non-empty text_encode replace stored values.
Status UpdateAdditionRows(const store::Querier& tx, int64_t now,
                          const std::vector<const AdditionValues*>& rows);

// The file's first addition; a kRecordNotFound error when it has none.
Result<store::FileAddition> FirstAddition(const store::Querier& q, int64_t file_id);

// Up to `limit` records without an addition, lowest ids first: a probe of the work queue's
// partial index whatever the catalogue's size.
Result<std::vector<store::FileMetadata>> FindWithoutAddition(const store::Querier& q,
                                                             int64_t limit);

// ---------------------------------------------------------------------------------------------
// Schema step, migrations' selections and deletions (catalogue_schema.cc)

// A table holding rows per file, with the empty record that names it in logs.
struct FileTable {
  const char* table;
  store::Json (*empty_record)();
};

template <typename R>
FileTable FileTableOf() {
  return FileTable{R::Schema().table.name.c_str(), [] { return store::RecordJson(R{}); }};
}

// Brings file_metadata, file_system_btrfs, file_embeddings and file_additions (in this order) to
// their declared shapes, makes the status record unique per file, brings up the scheduler's work
// queue and the progress counters (file_work_queue.h), then returns every "not_supported" video
// to "pending" (status and updated_at only). Runs at every start.
Status InitFileManager(const store::Db& db);

// Sets "pending" (status and updated_at only) on the embedding states with `status` of the
// catalogued files with these extensions.
Status MarkPendingByStatusAndExtension(const store::Db& db, const std::string& status,
                                       const std::vector<std::string>& exts);

// Sets "pending" (status and updated_at only) on every embedding state of a catalogued file with
// one of these extensions that has no key-frame row.
Status MarkPendingWithoutKeyframes(const store::Db& db, const std::vector<std::string>& exts);

// Deletes the files with these ids from file_metadata and their rows from every table that refers
// to them, in one transaction: all or nothing. An empty list touches nothing.
Status DeleteFilesWithDerivedRows(const store::Db& db, const std::vector<uint64_t>& file_ids);

// How many calls of the two deletions here have ended in this process, counted once each call's
// statements are over. A reader that takes this count and then reads the catalogue knows, as long
// as the count stays the same, that nothing has been deleted from the catalogue since.
uint64_t CatalogueDeletionsEnded();

// For migrations that hand files back to the scanner: deletes the records of every file with one
// of these extensions, then those files' additions, then their rows in each of `derived` (in
// order), a group of ids per statement and without a transaction: the first error ends it (a
// failed table is logged as "delete error") and what ran before stays done.
Status DeleteFilesWithExtensions(const store::Db& db, const std::vector<std::string>& exts,
                                 const std::vector<FileTable>& derived);


// ---------------------------------------------------------------------------------------------
// The embedding pipeline's statements on the catalogue (catalogue_pipeline.cc)

// The end of a scheduler's statement that has chosen candidate files: the catalogue record of the
// first of `candidates` (a relation of ours with columns file_id and end_time, aliased c) in
// `order` (columns of c). Each candidate is joined to its record by one primary-key probe.
std::string FirstRecordOfCandidates(const std::string& candidates, const std::string& order);

// The condition "the file `file_id` (an SQL expression of ours) has an addition".
std::string HasAdditionCondition(const std::string& file_id);

// The statement reading what `pick` chose: `pick` is an SQL call of ours, with its placeholders,
// giving an array {step, file id} or NULL. One row (none for NULL): the step as ladder_step, the
// file's catalogue record and its first addition, as ReadPickedFile reads them.
std::string PickedFileStatement(const std::string& pick);
Status ReadPickedFile(const store::Rows& rows, int row, store::FileMetadata* info,
                      store::FileAddition* addition);

// The user's files that have a status record, one page: each row the catalogue record's columns,
// then the status record's. Pages are kept apart by the status record's id.
Result<store::Page> ProcessedFilesPage(const store::Querier& q, const std::string& uid,
                                       store::PageRequest request);

// The user's failed files by file id: the catalogue record's columns, then the status record's.
Result<store::Rows> FailedFiles(const store::Querier& q, const std::string& uid);

// Sets "pending" (status and updated_at) on every failed status record of the user's files;
// returns how many it changed.
Result<int64_t> RetryFailedFiles(const store::Querier& q, const std::string& uid);

// OkStatus when file `file_id` is one of the user's; else the kRecordNotFound error, or the
// database's.
Status CheckUserFile(const store::Querier& q, const std::string& uid, int64_t file_id);

}  // namespace semsearch::catalog
