/*
 * Maintains, inside PostgreSQL, a work queue with one row per catalogued file and per-owner
 * progress counters. Triggers on file_metadata, file_embeddings (one status record per file) and
 * file_additions keep both current. Each queue row copies the file's owner, extension, size,
 * status and end time, plus kind flags from file_ext_kinds and two addition flags; partial indexes
 * cover the processing, pending and failed statuses and each kind of new file. Every statement on
 * the queue appends signed file and byte deltas per owner, status presence and bucket to
 * file_progress_counts, and an owner's rows are folded into one per bucket once they number more
 * than 255. InitFileWorkQueue installs the SQL texts and stores their fingerprint as the queue
 * table's comment, so unchanged definitions are not reinstalled; it also syncs file_ext_kinds with
 * file_kind.h and, on first creation, fills the queue in id batches.
 */
#include "store/file_work_queue.h"

#include <map>
#include <tuple>
#include <vector>

#include "core/log.h"
#include "store/file_kind.h"
#include "store/records.h"
#include "store/schema.h"

namespace semsearch::store {
namespace {

// The fill works on ranges of this many ids, not this many files, so a sparse range refreshes
// fewer files.
constexpr int64_t kFillBatch = 20000;
// Progress is logged each time the filled count passes another multiple of this value.
constexpr int64_t kFillLogEvery = 100000;

// ---------------------------------------------------------------------------------------------
// Tables and indexes

constexpr const char* kTablesSql = R"sql(
CREATE TABLE IF NOT EXISTS file_ext_kinds (
  ext text PRIMARY KEY,
  is_office boolean NOT NULL,
  is_text boolean NOT NULL,
  is_image boolean NOT NULL,
  is_video boolean NOT NULL
);
CREATE TABLE IF NOT EXISTS file_work_queue (
  file_id bigint PRIMARY KEY,
  uid text,
  ext text,
  size bigint,
  has_status boolean NOT NULL DEFAULT false,
  status text,
  end_time bigint,
  is_office boolean NOT NULL DEFAULT false,
  is_text boolean NOT NULL DEFAULT false,
  is_image boolean NOT NULL DEFAULT false,
  is_video boolean NOT NULL DEFAULT false,
  has_addition boolean NOT NULL DEFAULT false,
  scan_unset boolean NOT NULL DEFAULT true
);
CREATE INDEX IF NOT EXISTS file_work_queue_processing ON file_work_queue (uid, file_id)
  WHERE status = 'processing';
CREATE INDEX IF NOT EXISTS file_work_queue_pending ON file_work_queue (uid, file_id)
  WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS file_work_queue_failed ON file_work_queue (uid, end_time, file_id)
  WHERE status = 'failed';
CREATE INDEX IF NOT EXISTS file_work_queue_new ON file_work_queue (uid, file_id)
  WHERE status IS NULL;
CREATE INDEX IF NOT EXISTS file_work_queue_new_office_unscanned ON file_work_queue (uid, file_id)
  WHERE status IS NULL AND is_office AND scan_unset;
CREATE INDEX IF NOT EXISTS file_work_queue_new_office ON file_work_queue (uid, file_id)
  WHERE status IS NULL AND is_office;
CREATE INDEX IF NOT EXISTS file_work_queue_new_text ON file_work_queue (uid, file_id)
  WHERE status IS NULL AND is_text;
CREATE INDEX IF NOT EXISTS file_work_queue_new_image ON file_work_queue (uid, file_id)
  WHERE status IS NULL AND is_image;
CREATE INDEX IF NOT EXISTS file_work_queue_new_video ON file_work_queue (uid, file_id)
  WHERE status IS NULL AND is_video;
CREATE INDEX IF NOT EXISTS file_work_queue_without_addition ON file_work_queue (file_id)
  WHERE NOT has_addition;
CREATE TABLE IF NOT EXISTS file_progress_counts (
  id bigserial PRIMARY KEY,
  uid text,
  has_status boolean NOT NULL,
  bucket text,
  files bigint NOT NULL,
  bytes numeric NOT NULL
);
CREATE INDEX IF NOT EXISTS file_progress_counts_uid ON file_progress_counts (uid);
)sql";

// ---------------------------------------------------------------------------------------------
// Functions

constexpr const char* kFunctionsSql = R"sql(
-- The queue rows of these files, recomputed from the catalogue, status and addition tables. The
-- rows are locked first, so the values are read after any concurrent writer of the same rows
-- committed.
CREATE OR REPLACE FUNCTION file_work_queue_refresh(ids bigint[]) RETURNS void
LANGUAGE plpgsql AS $fn$
BEGIN
  PERFORM 1 FROM file_work_queue WHERE file_id = ANY(ids) ORDER BY file_id FOR UPDATE;
  INSERT INTO file_work_queue AS q (file_id, uid, ext, size, has_status, status, end_time,
                                    is_office, is_text, is_image, is_video, has_addition,
                                    scan_unset)
  SELECT m.id, m.uid, m.ext, m.size, e.id IS NOT NULL, e.status, e.end_time,
         coalesce(k.is_office, false), coalesce(k.is_text, false), coalesce(k.is_image, false),
         coalesce(k.is_video, false), a.n > 0, a.n = 0 OR a.unset
  FROM file_metadata m
  LEFT JOIN file_ext_kinds k ON k.ext = m.ext
  LEFT JOIN LATERAL (SELECT s.id, s.status, s.end_time FROM file_embeddings s
                     WHERE s.file_id = m.id ORDER BY s.id LIMIT 1) e ON true
  CROSS JOIN LATERAL (SELECT count(*) AS n, coalesce(bool_or(x.scan_pdf IS NULL), false) AS unset
                      FROM file_additions x WHERE x.file_id = m.id) a
  WHERE m.id = ANY(ids)
  ON CONFLICT (file_id) DO UPDATE SET
    uid = EXCLUDED.uid, ext = EXCLUDED.ext, size = EXCLUDED.size,
    has_status = EXCLUDED.has_status, status = EXCLUDED.status, end_time = EXCLUDED.end_time,
    is_office = EXCLUDED.is_office, is_text = EXCLUDED.is_text, is_image = EXCLUDED.is_image,
    is_video = EXCLUDED.is_video, has_addition = EXCLUDED.has_addition,
    scan_unset = EXCLUDED.scan_unset
  WHERE (q.uid, q.ext, q.size, q.has_status, q.status, q.end_time, q.is_office, q.is_text,
         q.is_image, q.is_video, q.has_addition, q.scan_unset)
        IS DISTINCT FROM
        (EXCLUDED.uid, EXCLUDED.ext, EXCLUDED.size, EXCLUDED.has_status, EXCLUDED.status,
         EXCLUDED.end_time, EXCLUDED.is_office, EXCLUDED.is_text, EXCLUDED.is_image,
         EXCLUDED.is_video, EXCLUDED.has_addition, EXCLUDED.scan_unset);
  DELETE FROM file_work_queue q WHERE q.file_id = ANY(ids)
    AND NOT EXISTS (SELECT 1 FROM file_metadata m WHERE m.id = q.file_id);
END
$fn$;

-- The progress bucket of a queue row: its status when it has a status record, else "skip" for an
-- extension in none of the lists and "new" otherwise.
CREATE OR REPLACE FUNCTION file_work_queue_bucket(has_status boolean, status text, ext text,
                                                  supported boolean) RETURNS text
LANGUAGE sql IMMUTABLE AS $fn$
  SELECT CASE WHEN has_status THEN status
              WHEN ext IS NOT NULL AND NOT supported THEN 'skip'
              ELSE 'new' END
$fn$;

-- Folds a user's counter rows into one per bucket. Rows another transaction is folding are left.
CREATE OR REPLACE FUNCTION file_progress_compact(p_uid text) RETURNS void
LANGUAGE sql AS $fn$
  WITH gone AS (
    DELETE FROM file_progress_counts c WHERE c.id IN (
      SELECT id FROM file_progress_counts WHERE uid = p_uid FOR UPDATE SKIP LOCKED)
    RETURNING c.uid, c.has_status, c.bucket, c.files, c.bytes)
  INSERT INTO file_progress_counts (uid, has_status, bucket, files, bytes)
  SELECT uid, has_status, bucket, sum(files), sum(bytes) FROM gone
  GROUP BY uid, has_status, bucket HAVING sum(files) <> 0 OR sum(bytes) <> 0
$fn$;

-- Counter deltas of one statement on the queue, then folding for users with many rows.
CREATE OR REPLACE FUNCTION file_work_queue_count() RETURNS trigger
LANGUAGE plpgsql AS $fn$
DECLARE
  owners text[];
BEGIN
  IF TG_OP = 'INSERT' THEN
    INSERT INTO file_progress_counts (uid, has_status, bucket, files, bytes)
    SELECT uid, has_status, b, count(*), sum(coalesce(size, 0))
    FROM (SELECT uid, has_status, coalesce(size, 0) AS size,
                 file_work_queue_bucket(has_status, status, ext,
                                        is_office OR is_text OR is_image OR is_video) AS b
          FROM new_rows) d
    GROUP BY uid, has_status, b;
    owners := ARRAY(SELECT DISTINCT uid FROM new_rows WHERE uid IS NOT NULL);
  ELSIF TG_OP = 'DELETE' THEN
    INSERT INTO file_progress_counts (uid, has_status, bucket, files, bytes)
    SELECT uid, has_status, b, -count(*), -sum(coalesce(size, 0))
    FROM (SELECT uid, has_status, coalesce(size, 0) AS size,
                 file_work_queue_bucket(has_status, status, ext,
                                        is_office OR is_text OR is_image OR is_video) AS b
          FROM old_rows) d
    GROUP BY uid, has_status, b;
    owners := ARRAY(SELECT DISTINCT uid FROM old_rows WHERE uid IS NOT NULL);
  ELSE
    INSERT INTO file_progress_counts (uid, has_status, bucket, files, bytes)
    SELECT uid, has_status, b, sum(f), sum(s)
    FROM (SELECT uid, has_status, -1 AS f, -coalesce(size, 0) AS s,
                 file_work_queue_bucket(has_status, status, ext,
                                        is_office OR is_text OR is_image OR is_video) AS b
          FROM old_rows
          UNION ALL
          SELECT uid, has_status, 1, coalesce(size, 0),
                 file_work_queue_bucket(has_status, status, ext,
                                        is_office OR is_text OR is_image OR is_video)
          FROM new_rows) d
    GROUP BY uid, has_status, b
    HAVING sum(f) <> 0 OR sum(s) <> 0;
    owners := ARRAY(SELECT uid FROM old_rows WHERE uid IS NOT NULL
                    UNION SELECT uid FROM new_rows WHERE uid IS NOT NULL);
  END IF;
  PERFORM file_progress_compact(o.uid) FROM unnest(owners) AS o(uid)
  WHERE EXISTS (SELECT 1 FROM file_progress_counts c WHERE c.uid = o.uid OFFSET 255);
  RETURN NULL;
END
$fn$;

-- Catalogue inserts, deletes and updates of the columns the queue copies.
CREATE OR REPLACE FUNCTION file_work_queue_from_metadata() RETURNS trigger
LANGUAGE plpgsql AS $fn$
BEGIN
  IF TG_OP = 'INSERT' THEN
    PERFORM file_work_queue_refresh(ARRAY(SELECT id FROM new_rows));
  ELSIF TG_OP = 'DELETE' THEN
    DELETE FROM file_work_queue q USING old_rows o WHERE q.file_id = o.id;
  ELSIF TG_OP = 'UPDATE' THEN
    PERFORM file_work_queue_refresh(ARRAY[OLD.id, NEW.id]);
    RETURN NULL;
  ELSE
    TRUNCATE file_work_queue, file_progress_counts;
  END IF;
  RETURN NULL;
END
$fn$;

-- Addition writes (and an emptied status table): the queue rows of the files they name.
CREATE OR REPLACE FUNCTION file_work_queue_from_file_rows() RETURNS trigger
LANGUAGE plpgsql AS $fn$
BEGIN
  IF TG_OP = 'INSERT' THEN
    PERFORM file_work_queue_refresh(ARRAY(SELECT DISTINCT file_id FROM new_rows
                                          WHERE file_id IS NOT NULL));
  ELSIF TG_OP = 'DELETE' THEN
    PERFORM file_work_queue_refresh(ARRAY(SELECT DISTINCT file_id FROM old_rows
                                          WHERE file_id IS NOT NULL));
  ELSIF TG_OP = 'UPDATE' THEN
    PERFORM file_work_queue_refresh(ARRAY(SELECT file_id FROM old_rows WHERE file_id IS NOT NULL
                                          UNION
                                          SELECT file_id FROM new_rows WHERE file_id IS NOT NULL));
  ELSIF TG_TABLE_NAME = 'file_embeddings' THEN
    UPDATE file_work_queue SET has_status = false, status = NULL, end_time = NULL
    WHERE has_status OR status IS NOT NULL OR end_time IS NOT NULL;
  ELSE
    UPDATE file_work_queue SET has_addition = false, scan_unset = true
    WHERE has_addition OR NOT scan_unset;
  END IF;
  RETURN NULL;
END
$fn$;

-- Status record writes: the queue rows of their files take the status and end time the statement
-- wrote. A file has at most one status record (unique file_id) and a writer holds its record's row
-- lock until it commits, so queue rows change in the order their records did and nothing needs
-- recomputing; one set-based update serves a claim and a re-queue of thousands alike. A record
-- moved to another file (never done by the service) refreshes both files from the tables.
CREATE OR REPLACE FUNCTION file_work_queue_from_status() RETURNS trigger
LANGUAGE plpgsql AS $fn$
BEGIN
  IF TG_OP = 'DELETE' THEN
    UPDATE file_work_queue q SET has_status = false, status = NULL, end_time = NULL
    FROM old_rows o
    WHERE q.file_id = o.file_id AND (q.has_status OR q.status IS NOT NULL OR q.end_time IS NOT NULL);
    RETURN NULL;
  END IF;
  IF TG_OP = 'UPDATE' THEN
    -- A set difference, not a join: transition tables have no statistics, and a join planned
    -- for one row would compare every pair of a large statement's rows.
    IF EXISTS (SELECT id, file_id FROM old_rows EXCEPT SELECT id, file_id FROM new_rows) THEN
      PERFORM file_work_queue_refresh(ARRAY(SELECT file_id FROM old_rows WHERE file_id IS NOT NULL
                                            UNION
                                            SELECT file_id FROM new_rows WHERE file_id IS NOT NULL));
      RETURN NULL;
    END IF;
  END IF;
  UPDATE file_work_queue q SET has_status = true, status = n.status, end_time = n.end_time
  FROM new_rows n
  WHERE q.file_id = n.file_id
    AND (q.has_status, q.status, q.end_time) IS DISTINCT FROM (true, n.status, n.end_time);
  RETURN NULL;
END
$fn$;

-- Additions inserted: of a queue row only the two addition flags depend on them, so those are set
-- directly instead of recomputing the row (locked first, as the refresh does).
CREATE OR REPLACE FUNCTION file_work_queue_from_new_additions() RETURNS trigger
LANGUAGE plpgsql AS $fn$
DECLARE
  ids bigint[] := ARRAY(SELECT DISTINCT file_id FROM new_rows WHERE file_id IS NOT NULL);
BEGIN
  PERFORM 1 FROM file_work_queue WHERE file_id = ANY(ids) ORDER BY file_id FOR UPDATE;
  UPDATE file_work_queue q SET has_addition = true, scan_unset = a.unset
  FROM (SELECT x.file_id, bool_or(x.scan_pdf IS NULL) AS unset FROM file_additions x
        WHERE x.file_id = ANY(ids) GROUP BY x.file_id) a
  WHERE q.file_id = a.file_id
    AND (q.has_addition, q.scan_unset) IS DISTINCT FROM (true, a.unset);
  RETURN NULL;
END
$fn$;

-- A file changed on disk: a finished, failed or unsupported file goes back to "pending" (an image
-- loses its image rows, so both halves run again); a file being processed keeps its stored size
-- and time, so the next pass sees the change again once the file is done.
CREATE OR REPLACE FUNCTION file_metadata_changed_on_disk() RETURNS trigger
LANGUAGE plpgsql AS $fn$
DECLARE
  st text;
BEGIN
  SELECT status INTO st FROM file_embeddings WHERE file_id = NEW.id ORDER BY id LIMIT 1
    FOR UPDATE;
  IF NOT FOUND THEN
    RETURN NEW;
  END IF;
  IF st = 'processing' THEN
    NEW.size := OLD.size;
    NEW.modify_time := OLD.modify_time;
  ELSIF st IN ('finish', 'failed', 'not_supported') THEN
    IF EXISTS (SELECT 1 FROM file_ext_kinds WHERE ext = NEW.ext AND is_image AND NOT is_office) THEN
      IF to_regclass('image_embedding_v3') IS NOT NULL THEN
        DELETE FROM image_embedding_v3 WHERE file_id = NEW.id;
      END IF;
      IF to_regclass('image_ocrs') IS NOT NULL THEN
        DELETE FROM image_ocrs WHERE file_id = NEW.id;
      END IF;
    END IF;
    UPDATE file_embeddings SET status = 'pending',
                               updated_at = extract(epoch FROM clock_timestamp())::bigint
    WHERE file_id = NEW.id AND status IN ('finish', 'failed', 'not_supported');
  END IF;
  RETURN NEW;
END
$fn$;
)sql";

