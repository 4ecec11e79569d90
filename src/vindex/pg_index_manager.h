// The vindex folder owns the vector indexes: server tuning, building, warming and checking the
// DiskANN indexes, and the embedding tables' schema migrations.
//
// The DiskANN indexes on the embedding tables: server tuning at start, creation or warming of
// each index in the background, drops, rebuilds, and an hourly recall check that rebuilds an index
// whose answers drift from an exact search.
//
//   auto pgm = vindex::NewPGIndexManager(db.WithInfoLogging());   // the hourly checker starts
//   if (Status s = pgm->PgSystemConfig(); !s.ok()) abort...
//   pgm->CreateDiskANNIndex("bgem3_embeddings", "bgem3_embedding_diskann_idx_v3",
//                           vindex::DefaultDiskannParams);        // returns at once
//   pgm->RebuildIndex("image_embedding_v3_diskann");             // returns at once
//
// Every statement runs on the handle given at construction. Table and index names are our own
// identifiers; they must match [a-z_][a-z0-9_]* and are quoted where they enter SQL.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/background_tasks.h"
#include "core/result.h"
#include "store/db.h"

namespace semsearch::vindex {

// Kind of an index the manager keeps; "diskann" is the only one.
using pgIndexType = std::string;
inline constexpr const char* kDiskANN = "diskann";

struct pgIndexInfo {
  pgIndexType indexType;
  std::string table;  // the table the index is on

  bool operator==(const pgIndexInfo&) const = default;
};

struct DiskANNParams {
  int64_t NumNeighbors = 0;
  int64_t SearchListSize = 0;
  std::string StorageLayout;
};

// What every index is built with. Zero or empty fields of a DiskANNParams stand for these values.
inline const DiskANNParams DefaultDiskannParams{50, 100, "memory_optimized"};

// The statement that builds index `name` on `table`, with defaults for zero fields. Fails when a
// name or the storage layout is not a plain identifier.
Result<std::string> CreateDiskANNIndexStatement(std::string_view table, std::string_view name,
                                                const DiskANNParams& params);

// True when `name` is one of our plain identifiers: [a-z_][a-z0-9_]*, at most 63 characters.
bool IsPlainIdentifier(std::string_view name);

// The k-nearest rows' ids (as text) of `v` in `table` by cosine distance, on `q` as it is set up.
Result<std::vector<std::string>> NearestIds(const store::Querier& q, std::string_view table,
                                            const std::vector<float>& v, int k);

// The two migrations of the 11th-gen CPU: drop every index whose definition mentions hnsw, then
// ivfflat (each once per database, recorded in `migrations`).
Status RunIndexCleanupMigrations(const store::Db& db);

// One row of the server's index-build progress view.
struct PGIndexProgress {
  std::string phase;
  double percent = 0;  // 0 when the view's block total is 0
  std::string index_def;
  std::string command;  // "CREATE INDEX CONCURRENTLY", "REINDEX CONCURRENTLY", ...
};

// The index builds running right now in this database (the server's view lists every database of
// the cluster; builds elsewhere are not ours to report).
Result<std::vector<PGIndexProgress>> GetIndexBuildProgress(const store::Querier& q);

struct PgIndexManagerOptions {
  // Period of the recall check; the first pass comes one period after construction.
  std::chrono::milliseconds check_interval = std::chrono::hours(1);
  // The CPU question; empty: the process-wide Is11Gen().
  std::function<bool()> is_11gen;
  // The approximate search of the recall check; empty: NearestIds on the pool under the server's
  // normal settings. Tests put a search with a known recall here.
  std::function<Result<std::vector<std::string>>(const store::Db& db, std::string_view table,
                                                 const std::vector<float>& v, int k)>
      approximate_search;
};

class PgIndexManager {
 public:
  PgIndexManager(store::Db db, PgIndexManagerOptions options);
  // Stops the checker and waits for every background task (index builds included).
  ~PgIndexManager();
  PgIndexManager(const PgIndexManager&) = delete;
  PgIndexManager& operator=(const PgIndexManager&) = delete;

  // Server settings, reload, the three extensions, and on the 11th-gen CPU the removal of hnsw and
  // ivfflat indexes. Setting failures are logged; an extension or migration failure is returned.
  Status PgSystemConfig();

  // Warms the index when it exists on `table` in the current schema, else builds it with
  // CREATE INDEX CONCURRENTLY; either runs in the background. Lists the index in the cache at once.
  void CreateDiskANNIndex(const std::string& table, const std::string& name,
                          const DiskANNParams& params);
  // Drops the index if it exists (synchronously) and forgets it.
  void DeleteIndex(const std::string& table, const std::string& name);
  // REINDEX INDEX CONCURRENTLY in the background; the cache is not touched. Rebuilds run one at a
  // time in request order; a request for an index whose rebuild is already waiting or running
  // starts nothing (the answer is false then, true when the rebuild was queued).
  bool RebuildIndex(const std::string& name);

  // The embedding of one row drawn uniformly at random.
  Result<std::vector<float>> GetRandomEmbedding(const std::string& table);
  // Recall of the index's answers for a random row against an exact search, compared with
  // `recallThreshold`.
  Result<bool> CheckIndexRecall(const std::string& name, const std::string& table,
                                double recallThreshold, int k);

  // A copy of the indexes this process created or found.
  std::map<std::string, pgIndexInfo> Cache() const;

  // Stops the hourly checker (a running pass is finished first). Idempotent.
  void Stop();
  // Blocks until the background builds, warm-ups and rebuilds started so far have ended.
  void WaitForBackgroundTasks();

  const store::Db& db() const { return db_; }

 private:
  bool CpuIs11Gen() const;
  enum class IndexState { kMissing, kValid, kInvalid };
  // Whether index `name` exists on `table` in the current schema, and whether PostgreSQL marks it
  // valid (a CREATE INDEX CONCURRENTLY that was killed leaves an invalid one behind; one that is
  // still being built counts as valid here).
  Result<IndexState> ReadIndexState(const std::string& table, const std::string& name) const;
  Result<bool> IndexExists(const std::string& table, const std::string& name) const;
  // Queues a rebuild of an index that PostgreSQL marks invalid.
  void RebuildInvalid(const std::string& table, const std::string& name);
  // Runs the queued rebuilds one after another until the queue is empty.
  void RunRebuilds();
  void WarmIndex(const std::string& table, const std::string& name);
  void BuildIndex(const std::string& table, const std::string& name,
                  const DiskANNParams& params);
  // One hourly pass over the cache.
  void RebuildIndexer();
  // The checker thread's loop.
  void StartIndexerCheck();

  const store::Db db_;
  const PgIndexManagerOptions options_;

  // Indexes created or found by this process, by name.
  std::map<std::string, pgIndexInfo> cache_;
  mutable std::shared_mutex cacheLock_;  // guards cache_; never held across a database call

  std::mutex checkerMu_;  // guards stopping_
  std::condition_variable checkerCv_;
  bool stopping_ = false;
  std::thread checker_;

  std::mutex rebuildMu_;                  // guards the three fields below
  std::deque<std::string> rebuildQueue_;  // waiting rebuilds, in request order
  std::set<std::string> rebuilding_;      // indexes waiting or being rebuilt
  bool rebuildRunner_ = false;            // a task is draining rebuildQueue_

  BackgroundTasks tasks_;  // builds, warm-ups and rebuilds
};

// Makes the manager and starts its hourly checker.
std::unique_ptr<PgIndexManager> NewPGIndexManager(store::Db db,
                                                  PgIndexManagerOptions options = {});

}  // namespace semsearch::vindex
