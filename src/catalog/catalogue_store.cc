/*
 * Holds a user's catalogue of file records in memory and reads and writes the file_metadata and
 * file_additions tables it mirrors. A Catalogue maps each path to a compact slot through an
 * open-addressing hash table; paths are copied into arena blocks, mime strings are interned, and
 * one shared mutex guards all of it. LoadCatalogue fills a catalogue and sets known_through_id
 * under the user's advisory lock. AddRecordsAfter and AddStoredRecords later add records written
 * since then. The batch statements send their rows as one array per column and expand them with
 * unnest, so a batch of any size is a single statement.
 */
#include "catalog/catalogue_store.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "store/record_ops.h"

namespace semsearch::catalog {
namespace {

constexpr const char* kMetadataTable = "file_metadata";
// The advisory lock key is this prefix plus the uid, hashed in the database by hashtextextended,
// so writes to one user's catalogue queue on that user's own lock.
constexpr const char* kLockPrefix = "semsearch.catalog/";

// Parses a decimal integer from the start of text. On empty or non-numeric text from_chars leaves
// v untouched, so the result is 0; text such as "12x" gives 12.
int64_t ToInt(std::string_view text) {
  int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

std::string Str(int64_t v) { return std::to_string(v); }

// The order must match the values InsertFileRow encodes for each row.
const std::vector<std::string>& MetadataColumns() {
  static const std::vector<std::string> cols = {"created_at", "updated_at", "deleted_at", "uid",
                                                "path",       "name",       "mime",       "size",
                                                "modify_time", "sha256",    "ext"};
  return cols;
}

// nullopt for an unset value, else the text of the boolean, which the statements cast back with
// ::boolean.
std::optional<std::string> EncodeNullBool(const store::NullBool& b) {
  if (!b.valid) return std::nullopt;
  return b.value ? "true" : "false";
}

// The columns of some records, one array each, for unnest().
struct FileColumns {
  // Element k of every array comes from rows[k], so unnest pairs the arrays back into row k. Every
  // pointer in rows must be non-null.
  explicit FileColumns(const std::vector<const FileRowValues*>& rows) {
    std::vector<int64_t> id_v, size_v, time_v;
    std::vector<std::string> path_v, name_v, mime_v, ext_v;
    for (const FileRowValues* r : rows) {
      id_v.push_back(r->id);
      path_v.push_back(r->path);
      name_v.push_back(r->name);
      mime_v.push_back(r->mime);
      size_v.push_back(r->size);
      time_v.push_back(r->modify_time);
      ext_v.push_back(r->ext);
    }
    ids = std::move(id_v);
    sizes = std::move(size_v);
    times = std::move(time_v);
    paths = std::move(path_v);
    names = std::move(name_v);
    mimes = std::move(mime_v);
    exts = std::move(ext_v);
  }
  store::Int64Array ids, sizes, times;
  store::StringArray paths, names, mimes, exts;
};

// Addition rows travel as one array per column; a NULL scan_pdf is the empty text.
struct AdditionColumns {
  // keys holds whatever the caller put in AdditionValues::key. InsertAdditionRows reads the keys
  // as file ids, and UpdateAdditionRows reads them as addition ids.
  explicit AdditionColumns(const std::vector<const AdditionValues*>& rows) {
    std::vector<int64_t> key_v;
    std::vector<std::string> scan_v, encode_v;
    for (const AdditionValues* r : rows) {
      key_v.push_back(r->key);
      scan_v.push_back(EncodeNullBool(r->scan_pdf).value_or(""));
      encode_v.push_back(r->text_encode);
    }
    keys = std::move(key_v);
    scans = std::move(scan_v);
    encodes = std::move(encode_v);
  }
  store::Int64Array keys;
  store::StringArray scans, encodes;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The in-memory catalogue

namespace {
uint64_t PathHash(std::string_view path) { return std::hash<std::string_view>{}(path); }
}  // namespace

// Uses linear probing over a power-of-two table: it starts at the hash's low bits, steps by one
// with wraparound, and stops at the first cell whose slot is 0. Cells keep the hash's high 32 bits
// as a tag, so paths are compared only when tags match. The loop ends because Add keeps the table
// at most half full. Every caller shown holds mu_.
Catalogue::Slot* Catalogue::Lookup(std::string_view path, uint64_t hash) const {
  if (table_.empty()) return nullptr;
  const size_t mask = table_.size() - 1;
  const uint32_t tag = static_cast<uint32_t>(hash >> 32);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Cell& c = table_[i];
    // Slot numbers in cells are one-based; 0 marks an empty cell.
    if (c.slot == 0) return nullptr;
    if (c.hash != tag) continue;
    Slot& s = At(c.slot - 1);
    if (std::string_view(s.path, s.path_size) == path) return &s;
  }
}

// Doubles the table, starting from 1024 cells. A cell keeps only the high half of the hash, so
// each path's hash is computed again to place it by its low bits. The slots themselves are not
// moved.
void Catalogue::Grow() {
  std::vector<Cell> bigger(table_.empty() ? 1024 : table_.size() * 2);
  const size_t mask = bigger.size() - 1;
  for (const Cell& c : table_) {
    if (c.slot == 0) continue;
    const Slot& s = At(c.slot - 1);
    const uint64_t hash = PathHash(std::string_view(s.path, s.path_size));
    size_t i = hash & mask;
    while (bigger[i].slot != 0) i = (i + 1) & mask;
    bigger[i] = c;
  }
  table_ = std::move(bigger);
}

// The hash is computed before the shared lock is taken, keeping that work out of the locked
// section. An unknown path gives nullopt, and has_addition may be null.
std::optional<CatalogRow> Catalogue::Find(std::string_view path, bool* has_addition) const {
  const uint64_t hash = PathHash(path);
  std::shared_lock<std::shared_mutex> lock(*mu_);
  const Slot* s = Lookup(path, hash);
  if (s == nullptr) return std::nullopt;
  if (has_addition != nullptr) *has_addition = s->has_addition;
  return CatalogRow{s->id, s->size, s->modify_time, mimes_[s->mime]};
}

bool Catalogue::Contains(std::string_view path) const {
  const uint64_t hash = PathHash(path);
  std::shared_lock<std::shared_mutex> lock(*mu_);
  return Lookup(path, hash) != nullptr;
}

size_t Catalogue::size() const {
  std::shared_lock<std::shared_mutex> lock(*mu_);
  return count_;
}

// A path that is already present is left as it is, so the first Add of a path wins. The loaders
// rely on this by reading each path's lowest id first.
void Catalogue::Add(std::string_view path, const CatalogRow& row, bool has_addition) {
  const uint64_t hash = PathHash(path);
  std::unique_lock<std::shared_mutex> lock(*mu_);
  if (Lookup(path, hash) != nullptr) return;
  // Keeps the load at most one half. An empty table grows to 1024 cells on the first Add; the
  // 513th path, since (512 + 1) * 2 = 1026 > 1024, doubles it to 2048.
  if ((static_cast<size_t>(count_) + 1) * 2 > table_.size()) Grow();
  // A chunk of kChunkSlots slots is added each time count_ reaches a multiple of kChunkSlots,
  // before the slot at index count_ is written.
  if (count_ % kChunkSlots == 0) chunks_.push_back(std::make_unique<Slot[]>(kChunkSlots));
  // The slot points into the arena rather than the caller's text, which only has to live for this
  // call.
  const std::string_view kept = Keep(path);
  At(count_) = Slot{row.id,
                    row.size,
                    row.modify_time,
                    kept.data(),
                    static_cast<uint32_t>(kept.size()),
                    MimeId(row.mime),
                    has_addition};
  const size_t mask = table_.size() - 1;
  size_t i = hash & mask;
  while (table_[i].slot != 0) i = (i + 1) & mask;
  // count_ is incremented first, so the cell stores the one-based number of the slot just written.
  table_[i] = Cell{++count_, static_cast<uint32_t>(hash >> 32)};
}

// Does nothing for a path that is not in the catalogue.
void Catalogue::MarkAddition(std::string_view path) {
  const uint64_t hash = PathHash(path);
  std::unique_lock<std::shared_mutex> lock(*mu_);
  if (Slot* s = Lookup(path, hash)) s->has_addition = true;
}

// Copies text into blocks of 1 MiB that stay in blocks_ and are never moved, so the returned views
// stay valid. Text that doesn't fit in the rest of the current block starts a new block, sized to
// the text when it is longer than 1 MiB; the old block's tail goes unused. Called from Add under
// the unique lock.
std::string_view Catalogue::Keep(std::string_view text) {
  constexpr size_t kBlock = 1 << 20;
  if (blocks_.empty() || block_used_ + text.size() > block_size_) {
    block_size_ = std::max(kBlock, text.size());
    blocks_.push_back(std::make_unique<char[]>(block_size_));
    block_used_ = 0;
  }
  char* at = blocks_.back().get() + block_used_;
  std::copy(text.begin(), text.end(), at);
  block_used_ += text.size();
  return std::string_view(at, text.size());
}

// Interns a mime string. Its first occurrence gets the next index of mimes_, and later occurrences
// get that same index back.
uint32_t Catalogue::MimeId(const std::string& mime) {
  auto [it, added] = mime_ids_.emplace(mime, static_cast<uint32_t>(mimes_.size()));
  if (added) mimes_.push_back(mime);
  return it->second;
}

// ---------------------------------------------------------------------------------------------
// Statements

Status LockUserCatalogue(const store::Querier& tx, const std::string& uid) {
  // pg_advisory_xact_lock waits for the lock and holds it until the enclosing transaction commits
  // or rolls back. tx must therefore be an open transaction for the lock to last past this
  // statement.
  auto r = tx.Query("SELECT pg_advisory_xact_lock(hashtextextended(?, 0))", kLockPrefix + uid);
  if (!r.ok()) return r.error();
  return OkStatus();
}

namespace {

// Rows fetched per statement of a catalogue read, so that neither the database nor this process
// holds a whole large home's result at once.
constexpr int64_t kCatalogueWindow = 20000;

// The paths alone, through the (uid, path) index without visiting the table where it can.
Result<Catalogue> LoadPaths(const store::Db& db, const std::string& uid) {
  // Pages through the paths by key: after is unset for the first window and then holds the last
  // path read. A window shorter than kCatalogueWindow is the last one. Each row carries only its
  // path, with an empty CatalogRow.
  Catalogue cat;
  std::optional<std::string> after;
  for (;;) {
    auto rows = db.Query(
        "SELECT m.path FROM file_metadata m "
        "WHERE m.uid = ? AND (?::text IS NULL OR m.path > ?::text) ORDER BY m.path LIMIT ?",
        uid, after, after, kCatalogueWindow);
    if (!rows.ok()) return rows.error();
    const int n = rows->size();
    for (int i = 0; i < n; ++i) cat.Add(rows->Text(i, 0), CatalogRow{});
    // A home of exactly 20000 paths takes one more query, which returns no rows.
    if (n < kCatalogueWindow) return cat;
    after = std::string(rows->Text(n - 1, 0));
  }
}

// Every record with whether it has an addition, in one read-only snapshot so that the two
// agree; it writes nothing and ends in a rollback.
Result<Catalogue> LoadRecordsAndAdditions(const store::Db& db, const std::string& uid) {
  auto tx = db.Begin();
  if (!tx.ok()) return tx.error();
  // Both reads below see one snapshot, so the list of files without additions agrees with the
  // records even while other transactions write.
  if (auto s = tx->Exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"); !s.ok()) {
    return s.error();
  }
  // The user's files that have no addition, from the queue's partial index of them: in a home at
  // rest that is nothing, so no row of the catalogue costs a probe for it.
  std::vector<int64_t> without_addition;
  constexpr int64_t kIdWindow = 100000;
  // Pages over file ids, 100000 at a time. The ORDER BY leaves without_addition sorted ascending,
  // which the binary_search below needs.
  for (int64_t last = 0;;) {
    auto rows = tx->Query(
        "SELECT q.file_id FROM file_work_queue q WHERE NOT q.has_addition AND q.file_id > ? "
        "AND q.uid = ? ORDER BY q.file_id LIMIT ?",
        last, uid, kIdWindow);
    if (!rows.ok()) return rows.error();
    for (int i = 0; i < rows->size(); ++i) without_addition.push_back(ToInt(rows->Text(i, 0)));
    if (rows->size() < kIdWindow) break;
    last = without_addition.back();
  }
  // The queue has a row for every record (its triggers write it with the record).
  auto has_addition = [&](int64_t id) {
    // Any id missing from the list has an addition. With the list [4, 9], id 7 yields true and id
    // 9 yields false.
    return !std::binary_search(without_addition.begin(), without_addition.end(), id);
  };

  // In path order; within a path the lowest id comes first and is the one kept; the rest of a
  // path cut by a window's end is passed over.
  Catalogue cat;
  std::optional<std::string> after;
  for (;;) {
    auto rows = tx->Query(
        "SELECT m.id, m.path, m.size, m.modify_time, m.mime FROM file_metadata m "
        "WHERE m.uid = ? AND (?::text IS NULL OR m.path > ?::text) ORDER BY m.path, m.id LIMIT ?",
        uid, after, after, kCatalogueWindow);
    if (!rows.ok()) return rows.error();
    const int n = rows->size();
    for (int i = 0; i < n; ++i) {
      const int64_t id = ToInt(rows->Text(i, 0));
      CatalogRow row{id, ToInt(rows->Text(i, 2)), ToInt(rows->Text(i, 3)),
                     std::string(rows->Text(i, 4))};
      cat.Add(rows->Text(i, 1), row, has_addition(id));
    }
    if (n < kCatalogueWindow) break;
    // The next window starts strictly after this path, so its remaining ids are skipped and the
    // lowest-id record, already added, stays.
    after = std::string(rows->Text(n - 1, 1));
  }
  if (auto s = tx->Rollback(); !s.ok()) return s.error();
  return cat;
}

}  // namespace

// read chooses between paths only (kPaths) and full rows with their addition flags.
Result<Catalogue> LoadCatalogue(const store::Db& db, const std::string& uid, CatalogueRead read) {
  // The highest record id, read under the user's lock: a record of the user with a lower id was
  // written by a transaction that held the lock before, so it is committed and the reads below
  // see it. Records written after have higher ids (AddRecordsAfter).
  // The transaction only reads; it ends in a rollback, which lets the lock go as a commit would.
  int64_t known_through = 0;
  {
    auto tx = db.Begin();
    if (!tx.ok()) return tx.error();
    if (Status l = LockUserCatalogue(*tx, uid); !l.ok()) return l.error();
    // max(id) covers every user's records, not just uid's. A mark of 500 means a later
    // AddRecordsAfter reads this user's records with ids above 500.
    auto top = tx->Query("SELECT coalesce(max(id), 0) FROM file_metadata");
    if (!top.ok()) return top.error();
    known_through = ToInt(top->Text(0, 0));
    if (auto s = tx->Rollback(); !s.ok()) return s.error();
  }
  // The loads run after the lock is released. A record written in between may be seen here and
  // again after the mark; the repeated path is ignored by Add.
  auto cat = read == CatalogueRead::kPaths ? LoadPaths(db, uid) : LoadRecordsAndAdditions(db, uid);
  if (!cat.ok()) return cat.error();
  cat->known_through_id = known_through;
  return cat;
}

Status AddRecordsAfter(const store::Querier& tx, const std::string& uid, Catalogue& cat) {
  const int64_t after = cat.known_through_id.value_or(0);
  // A range of the primary key: only records written since the mark was last moved.
  auto rows = tx.Query(
      "SELECT id, path, size, modify_time, mime FROM file_metadata "
      "WHERE id > ? AND uid = ? ORDER BY id",
      after, uid);
  if (!rows.ok()) return rows.error();
  // With no rows the mark stays where it was; otherwise it moves to the highest id read. For
  // example, reading ids 503 and 512 moves a mark of 500 to 512.
  int64_t top = after;
  for (int r = 0; r < rows->size(); ++r) {
    const int64_t id = ToInt(rows->Text(r, 0));
    cat.Add(rows->Text(r, 1),
            CatalogRow{id, ToInt(rows->Text(r, 2)), ToInt(rows->Text(r, 3)),
                       std::string(rows->Text(r, 4))});
    top = std::max(top, id);
  }
  cat.known_through_id = top;
  return OkStatus();
}

Status AddStoredRecords(const store::Querier& tx, const std::string& uid,
                        const std::vector<std::string>& paths, Catalogue& cat) {
  // ORDER BY id makes the lowest id of a repeated path the one Add keeps. Paths already in cat are
  // ignored.
  auto rows = tx.Query(
      "SELECT id, path, size, modify_time, mime FROM file_metadata "
      "WHERE uid = ? AND path = ANY(?::text[]) ORDER BY id",
      uid, store::StringArray(paths));
  if (!rows.ok()) return rows.error();
  for (int r = 0; r < rows->size(); ++r) {
    cat.Add(rows->Text(r, 1), CatalogRow{ToInt(rows->Text(r, 0)), ToInt(rows->Text(r, 2)),
                                         ToInt(rows->Text(r, 3)), std::string(rows->Text(r, 4))});
  }
  return OkStatus();
}

// Inserts every row in one statement, each with deleted_at 0 and an empty sha256. Returns a map
// from path to new id; when two inserted rows share a path, emplace keeps the first id returned.
Result<std::unordered_map<std::string, int64_t>> InsertFileRows(
    const store::Querier& tx, int64_t now, const std::string& uid,
    const std::vector<const FileRowValues*>& rows) {
  FileColumns cols(rows);
  auto inserted = tx.Query(
      "INSERT INTO file_metadata (created_at, updated_at, deleted_at, uid, path, name, mime, "
      "size, modify_time, sha256, ext) SELECT ?, ?, 0, ?, v.path, v.name, v.mime, v.size, "
      "v.modify_time, '', v.ext FROM unnest(?::text[], ?::text[], ?::text[], ?::bigint[], "
      "?::bigint[], ?::text[]) AS v(path, name, mime, size, modify_time, ext) "
      "RETURNING id, path",
      now, now, uid, cols.paths, cols.names, cols.mimes, cols.sizes, cols.times, cols.exts);
  if (!inserted.ok()) return inserted.error();
  std::unordered_map<std::string, int64_t> ids;
  for (int k = 0; k < inserted->size(); ++k) {
    ids.emplace(std::string(inserted->Text(k, 1)), ToInt(inserted->Text(k, 0)));
  }
  return ids;
}

Status UpdateFileRows(const store::Querier& tx, int64_t now,
                      const std::vector<const FileRowValues*>& rows) {
  FileColumns cols(rows);
  // An empty name, mime or ext, or a zero modify_time, keeps the stored value, while size is
  // always written. A row with size 10 and an empty name sets size 10 and keeps the stored name.
  auto r = tx.Exec(
      "UPDATE file_metadata AS m SET name = CASE WHEN v.name <> '' THEN v.name ELSE m.name END, "
      "size = v.size, "
      "modify_time = CASE WHEN v.modify_time <> 0 THEN v.modify_time ELSE m.modify_time END, "
      "mime = CASE WHEN v.mime <> '' THEN v.mime ELSE m.mime END, "
      "ext = CASE WHEN v.ext <> '' THEN v.ext ELSE m.ext END, updated_at = ? "
      "FROM unnest(?::bigint[], ?::text[], ?::bigint[], ?::bigint[], ?::text[], ?::text[]) "
      "AS v(id, name, size, modify_time, mime, ext) WHERE m.id = v.id",
      now, cols.ids, cols.names, cols.sizes, cols.times, cols.mimes, cols.exts);
  if (!r.ok()) return r.error();
  return OkStatus();
}

Result<std::optional<CatalogRow>> FindFileRow(const store::Querier& q, const std::string& uid,
                                              const std::string& path) {
  // When a path has several records the lowest id is returned. No record gives an empty optional
  // rather than an error.
  auto found = q.Query(
      "SELECT id, size, modify_time, mime FROM file_metadata WHERE uid = ? AND path = ? "
      "ORDER BY id LIMIT 1",
      uid, path);
  if (!found.ok()) return found.error();
  if (found->size() == 0) return std::optional<CatalogRow>();
  return std::optional<CatalogRow>(CatalogRow{ToInt(found->Text(0, 0)), ToInt(found->Text(0, 1)),
                                              ToInt(found->Text(0, 2)),
                                              std::string(found->Text(0, 3))});
}

Result<int64_t> InsertFileRow(const store::Querier& tx, int64_t now, const std::string& uid,
                              const FileRowValues& row) {
  using EncodedRow = std::vector<std::optional<std::string>>;
  // The values are text in MetadataColumns order, with deleted_at 0 and an empty sha256, as in
  // InsertFileRows.
  std::vector<EncodedRow> rows = {{Str(now), Str(now), "0", uid, row.path, row.name, row.mime,
                                   Str(row.size), Str(row.modify_time), "", row.ext}};
  std::vector<store::Rows> returned;
  auto r = tx.InsertRows(kMetadataTable, MetadataColumns(), rows, "RETURNING id", &returned);
  if (!r.ok()) return r.error();
  // An insert that returns no row is an error rather than an id of 0.
  if (returned.empty() || returned[0].size() == 0) return Error("insert returned no id");
  return ToInt(returned[0].Text(0, 0));
}

Status UpdateFileRow(const store::Querier& q, int64_t now, const FileRowValues& row) {
  // Applies the same keep-unless-empty rules as UpdateFileRows to one row. Each value is bound
  // twice because each placeholder takes one, and modify_time is cast to bigint for the comparison
  // with 0.
  auto updated = q.Exec(
      "UPDATE file_metadata SET name = CASE WHEN ? <> '' THEN ? ELSE name END, size = ?, "
      "modify_time = CASE WHEN ?::bigint <> 0 THEN ?::bigint ELSE modify_time END, "
      "mime = CASE WHEN ? <> '' THEN ? ELSE mime END, ext = CASE WHEN ? <> '' THEN ? ELSE ext END, "
      "updated_at = ? WHERE id = ?",
      row.name, row.name, row.size, row.modify_time, row.modify_time, row.mime, row.mime, row.ext,
      row.ext, now, row.id);
  if (!updated.ok()) return updated.error();
  return OkStatus();
}

Result<bool> HasAddition(const store::Querier& q, int64_t file_id) {
  auto existing = q.Query("SELECT id FROM file_additions WHERE file_id = ? ORDER BY id LIMIT 1",
                          file_id);
  if (!existing.ok()) return existing.error();
  // True when the file has at least one addition.
  return existing->size() > 0;
}

Result<std::unordered_map<int64_t, AdditionRow>> ReadAdditions(const store::Querier& tx,
                                                               const std::vector<int64_t>& file_ids) {
  // Maps each file id to one addition. Rows come in id order and emplace keeps the first, so a
  // file with several additions gets its lowest-id one.
  auto rows = tx.Query(
      "SELECT id, file_id, scan_pdf, text_encode FROM file_additions "
      "WHERE file_id = ANY(?::bigint[]) ORDER BY id",
      store::Int64Array(file_ids));
  if (!rows.ok()) return rows.error();
  std::unordered_map<int64_t, AdditionRow> stored;
  for (int i = 0; i < rows->size(); ++i) {
    AdditionRow a;
    a.id = ToInt(rows->Text(i, 0));
    // A NULL scan_pdf leaves the field as AdditionRow sets it. Otherwise the database's boolean
    // text is compared with "t".
    if (!rows->IsNull(i, 2)) a.scan_pdf = store::NullBool::Of(rows->Text(i, 2) == "t");
    a.text_encode = std::string(rows->Text(i, 3));
    stored.emplace(ToInt(rows->Text(i, 1)), std::move(a));
  }
  return stored;
}

Status InsertAdditionRows(const store::Querier& tx, int64_t now,
                          const std::vector<const AdditionValues*>& rows) {
  AdditionColumns cols(rows);
  // v.file_id is read from the keys array, so AdditionValues::key must hold file ids here.
  auto r = tx.Exec(
      "INSERT INTO file_additions (created_at, updated_at, deleted_at, file_id, scan_pdf, "
      "text_encode) SELECT ?, ?, 0, v.file_id, NULLIF(v.scan_pdf, '')::boolean, v.text_encode "
      "FROM unnest(?::bigint[], ?::text[], ?::text[]) AS v(file_id, scan_pdf, text_encode)",
      now, now, cols.keys, cols.scans, cols.encodes);
  if (!r.ok()) return r.error();
  return OkStatus();
}

Status UpdateAdditionRows(const store::Querier& tx, int64_t now,
                          const std::vector<const AdditionValues*>& rows) {
  AdditionColumns cols(rows);
  // Here the keys are addition ids. An empty scan_pdf or text_encode keeps the stored value.
  auto r = tx.Exec(
      "UPDATE file_additions AS a SET "
      "scan_pdf = COALESCE(NULLIF(v.scan_pdf, '')::boolean, a.scan_pdf), "
      "text_encode = CASE WHEN v.text_encode <> '' THEN v.text_encode ELSE a.text_encode END, "
      "updated_at = ? FROM unnest(?::bigint[], ?::text[], ?::text[]) AS v(id, scan_pdf, "
      "text_encode) WHERE a.id = v.id",
      now, cols.keys, cols.scans, cols.encodes);
  if (!r.ok()) return r.error();
  return OkStatus();
}

// Returns the file's lowest-id addition, read into a full FileAddition record.
Result<store::FileAddition> FirstAddition(const store::Querier& q, int64_t file_id) {
  auto addition = q.QueryFirst(
      "SELECT * FROM file_additions WHERE file_id = ? ORDER BY id LIMIT 1", file_id);
  if (!addition.ok()) return addition.error();
  store::FileAddition row;
  if (Status s = store::ReadRecord(*addition, 0, &row); !s.ok()) return s.error();
  return row;
}

Result<std::vector<store::FileMetadata>> FindWithoutAddition(const store::Querier& q,
                                                             int64_t limit) {
  // The work queue marks the records without an addition in a partial index (kept by triggers
  // on both tables), so the lowest of them are a probe of that index whatever the catalogue's
  // size, and a round that finds nothing reads nothing. The limit is taken before the join, so
  // the records are fetched by id: a join over the whole catalogue in id order would walk every
  // record below the first one without an addition.
  auto rows = q.Query(
      "SELECT m.* FROM (SELECT file_id FROM file_work_queue WHERE NOT has_addition "
      "ORDER BY file_id LIMIT ?) q JOIN file_metadata m ON m.id = q.file_id ORDER BY q.file_id",
      limit);
  if (!rows.ok()) return rows.error();
  // At most limit records are returned, in ascending file id order.
  return store::ReadRecords<store::FileMetadata>(*rows);
}

}  // namespace semsearch::catalog