// ---------------------------------------------------------------------------------------------
// Triggers (replaced at every start, so a changed definition takes effect)

constexpr const char* kTriggersSql = R"sql(
CREATE OR REPLACE TRIGGER file_work_queue_count_insert AFTER INSERT ON file_work_queue
  REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION file_work_queue_count();
CREATE OR REPLACE TRIGGER file_work_queue_count_delete AFTER DELETE ON file_work_queue
  REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION file_work_queue_count();
CREATE OR REPLACE TRIGGER file_work_queue_count_update AFTER UPDATE ON file_work_queue
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
  FOR EACH STATEMENT EXECUTE FUNCTION file_work_queue_count();

CREATE OR REPLACE TRIGGER file_work_queue_metadata_insert AFTER INSERT ON file_metadata
  REFERENCING NEW TABLE AS new_rows
  FOR EACH STATEMENT EXECUTE FUNCTION file_work_queue_from_metadata();
CREATE OR REPLACE TRIGGER file_work_queue_metadata_delete AFTER DELETE ON file_metadata
  REFERENCING OLD TABLE AS old_rows
  FOR EACH STATEMENT EXECUTE FUNCTION file_work_queue_from_metadata();
CREATE OR REPLACE TRIGGER file_work_queue_metadata_update AFTER UPDATE ON file_metadata
  FOR EACH ROW WHEN (OLD.id IS DISTINCT FROM NEW.id OR OLD.uid IS DISTINCT FROM NEW.uid
                     OR OLD.ext IS DISTINCT FROM NEW.ext OR OLD.size IS DISTINCT FROM NEW.size)
  EXECUTE FUNCTION file_work_queue_from_metadata();
