/*
 * Manages the PostgreSQL DiskANN vector indexes of the embedding tables through one store::Db
 * handle. Names must pass IsPlainIdentifier and are quoted before they enter SQL. PgIndexManager
 * tunes the server and installs extensions, then creates, warms, drops and rebuilds indexes; the
 * slow work runs as BackgroundTasks, and a map of known indexes sits behind a shared lock. Rebuild
 * requests go through one queue drained by a single task, so REINDEX statements never overlap. A
 * checker thread started in the constructor wakes each check_interval, rebuilds invalid or
 * low-recall indexes, and is stopped by Stop before the destructor waits on the tasks.
 */
#include "vindex/pg_index_manager.h"

#include <chrono>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/log.h"
#include "store/migrations.h"
#include "store/sql.h"
#include "vindex/cpu.h"

namespace semsearch::vindex {
namespace {

using store::QuoteIdentifier;

// The offending name is quoted in the message, so empty names or names with spaces or quotes still
// show where they begin and end.
Error InvalidName(std::string_view what, std::string_view name) {
  return Error("invalid " + std::string(what) + " name: " + QuoteIdentifier(name),
               ErrorKind::kInvalidArgument);
}

Status CheckNames(std::string_view table, std::string_view name) {
  if (!IsPlainIdentifier(table)) return InvalidName("table", table);
  if (!IsPlainIdentifier(name)) return InvalidName("index", name);
  return OkStatus();
}

// Drops every index whose definition matches `pattern` (ILIKE). The names come from the catalogue
// and may be anything, so they are quoted; they are qualified by their schema, since pg_indexes
// lists every schema and a bare name could resolve to another index of the same name on the
// search path. A failed drop is logged and the loop goes on.
Status DropIndexesLike(const store::Db& db, const char* pattern) {
  auto rows = db.Query("SELECT schemaname, indexname FROM pg_indexes WHERE indexdef ILIKE ?",
                       pattern);
  if (!rows.ok()) return rows.error();
  for (int i = 0; i < rows->size(); ++i) {
    std::string name = QuoteIdentifier(rows->Text(i, 0)) + "." + QuoteIdentifier(rows->Text(i, 1));
    // DROP INDEX CONCURRENTLY cannot run inside a transaction block, so each drop is its own Exec
    // rather than one batched statement.
    auto r = db.Exec(store::Sql("DROP INDEX CONCURRENTLY IF EXISTS " + name + ";"));
    if (!r.ok()) {
      logging::Error(logging::Backend(), "migrate failed to drop table index", "err", r.error());
    }
  }
  return OkStatus();
}

// The rollback step does nothing: a dropped hnsw or ivfflat index is not recreated.
Status NoRollback(const store::Db&) { return OkStatus(); }

}  // namespace

Status RunIndexCleanupMigrations(const store::Db& db) {
  // Each migration is keyed by its name, and the hnsw drop is listed before the ivfflat drop.
  return store::RunMigrations(
      db, {{"remove_hnsw_idx_20250730101536",
            [](const store::Db& d) { return DropIndexesLike(d, "%hnsw%"); }, NoRollback},
           {"remove_ivfflat_idx_20250730101536",
            [](const store::Db& d) { return DropIndexesLike(d, "%ivfflat%"); }, NoRollback}});
}

bool IsPlainIdentifier(std::string_view name) {
  // 63 is PostgreSQL's longest identifier, so longer names would be truncated by the server.
  // Example: "idx_1" passes, while "1idx" (leading digit) and "Idx" (capital letter) fail.
  if (name.empty() || name.size() > 63) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

Result<std::string> CreateDiskANNIndexStatement(std::string_view table, std::string_view name,
                                                const DiskANNParams& params) {
  if (Status s = CheckNames(table, name); !s.ok()) return s.error();
  // A zero or empty field falls back to DefaultDiskannParams. Example: {0, 200, ""} yields
  // num_neighbors=50, search_list_size=200, storage_layout=memory_optimized.
  int64_t neighbors = params.NumNeighbors != 0 ? params.NumNeighbors
                                               : DefaultDiskannParams.NumNeighbors;
  int64_t list_size = params.SearchListSize != 0 ? params.SearchListSize
                                                 : DefaultDiskannParams.SearchListSize;
  std::string layout = !params.StorageLayout.empty() ? params.StorageLayout
                                                     : DefaultDiskannParams.StorageLayout;
  // The layout is written as a bare word, so it must be one.
  if (!IsPlainIdentifier(layout)) return InvalidName("storage layout", layout);
  // A newline plus 40 spaces before each WITH option; it only lays out the SQL text and does not
  // change its meaning.
  const std::string indent = "\n" + std::string(40, ' ');
  return "CREATE INDEX CONCURRENTLY " + QuoteIdentifier(name) + " ON " + QuoteIdentifier(table) +
         " USING diskann (embedding vector_cosine_ops) WITH (" + indent + "num_neighbors=" +
         std::to_string(neighbors) + "," + indent + "search_list_size=" +
         std::to_string(list_size) + "," + indent + "storage_layout=" + layout + ");";
}

Result<std::vector<std::string>> NearestIds(const store::Querier& q, std::string_view table,
                                            const std::vector<float>& v, int k) {
  if (!IsPlainIdentifier(table)) return InvalidName("table", table);
  // <=> is pgvector's cosine-distance operator, so rows come nearest first. Both the vector and k
  // are bound parameters; only the checked table name is spliced into the text.
  auto rows = q.Query(store::Sql("SELECT id FROM " + QuoteIdentifier(table) +
                                 " ORDER BY embedding <=> ? LIMIT ?"),
                      v, k);
  if (!rows.ok()) return rows.error();
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) ids.emplace_back(rows->Text(i, 0));
  return ids;
}

Result<std::vector<PGIndexProgress>> GetIndexBuildProgress(const store::Querier& q) {
  auto rows = q.Query(
      "SELECT phase, round(100.0 * blocks_done / nullif(blocks_total, 0), 1) AS \"percent\", "
      "pg_get_indexdef(index_relid) AS index_def, command FROM pg_stat_progress_create_index "
      "WHERE datid = (SELECT oid FROM pg_database WHERE datname = current_database());");
  if (!rows.ok()) return rows.error();
  std::vector<PGIndexProgress> out;
  for (int i = 0; i < rows->size(); ++i) {
    PGIndexProgress p;
    p.phase = std::string(rows->Text(i, "phase"));
    // blocks_total of 0 makes nullif yield NULL, so percent is NULL; the first value_or also turns
    // a failed read into no value, and both cases end as 0.
    p.percent = rows->Get<std::optional<double>>(i, "percent").value_or(std::nullopt).value_or(0);
    p.index_def = std::string(rows->Text(i, "index_def"));
    p.command = std::string(rows->Text(i, "command"));
    out.push_back(std::move(p));
  }
  return out;
}

PgIndexManager::PgIndexManager(store::Db db, PgIndexManagerOptions options)
    : db_(std::move(db)), options_(std::move(options)) {
  // The thread waits a full check_interval before its first pass, so the constructor returns
  // without touching the database.
  checker_ = std::thread([this] { StartIndexerCheck(); });
}

PgIndexManager::~PgIndexManager() {
  // The checker is stopped first so that no further pass can queue rebuilds after tasks_.Wait has
  // started draining.
  Stop();
  tasks_.Wait();
}

std::unique_ptr<PgIndexManager> NewPGIndexManager(store::Db db, PgIndexManagerOptions options) {
  return std::make_unique<PgIndexManager>(std::move(db), std::move(options));
}

bool PgIndexManager::CpuIs11Gen() const {
  // A non-empty is_11gen option replaces the process-wide CPU probe.
  return options_.is_11gen ? options_.is_11gen() : Is11Gen();
}

void PgIndexManager::Stop() {
  {
    std::lock_guard<std::mutex> lock(checkerMu_);
    stopping_ = true;
  }
  checkerCv_.notify_all();
  // joinable() makes a second Stop a no-op. The id test avoids joining the checker thread from
  // itself, which std::thread reports as an error.
  if (checker_.joinable() && checker_.get_id() != std::this_thread::get_id()) checker_.join();
}

void PgIndexManager::WaitForBackgroundTasks() { tasks_.Wait(); }

std::map<std::string, pgIndexInfo> PgIndexManager::Cache() const {
  std::shared_lock<std::shared_mutex> lock(cacheLock_);
  return cache_;
}

Status PgIndexManager::PgSystemConfig() {
  auto& log = logging::Backend();
  const bool gen11 = CpuIs11Gen();
  struct Setting {
    const char* statement;
    const char* warning;
  };
  std::vector<Setting> settings;
  // On the 11th-gen CPU the diskann query settings keep their extension defaults; on other CPUs
  // both are raised to 400.
  if (gen11) {
    logging::Info(log, "diskann use default argument");
  } else {
    settings.push_back({"ALTER SYSTEM SET diskann.query_search_list_size = 400;",
                        "Failed to set diskann.query_search_list_size"});
    settings.push_back(
        {"ALTER SYSTEM SET diskann.query_rescore = 400;", "Failed to set diskann.query_rescore"});
  }
  settings.push_back(
      {"ALTER SYSTEM SET maintenance_work_mem = '2GB';", "Failed to set maintenance_work_mem"});
  settings.push_back({"ALTER SYSTEM SET work_mem = '256MB';", "Failed to set work_mem"});
  settings.push_back({"ALTER SYSTEM SET max_parallel_maintenance_workers = 6;",
                      "Failed to set max parallel worker"});
  // ALTER SYSTEM only writes the configuration; pg_reload_conf is queued last so that it applies
  // every setting before it.
  settings.push_back(
      {"SELECT pg_reload_conf();", "Failed to reload PostgreSQL configuration"});
  // A failed setting is logged and the loop moves on; only the extension steps below can fail the
  // call.
  for (const auto& s : settings) {
    if (auto r = db_.Exec(s.statement); !r.ok()) logging::Warn(log, s.warning, "err", r.error());
  }

  // pg_prewarm is what WarmIndex calls, so its failure is both logged and returned.
  if (auto r = db_.Exec("CREATE EXTENSION IF NOT EXISTS pg_prewarm;"); !r.ok()) {
    logging::Error(log, "Failed to load pg_prewarm extension.", "err", r.error());
    return r.error();
  }
  if (auto r = db_.Exec("CREATE EXTENSION IF NOT EXISTS vector CASCADE;"); !r.ok()) {
    return r.error();
  }
  // vectorscale supplies the diskann access method; CASCADE also installs whatever it depends on.
  if (auto r = db_.Exec("CREATE EXTENSION IF NOT EXISTS vectorscale CASCADE;"); !r.ok()) {
    return r.error();
  }
  // The hnsw and ivfflat cleanup runs only on the 11th-gen CPU.
  if (gen11) return RunIndexCleanupMigrations(db_);
  return OkStatus();
}

Result<PgIndexManager::IndexState> PgIndexManager::ReadIndexState(const std::string& table,
                                                                  const std::string& name) const {
  auto rows = db_.Query(
      // An index that a running CREATE INDEX CONCURRENTLY or REINDEX is still building is
      // invalid too, but it is not a left-over.
      "SELECT i.indisvalid OR EXISTS (SELECT 1 FROM pg_stat_progress_create_index p "
      "WHERE p.index_relid = i.indexrelid) FROM pg_index i JOIN pg_class ic ON ic.oid = i.indexrelid "
      "JOIN pg_class tc ON tc.oid = i.indrelid "
      "WHERE ic.relname = ? AND tc.relname = ? AND ic.relnamespace = "
      "(SELECT oid FROM pg_namespace WHERE nspname = current_schema())",
      name, table);
  if (!rows.ok()) return rows.error();
  // An index name is unique within one schema, so the query yields either no row (missing) or
  // exactly one.
  if (rows->empty()) return IndexState::kMissing;
  auto valid = rows->Get<bool>(0, 0);
  if (!valid.ok()) return valid.error();
  return *valid ? IndexState::kValid : IndexState::kInvalid;
}

Result<bool> PgIndexManager::IndexExists(const std::string& table,
                                         const std::string& name) const {
  auto state = ReadIndexState(table, name);
  if (!state.ok()) return state.error();
  return *state != IndexState::kMissing;
}

void PgIndexManager::RebuildInvalid(const std::string& table, const std::string& name) {
  logging::Warn(logging::Backend(), "index is invalid, triggering rebuild", "index_name", name,
                "table", table);
  RebuildIndex(name);
}

void PgIndexManager::WarmIndex(const std::string& table, const std::string& name) {
  auto& log = logging::Backend();
  // pg_prewarm takes a regclass; the quoted form names exactly our relation.
  if (CpuIs11Gen()) {
    if (auto r = db_.Exec("SELECT pg_prewarm(?::regclass);", QuoteIdentifier(table)); !r.ok()) {
      logging::Error(log, "prewarm table error", "err", r.error(), "name", name, "table", table);
    }
  }
  if (auto r = db_.Exec("SELECT pg_prewarm(?::regclass);", QuoteIdentifier(name)); !r.ok()) {
    logging::Error(log, "prewarm index error", "err", r.error(), "name", name, "table", table);
  }
}

void PgIndexManager::BuildIndex(const std::string& table, const std::string& name,
                                const DiskANNParams& params) {
  auto statement = CreateDiskANNIndexStatement(table, name, params);
  // Statement-building errors and execution errors end in the same Status, so both take the single
  // logging path below.
  Status s = statement.ok() ? Status() : Status(statement.error());
  if (s.ok()) {
    if (auto r = db_.Exec(store::Sql(*statement)); !r.ok()) s = r.error();
  }
  if (!s.ok()) {
    logging::Error(logging::Backend(), "create diskann index error", "err", s.error(), "name",
                   name, "table", table);
  }
}

void PgIndexManager::CreateDiskANNIndex(const std::string& table, const std::string& name,
                                        const DiskANNParams& params) {
  // Names that fail CheckNames skip the catalogue query and count as missing. The build task then
  // fails in CreateDiskANNIndexStatement and logs the bad name.
  Result<IndexState> state = CheckNames(table, name).ok() ? ReadIndexState(table, name)
                                                          : Result<IndexState>(IndexState::kMissing);
  Result<bool> exists = state.ok() ? Result<bool>(*state != IndexState::kMissing)
                                   : Result<bool>(state.error());
  if (state.ok() && *state == IndexState::kInvalid) {
    // A left-over of an interrupted build: searches cannot use it until it is rebuilt.
    RebuildInvalid(table, name);
  } else if (exists.ok() && *exists) {
    // table and name are captured by value, so the task keeps its own copies after the caller's
    // strings are gone.
    tasks_.Start([this, table, name] { WarmIndex(table, name); });
  } else {
    // A failed existence check leads to a build attempt, whose failure is logged; an index that
    // exists after all makes the build fail harmlessly.
    if (!exists.ok()) {
      logging::Error(logging::Backend(), "check diskann index error", "err", exists.error(),
                     "name", name, "table", table);
    }
    tasks_.Start([this, table, name, params] { BuildIndex(table, name, params); });
  }
  // The cache entry is written whichever branch ran, before the background build or warm-up
  // finishes, and even if it later fails.
  std::unique_lock<std::shared_mutex> lock(cacheLock_);
  cache_[name] = pgIndexInfo{kDiskANN, table};
}

void PgIndexManager::DeleteIndex(const std::string& table, const std::string& name) {
  // With bad names no SQL is sent, but the cache entry is still erased.
  if (CheckNames(table, name).ok()) {
    auto exists = IndexExists(table, name);
    if (exists.ok() && *exists) {
      (void)db_.Exec(store::Sql("DROP INDEX " + QuoteIdentifier(name)));
    }
  }
  std::unique_lock<std::shared_mutex> lock(cacheLock_);
  cache_.erase(name);
}

bool PgIndexManager::RebuildIndex(const std::string& name) {
  bool start_runner = false;
  {
    std::lock_guard<std::mutex> lock(rebuildMu_);
    // rebuilding_ removes duplicates. Example: while "a" is being rebuilt, RebuildIndex("b")
    // queues "b" and returns true without starting a task, and RebuildIndex("a") returns false.
    if (!rebuilding_.insert(name).second) {
      logging::Info(logging::Backend(), "index rebuild already under way", "index", name);
      return false;
    }
    rebuildQueue_.push_back(name);
    // Only the caller that finds no runner starts one, so at most one RunRebuilds task drains the
    // queue.
    start_runner = !rebuildRunner_;
    rebuildRunner_ = true;
  }
  if (start_runner) tasks_.Start([this] { RunRebuilds(); });
  return true;
}

void PgIndexManager::RunRebuilds() {
  for (;;) {
    std::string name;
    {
      std::lock_guard<std::mutex> lock(rebuildMu_);
      // rebuildRunner_ is cleared under the same lock as the empty check. A concurrent
      // RebuildIndex therefore either lands in the queue before this check or sees no runner and
      // starts a new one, so no request is lost.
      if (rebuildQueue_.empty()) {
        rebuildRunner_ = false;
        return;
      }
      name = rebuildQueue_.front();
      rebuildQueue_.pop_front();
    }
    Status s;
    // RebuildIndex accepts any string, so the name is checked here before it reaches SQL.
    if (!IsPlainIdentifier(name)) {
      s = InvalidName("index", name);
    } else {
      logging::Info(logging::Backend(), "rebuilding index", "index", name);
      if (auto r = db_.Exec(
              store::Sql("REINDEX INDEX CONCURRENTLY " + QuoteIdentifier(name) + ";"));
          !r.ok()) {
        s = r.error();
      }
    }
    if (!s.ok()) logging::Error(logging::Backend(), "rebuild index error", "err", s.error(), "name", name);
    // The name leaves rebuilding_ only after the REINDEX ends, so requests made while it runs are
    // refused rather than queued again.
    std::lock_guard<std::mutex> lock(rebuildMu_);
    rebuilding_.erase(name);
  }
}

Result<std::vector<float>> PgIndexManager::GetRandomEmbedding(const std::string& table) {
  if (!IsPlainIdentifier(table)) {
    return Error::Wrap("failed to count rows in table " + table, InvalidName("table", table));
  }
  auto counted = db_.Query(store::Sql("SELECT count(*) FROM " + QuoteIdentifier(table)));
  Result<int64_t> count = counted.ok() ? counted->Get<int64_t>(0, 0) : Result<int64_t>(counted.error());
  if (!count.ok()) return Error::Wrap("failed to count rows in table " + table, count.error());
  // An empty table returns an error here, because a distribution over [0, -1] would have no valid
  // range.
  if (*count == 0) return Error("no rows in table " + table);

  // Each call seeds a new generator from wall-clock nanoseconds.
  std::mt19937_64 gen(static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1)));
  // Example: count 10 draws an offset in 0..9. ORDER BY embedding gives the OFFSET a defined row
  // order.
  std::uniform_int_distribution<int64_t> draw(0, *count - 1);
  int64_t offset = draw(gen);

  auto row = db_.QueryFirst(store::Sql("SELECT embedding FROM " + QuoteIdentifier(table) +
                                       " ORDER BY embedding LIMIT 1 OFFSET ?"),
                            offset);
  Result<std::vector<float>> v =
      row.ok() ? row->Get<std::vector<float>>(0, 0) : Result<std::vector<float>>(row.error());
  if (!v.ok()) return Error::Wrap("failed to get random embedding from table " + table, v.error());
  return v;
}