CREATE OR REPLACE TRIGGER file_work_queue_metadata_truncate AFTER TRUNCATE ON file_metadata
  FOR EACH STATEMENT EXECUTE FUNCTION file_work_queue_from_metadata();
CREATE OR REPLACE TRIGGER file_metadata_changed_on_disk BEFORE UPDATE OF size, modify_time
  ON file_metadata FOR EACH ROW
  WHEN (OLD.size IS DISTINCT FROM NEW.size OR OLD.modify_time IS DISTINCT FROM NEW.modify_time)
  EXECUTE FUNCTION file_metadata_changed_on_disk();

CREATE OR REPLACE TRIGGER file_work_queue_status_insert AFTER INSERT ON file_embeddings
  REFERENCING NEW TABLE AS new_rows
  FOR EACH STATEMENT EXECUTE FUNCTION file_work_queue_from_status();
CREATE OR REPLACE TRIGGER file_work_queue_status_delete AFTER DELETE ON file_embeddings
  REFERENCING OLD TABLE AS old_rows
  FOR EACH STATEMENT EXECUTE FUNCTION file_work_queue_from_status();
CREATE OR REPLACE TRIGGER file_work_queue_status_update AFTER UPDATE ON file_embeddings
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
  FOR EACH STATEMENT EXECUTE FUNCTION file_work_queue_from_status();
CREATE OR REPLACE TRIGGER file_work_queue_status_truncate AFTER TRUNCATE ON file_embeddings
  FOR EACH STATEMENT EXECUTE FUNCTION file_work_queue_from_file_rows();

CREATE OR REPLACE TRIGGER file_work_queue_addition_insert AFTER INSERT ON file_additions
  REFERENCING NEW TABLE AS new_rows
  FOR EACH STATEMENT EXECUTE FUNCTION file_work_queue_from_new_additions();
CREATE OR REPLACE TRIGGER file_work_queue_addition_delete AFTER DELETE ON file_additions
  REFERENCING OLD TABLE AS old_rows
  FOR EACH STATEMENT EXECUTE FUNCTION file_work_queue_from_file_rows();
CREATE OR REPLACE TRIGGER file_work_queue_addition_update AFTER UPDATE ON file_additions
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
  FOR EACH STATEMENT EXECUTE FUNCTION file_work_queue_from_file_rows();
CREATE OR REPLACE TRIGGER file_work_queue_addition_truncate AFTER TRUNCATE ON file_additions
  FOR EACH STATEMENT EXECUTE FUNCTION file_work_queue_from_file_rows();
)sql";

// A fingerprint of the definitions above (FNV-1a), kept as the queue table's comment.
std::string DefinitionsVersion() {
  // Folds every byte of the three texts in sequence, xor then multiply. Any edit to any text
  // changes the result, which InitFileWorkQueue compares with the stored table comment.
  uint64_t h = 1469598103934665603ull;
  for (const char* text : {kTablesSql, kFunctionsSql, kTriggersSql}) {
    for (const char* c = text; *c != '\0'; ++c) {
      h ^= static_cast<unsigned char>(*c);
      h *= 1099511628211ull;
    }
  }
  // The result holds only letters, digits and a space, so QuoteLiteral needs no escaping.
  return "definitions " + std::to_string(h);
}