Result<bool> PgIndexManager::CheckIndexRecall(const std::string& name, const std::string& table,
                                              double recallThreshold, int k) {
  auto v = GetRandomEmbedding(table);
  if (!v.ok()) return Error::Wrap("could not get random embedding for recall check", v.error());

  // The exact search's settings live on one connection of its own, which is reset (DISCARD ALL)
  // before it goes back to the pool.
  Result<std::vector<std::string>> exact = Error("no connection");
  {
    auto conn = db_.Acquire();
    if (!conn.ok()) return Error::Wrap("failed to set session for exact search", conn.error());
    // Sequential scans on and index scans off keep the planner away from the DiskANN index, so
    // this search is exact and serves as ground truth.
    if (auto r = conn->Exec("SET enable_seqscan = on; SET enable_indexscan = off;"); !r.ok()) {
      return Error::Wrap("failed to set session for exact search", r.error());
    }
    exact = NearestIds(*conn, table, *v, k);
    (void)conn->Exec("RESET enable_seqscan; RESET enable_indexscan;");
  }
  if (!exact.ok()) return Error::Wrap("exact search failed", exact.error());
  // An empty exact result counts as healthy, which also avoids dividing by zero below.
  if (exact->empty()) return true;

  // The approximate_search option replaces the default index search on the pool.
  auto approx = options_.approximate_search ? options_.approximate_search(db_, table, *v, k)
                                            : NearestIds(db_, table, *v, k);
  if (!approx.ok()) return Error::Wrap("approximate search failed", approx.error());

  std::unordered_set<std::string> truth(exact->begin(), exact->end());
  int intersection = 0;
  for (const auto& id : *approx) intersection += truth.count(id) ? 1 : 0;
  // Recall is the share of exact ids that the approximate search also returned. Example: k=20 with
  // 19 shared ids gives 0.95, which meets a 0.95 threshold.
  double recall = static_cast<double>(intersection) / static_cast<double>(exact->size());
  logging::Info(logging::Backend(), "Index recall check completed", "index_name", name, "recall",
                recall, "threshold", recallThreshold);
  return recall >= recallThreshold;
}