// Our own constant text as an SQL literal (it holds no quote).
std::string QuoteLiteral(const std::string& text) { return "'" + text + "'"; }

// The flags of a file_ext_kinds row.
using Kinds = KindSteps;

// The kind steps of every supported extension (file_kind.h).
std::map<std::string, Kinds> WantedKinds() {
  std::map<std::string, Kinds> kinds;
  // Only supported extensions become keys. The refresh's coalesce reads a missing extension as all
  // flags false, which the bucket function counts as "skip".
  for (const auto& [ext, kind] : SupportedExtensionKinds()) kinds[ext] = KindStepsOf(kind);
  return kinds;
}

// The extension kinds table as the lists in code say; when it changes, the queue's kind flags
// are recomputed (its counter trigger moves files between "new" and "skip").
Result<bool> KindsUpToDate(const Querier& q) {
  // Booleans arrive in text form, "t" or "f", so each flag is compared with "t".
  auto rows = q.Query("SELECT ext, is_office, is_text, is_image, is_video FROM file_ext_kinds");
  if (!rows.ok()) return rows.error();
  std::map<std::string, Kinds> stored;
  for (int i = 0; i < rows->size(); ++i) {
    stored[std::string(rows->Text(i, 0))] =
        Kinds{rows->Text(i, 1) == "t", rows->Text(i, 2) == "t", rows->Text(i, 3) == "t",
              rows->Text(i, 4) == "t"};
  }
  // Map equality compares keys and flags. A stored extension no longer listed, a newly listed one,
  // or a changed flag all count as out of date.
  return stored == WantedKinds();
}

// Called only with a transaction, so file_ext_kinds and the queue flags are rewritten together.
Status SyncExtensionKinds(const Querier& tx) {
  const auto wanted = WantedKinds();
  // Checked again inside the transaction, so the rewrite happens only if the stored table still
  // differs when this transaction reads it.
  auto same = KindsUpToDate(tx);
  if (!same.ok()) return same.error();
  if (*same) return OkStatus();
  std::vector<std::string> exts;
  std::vector<std::string> office, text, image, video;
  // All five arrays are filled in one pass in map order, so index i of each belongs to the same
  // extension. Flags travel as "t"/"f" strings and are cast to boolean[].
  for (const auto& [ext, k] : wanted) {
    exts.push_back(ext);
    office.push_back(k.office ? "t" : "f");
    text.push_back(k.text ? "t" : "f");
    image.push_back(k.image ? "t" : "f");
    video.push_back(k.video ? "t" : "f");
  }
  {
    // The table is replaced whole rather than diffed; the multi-array unnest zips the arrays into
    // rows.
    if (auto r = tx.Exec("DELETE FROM file_ext_kinds"); !r.ok()) return r.error();
    auto ins = tx.Exec(
        "INSERT INTO file_ext_kinds (ext, is_office, is_text, is_image, is_video) "
        "SELECT * FROM unnest(?::text[], ?::boolean[], ?::boolean[], ?::boolean[], ?::boolean[])",
        StringArray(exts), StringArray(office), StringArray(text), StringArray(image),
        StringArray(video));
    if (!ins.ok()) return ins.error();
    // Recomputes the four flags of every queue row from the new table, with a missing extension
    // giving all false. Only rows whose flags differ are written, so unchanged rows produce no
    // writes and no counter deltas.
    auto upd = tx.Exec(
        "UPDATE file_work_queue q SET is_office = f.is_office, is_text = f.is_text, "
        "is_image = f.is_image, is_video = f.is_video FROM ("
        "  SELECT w.file_id, coalesce(k.is_office, false) AS is_office, "
        "  coalesce(k.is_text, false) AS is_text, coalesce(k.is_image, false) AS is_image, "
        "  coalesce(k.is_video, false) AS is_video "
        "  FROM file_work_queue w LEFT JOIN file_ext_kinds k ON k.ext = w.ext) f "
        "WHERE f.file_id = q.file_id AND (q.is_office, q.is_text, q.is_image, q.is_video) "
        "IS DISTINCT FROM (f.is_office, f.is_text, f.is_image, f.is_video)");
    if (!upd.ok()) return upd.error();
    return OkStatus();
  }
}