void PgIndexManager::RebuildIndexer() {
  auto& log = logging::Backend();
  // The loop runs over the copy from Cache(), so cacheLock_ is not held during the database calls
  // and concurrent Create or Delete calls cannot disturb it.
  for (const auto& [name, info] : Cache()) {
    logging::Info(log, "Checking index health...", "index_name", name);
    auto state = ReadIndexState(info.table, name);
    // A failed state read does not skip the index; it goes on to the recall check.
    if (state.ok() && *state == IndexState::kInvalid) {
      RebuildInvalid(info.table, name);
      continue;
    }
    // Each pass compares 20 nearest neighbours and asks for recall of at least 0.95.
    auto healthy = CheckIndexRecall(name, info.table, 0.95, 20);
    if (!healthy.ok()) {
      logging::Error(log, "Failed to check index recall", "err", healthy.error(), "name", name);
      continue;
    }
    if (*healthy) {
      logging::Info(log, "Index is healthy.", "index_name", name);
    } else {
      logging::Warn(log, "Index recall is low, triggering rebuild.", "index_name", name, "table",
                    info.table);
      RebuildIndex(name);
    }
  }
}

void PgIndexManager::StartIndexerCheck() {
  using clock = std::chrono::steady_clock;
  const auto period = options_.check_interval;
  auto next = clock::now() + period;
  std::unique_lock<std::mutex> lock(checkerMu_);
  for (;;) {
    // The predicate makes Stop end the wait at once, and it also catches a stop that came before
    // the wait began.
    if (checkerCv_.wait_until(lock, next, [this] { return stopping_; })) return;
    // The lock is released during the pass so that Stop can set stopping_; a running pass still
    // finishes before the flag is seen.
    lock.unlock();
    RebuildIndexer();
    lock.lock();
    next += period;
    // A pass that outlasted the period: one held-back tick fires at once, later ticks stay on the
    // original schedule.
    const auto now = clock::now();
    while (next + period <= now) next += period;
  }
}

}  // namespace semsearch::vindex