// Fills the queue (and through its trigger the counters) from the catalogue in id ranges; the
// caller's transaction holds the catalogue tables against writes.
Status FillQueue(Tx& tx) {
  // SHARE mode lets readers in but makes catalogue, status and addition writers wait until commit,
  // so no trigger-driven change can slip between the truncate and the last batch.
  if (auto r = tx.Exec("LOCK TABLE file_metadata, file_embeddings, file_additions IN SHARE MODE");
      !r.ok()) {
    return r.error();
  }
  // The queue has no truncate trigger, so the counters are cleared in the same statement.
  if (auto r = tx.Exec("TRUNCATE file_work_queue, file_progress_counts"); !r.ok()) {
    return r.error();
  }
  // On an empty catalogue the bounds are 0 and -1, and the loop below never runs.
  auto bounds = tx.Query("SELECT coalesce(min(id), 0), coalesce(max(id), -1), count(*) "
                         "FROM file_metadata");
  if (!bounds.ok()) return bounds.error();
  const int64_t lo = bounds->Get<int64_t>(0, 0).value_or(0);
  const int64_t hi = bounds->Get<int64_t>(0, 1).value_or(-1);
  const int64_t total = bounds->Get<int64_t>(0, 2).value_or(0);
  if (total > 0) logging::Info(logging::Backend(), "filling work queue", "files", total);
  int64_t done = 0, next_log = kFillLogEvery;
  // Batches step over id ranges. For example, ids 5 to 45000 give [5, 20005), [20005, 40005) and
  // [40005, 60005): three queries.
  for (int64_t from = lo; from <= hi; from += kFillBatch) {
    // array_agg over no rows yields NULL, hence the empty array and a count of 0. The refresh's
    // insert fires the counter triggers once per batch.
    auto n = tx.Query(
        "WITH ids AS (SELECT array_agg(id) AS a FROM file_metadata WHERE id >= ? AND id < ?) "
        "SELECT coalesce(cardinality(a), 0), file_work_queue_refresh(coalesce(a, '{}')) "
        "FROM ids",
        from, from + kFillBatch);
    if (!n.ok()) return n.error();
    done += n->Get<int64_t>(0, 0).value_or(0);
    // At most 20000 files join per batch, far fewer than the logging step, so advancing next_log
    // once per batch keeps pace with done.
    if (done >= next_log) {
      logging::Info(logging::Backend(), "filling work queue", "done", done, "files", total);
      next_log += kFillLogEvery;
    }
  }
  if (total > 0) logging::Info(logging::Backend(), "work queue filled", "files", done);
  return OkStatus();
}

}  // namespace

// Makes file_embeddings.file_id unique by merging duplicate records first. Once
// idx_file_embeddings_file_id is unique, it returns after one catalogue query.
Status EnsureOneStatusRecordPerFile(const Db& db) {
  auto idx = db.Query(
      "SELECT i.indisunique FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
      "WHERE c.relname = 'idx_file_embeddings_file_id' AND i.indrelid = 'file_embeddings'::regclass");
  if (!idx.ok()) return idx.error();
  if (idx->size() > 0 && idx->Text(0, 0) == "t") return OkStatus();
  // An existing non-unique index of that name is replaced; with none, the unique index is simply
  // created under that name.
  const bool exists = idx->size() > 0;
  return db.Transaction([&](Tx& tx) -> Status {
    // SHARE ROW EXCLUSIVE conflicts with writes and with itself. Status writers and a second
    // starting process therefore wait while duplicates are merged and the index is built, and
    // readers go on.
    if (auto r = tx.Exec("LOCK TABLE file_embeddings IN SHARE ROW EXCLUSIVE MODE"); !r.ok()) {
      return r.error();
    }
    // Keeps, per file, the record ranked first: finish, then failed or not_supported, then
    // processing, then pending, then any other status. Ties go to the latest end_time (NULLs
    // last), then the highest id. For example, file 7 with records 10 pending, 12 finish ending at
    // 100 and 15 finish ending at 200 keeps 15 and deletes 10 and 12.
    auto merged = tx.Exec(
        "DELETE FROM file_embeddings e USING ("
        "  SELECT id, row_number() OVER (PARTITION BY file_id ORDER BY "
        "    CASE status WHEN 'finish' THEN 3 WHEN 'failed' THEN 2 WHEN 'not_supported' THEN 2 "
        "    WHEN 'processing' THEN 1 WHEN 'pending' THEN 0 ELSE -1 END DESC, "
        "    end_time DESC NULLS LAST, id DESC) AS rn "
        "  FROM file_embeddings WHERE file_id IN ("
        "    SELECT file_id FROM file_embeddings WHERE file_id IS NOT NULL "
        "    GROUP BY file_id HAVING count(*) > 1)"
        ") d WHERE e.id = d.id AND d.rn > 1");
    if (!merged.ok()) return merged.error();
    // The value is the number of deleted records.
    if (*merged > 0) {
      logging::Info(logging::Backend(), "merged duplicate status records", "removed", *merged);
    }
    // The index is built under a temporary name and renamed once the old one is dropped, so the
    // final name is the one the check above looks for.
    if (auto r = tx.Exec("CREATE UNIQUE INDEX idx_file_embeddings_file_id_unique "
                         "ON file_embeddings (file_id)");
        !r.ok()) {
      return r.error();
    }
    if (exists) {
      // The old index is dropped only when it existed, because DROP INDEX without IF EXISTS fails
      // on a missing name.
      if (auto r = tx.Exec("DROP INDEX idx_file_embeddings_file_id"); !r.ok()) return r.error();
    }
    if (auto r = tx.Exec("ALTER INDEX idx_file_embeddings_file_id_unique "
                         "RENAME TO idx_file_embeddings_file_id");
        !r.ok()) {
      return r.error();
    }
    return OkStatus();
  });
}

// Inserts the file's status record or updates the one it has, in one statement, and returns the
// record's id.
Result<uint64_t> UpsertStatusRecord(const Querier& q, int64_t file_id, const std::string& status,
                                    std::optional<int64_t> begin_time) {
  // A single time stamps both created_at and updated_at of a new record.
  const int64_t now = q.clock().NowUnix();
  // A new record starts with deleted_at 0, no error and end_time 0. On conflict only status,
  // updated_at and, when begin_time is given, begin_time change. For example, an absent begin_time
  // binds 0 and false, so an existing record keeps its begin_time.
  auto rows = q.Query(
      "INSERT INTO file_embeddings AS e (created_at, updated_at, deleted_at, file_id, status, "
      "error, begin_time, end_time) VALUES (?, ?, 0, ?, ?, NULL, ?, 0) "
      "ON CONFLICT (file_id) DO UPDATE SET status = EXCLUDED.status, "
      "updated_at = EXCLUDED.updated_at, "
      "begin_time = CASE WHEN ? THEN EXCLUDED.begin_time ELSE e.begin_time END "
      "RETURNING e.id",
      now, now, file_id, status, begin_time.value_or(0), begin_time.has_value());
  if (!rows.ok()) return rows.error();
  // An empty result becomes an error instead of a read of row 0.
  if (rows->empty()) return Error("upsert returned no id");
  // On conflict RETURNING yields the existing record's id, so repeated upserts for one file return
  // the same id.
  return rows->Get<uint64_t>(0, 0);
}

// Sets up the queue, counters, functions, triggers and the extension kinds table. It runs at each
// start but rewrites only what differs from the code.
Status InitFileWorkQueue(const Db& db) {
  // to_regclass gives NULL when no table of that name exists.
  auto existed = db.Query("SELECT to_regclass('file_work_queue') IS NOT NULL");
  if (!existed.ok()) return existed.error();
  const std::string version = DefinitionsVersion();
  if (existed->Text(0, 0) == "t") {
    // Definitions are replaced only when they changed: replacing a trigger locks its table, which
    // would wait for (or deadlock with) writers already running.
    auto stored = db.Query("SELECT coalesce(obj_description('file_work_queue'::regclass, "
                           "'pg_class'), '')");
    if (!stored.ok()) return stored.error();
    if (stored->Text(0, 0) != version) {
      // Each text runs as one implicit transaction.
      for (const char* sql : {kTablesSql, kFunctionsSql, kTriggersSql}) {
        // Tables and indexes use IF NOT EXISTS, and functions and triggers use CREATE OR REPLACE,
        // so rerunning the texts repeats cleanly. A table that already exists keeps its columns as
        // they are.
        if (auto r = db.Exec(sql); !r.ok()) return r.error();
      }
      // The comment is written last. If a text fails, the old fingerprint stays and the next start
      // runs all three texts again.
      if (auto r = db.Exec(store::Sql("COMMENT ON TABLE file_work_queue IS " + QuoteLiteral(version)));
          !r.ok()) {
        return r.error();
      }
    }
    // Checked outside a transaction first, so an unchanged kinds table costs one query and opens
    // no transaction.
    auto same = KindsUpToDate(db);
    if (!same.ok()) return same.error();
    if (*same) return OkStatus();
    return db.Transaction([](Tx& tx) { return SyncExtensionKinds(tx); });
  }
  // A new queue is created and filled in one transaction: a queue table that exists was filled.
  return db.Transaction([&](Tx& tx) -> Status {
    // Order matters. Functions come before the triggers that execute them, and kinds are synced
    // before filling so each refresh reads the kind flags.
    for (const char* sql : {kTablesSql, kFunctionsSql, kTriggersSql}) {
      if (auto r = tx.Exec(sql); !r.ok()) return r.error();
    }
    if (auto r = tx.Exec(store::Sql("COMMENT ON TABLE file_work_queue IS " + QuoteLiteral(version)));
        !r.ok()) {
      return r.error();
    }
    if (Status k = SyncExtensionKinds(tx); !k.ok()) return k;
    return FillQueue(tx);
  });
}

}  // namespace semsearch::store
