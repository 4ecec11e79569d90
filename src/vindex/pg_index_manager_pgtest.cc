/*
 * Exercises the PostgreSQL-backed vector index manager against a live server through the
 * IndexPgTest fixture. It covers server configuration (settings, extensions, and dropping of
 * retired index kinds on 11th-gen machines), background diskann builds, warming, deletion and
 * rebuilds, random embedding sampling, recall checks against exact search, and the periodic health
 * pass and its shutdown. The fixture helpers create tables of random vectors, pin the 11th-gen
 * answer, and read filenodes and applied auto.conf settings. WithMisses swaps in a controllable
 * approximate search. Tests observe the manager through captured log lines and the recorded
 * statements of the logged() connection, usually after WaitForBackgroundTasks, because builds and
 * rebuilds run asynchronously.
 */
#include "vindex/pg_index_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <unistd.h>

#include "core/log.h"
#include "store/migrations.h"
#include "vindex/pgtest_support.h"

namespace semsearch::vindex {
namespace {

using namespace std::chrono_literals;
using testing::IndexPgTest;

// Fixture whose helpers set up vector tables and read back the server state that the tests compare
// against; IndexPgTest supplies the connections, statement record and polling helpers used below.
class PgIndexManagerTest : public IndexPgTest {
 protected:
  // A table `name` with `rows` random 8-dimension vectors and, when `index` is given, a diskann
  // index of that name.
  void MakeTable(const std::string& name, int rows, const std::string& index = "") {
    // Table and index names are spliced into the SQL unquoted, so callers pass plain lowercase
    // identifiers.
    ASSERT_TRUE(db().Exec(store::Sql("CREATE TABLE " + name +
                                     " (id bigserial PRIMARY KEY, embedding vector(8))"))
                    .ok());
    // With zero rows the table stays empty, which the empty-table error cases rely on.
    if (rows > 0) {
      // The `WHERE g > 0` makes the inner array subquery refer to the outer row, so PostgreSQL
      // evaluates it once per row instead of once for the whole statement; without it every row
      // would get the same vector and the random-draw test could not tell rows apart.
      auto r = db().Exec(store::Sql(
          "INSERT INTO " + name +
          " (embedding) SELECT (SELECT array_agg((random() - 0.5)::real) FROM generate_series(1, 8)"
          " WHERE g > 0)::vector FROM generate_series(1, " + std::to_string(rows) + ") g"));
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
    // The index is built plainly here, before any manager exists, so such tests start from an
    // index the manager finds rather than builds.
    if (!index.empty()) {
      auto r = db().Exec(store::Sql("CREATE INDEX " + index + " ON " + name +
                                    " USING diskann (embedding vector_cosine_ops)"));
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
  }

  // Replaces the options' is_11gen hook with a constant, so each test chooses the configuration
  // branch it exercises; all other options keep their defaults.
  PgIndexManagerOptions Quiet(bool gen11 = false) {
    PgIndexManagerOptions o;
    o.is_11gen = [gen11] { return gen11; };
    return o;
  }

  // A rebuild gives the index new storage and so a new filenode; tests compare values taken before
  // and after to tell whether a rebuild happened. A failed query or a null yields -1.
  int64_t Filenode(const std::string& index) {
    auto r = db().Query("SELECT pg_relation_filenode(?::regclass)", index);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->Get<int64_t>(0, 0).value_or(-1) : -1;
  }

  // Only applied entries from postgresql.auto.conf are read, which is where ALTER SYSTEM writes.
  // An empty string means the setting is absent there.
  std::string FileSetting(const std::string& name) {
    auto r = db().Query(
        "SELECT setting FROM pg_file_settings WHERE name = ? AND sourcefile LIKE "
        "'%postgresql.auto.conf' AND applied",
        name);
    if (!r.ok() || r->empty()) return "";
    return std::string(r->Text(0, 0));
  }
};

// An approximate search whose answers miss `wrong` of the true nearest rows (for tables named in
// `tables`; others are answered as they stand).
PgIndexManagerOptions WithMisses(PgIndexManagerOptions o, int wrong,
                                 std::set<std::string> tables = {}) {
  // The answer starts as the exact nearest ids and then has its last `wrong` entries overwritten
  // with "-1", "-2", and so on. These can never equal a bigserial id, so each one counts as a
  // miss. For example, k = 20 and wrong = 2 turns positions 19 and 18 into "-1" and "-2", giving a
  // recall of 18/20 = 0.9. An empty `tables` applies the misses to every table.
  o.approximate_search = [wrong, tables](const store::Db& db, std::string_view table,
                                         const std::vector<float>& v,
                                         int k) -> Result<std::vector<std::string>> {
    auto ids = NearestIds(db, table, v, k);
    if (!ids.ok()) return ids;
    if (!tables.empty() && !tables.count(std::string(table))) return ids;
    // The cap keeps small tables in range: five rows with wrong = 1 loses one of five answers, so
    // recall is 0.8.
    int n = std::min<int>(wrong, ids->size());
    for (int i = 0; i < n; ++i) (*ids)[ids->size() - 1 - i] = "-" + std::to_string(i + 1);
    return ids;
  };
  return o;
}

TEST_F(PgIndexManagerTest, SystemConfigWritesSettingsAndExtensions) {
  logging::Capture capture;
  // Start from a configuration without the diskann settings.
  ASSERT_TRUE(db().Exec("ALTER SYSTEM RESET diskann.query_search_list_size").ok());
  ASSERT_TRUE(db().Exec("ALTER SYSTEM RESET diskann.query_rescore").ok());
  // Dropping pg_prewarm first means the extension count of three below shows that PgSystemConfig
  // created it.
  ASSERT_TRUE(db().Exec("DROP EXTENSION IF EXISTS pg_prewarm").ok());
  // Quiet(false) takes the non-11th-gen branch, where the diskann query settings are written.
  auto pgm = NewPGIndexManager(logged(), Quiet(false));
  Status s = pgm->PgSystemConfig();
  ASSERT_TRUE(s.ok()) << s.error().message();

  // Each setting is written exactly once in a pass, with the value 400, and the configuration is
  // reloaded once.
  EXPECT_EQ(statements().Count("ALTER SYSTEM SET diskann.query_search_list_size = 400;"), 1);
  EXPECT_EQ(statements().Count("ALTER SYSTEM SET diskann.query_rescore = 400;"), 1);
  EXPECT_EQ(statements().Count("SELECT pg_reload_conf();"), 1);
  EXPECT_EQ(FileSetting("diskann.query_search_list_size"), "400");
  EXPECT_EQ(FileSetting("diskann.query_rescore"), "400");
  // The general memory and worker settings are checked only in the file, not in the statement
  // record.
  EXPECT_EQ(FileSetting("maintenance_work_mem"), "2GB");
  EXPECT_EQ(FileSetting("work_mem"), "256MB");
  EXPECT_EQ(FileSetting("max_parallel_maintenance_workers"), "6");
  // The reload made them take effect in new sessions.
  EXPECT_TRUE(Eventually([&] {
    auto r = db().Query("SELECT current_setting('diskann.query_search_list_size')");
    return r.ok() && r->Text(0, 0) == "400";
  }));
  EXPECT_EQ(Count("SELECT count(*) FROM pg_extension WHERE extname IN "
                  "('pg_prewarm', 'vector', 'vectorscale')"),
            3);
  // No 11th-gen migration ran on another CPU.
  EXPECT_EQ(Count("SELECT count(*) FROM pg_tables WHERE tablename = 'migrations'"), 0);
  // This message belongs to the 11th-gen branch, so it must not appear here.
  EXPECT_EQ(capture.Count("diskann use default argument"), 0);
  EXPECT_EQ(capture.Count("Failed to set"), 0) << capture.Text();
}

TEST_F(PgIndexManagerTest, SystemConfigLogsSettingFailuresAndReturnsExtensionFailures) {
  // A role that may neither change the server's settings nor create pg_prewarm.
  const std::string role = "vindex_limited_" + std::to_string(::getpid());
  ASSERT_TRUE(db().Exec(store::Sql("DROP ROLE IF EXISTS " + role)).ok());
  ASSERT_TRUE(db().Exec(store::Sql("CREATE ROLE " + role + " LOGIN")).ok());
  ASSERT_TRUE(db().Exec("DROP EXTENSION IF EXISTS pg_prewarm").ok());
  store::DbOptions quiet;
  quiet.logger.level = store::LogLevel::kSilent;
  {
    auto limited = store::Db::Open(database().conninfo() + " user=" + role, quiet);
    ASSERT_TRUE(limited.ok()) << limited.error().message();
    logging::Capture capture;
    auto pgm = NewPGIndexManager(*limited, Quiet(false));
    Status s = pgm->PgSystemConfig();
    // The failure is returned, yet the pass goes on: every setting step below is still attempted
    // and logged.
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find("permission denied"), std::string::npos)
        << s.error().message();
    // Each of the five setting steps and the reload fails with a warning exactly once, so a failed
    // step does not stop the ones after it.
    for (const char* warning :
         {"Failed to set diskann.query_search_list_size", "Failed to set diskann.query_rescore",
          "Failed to set maintenance_work_mem", "Failed to set work_mem",
          "Failed to set max parallel worker", "Failed to reload PostgreSQL configuration"}) {
      EXPECT_EQ(capture.Count(std::string("warning [backend] ") + warning + " err="), 1)
          << warning << "\n" << capture.Text();
    }
    // The extension failure is logged at error level, unlike the setting warnings, and its
    // permission error is also the status returned above.
    EXPECT_EQ(capture.Count("error [backend] Failed to load pg_prewarm extension. err="), 1)
        << capture.Text();
  }
  (void)db().Exec(store::Sql("DROP ROLE IF EXISTS " + role));
}

// On 11th-gen, the diskann query settings are left at their defaults (with a log line), the other
// settings are still written, and indexes whose definitions mention hnsw or ivfflat are dropped
// once, as recorded migrations.
TEST_F(PgIndexManagerTest, SystemConfigOn11GenKeepsDiskannDefaultsAndDropsHnswAndIvfflat) {
  logging::Capture capture;
  ASSERT_TRUE(db().Exec("CREATE TABLE t (x int, y int)").ok());
  // Index definitions that mention the retired kinds (through their names here), one of them
  // with a name that needs quoting.
  ASSERT_TRUE(db().Exec("CREATE INDEX t_hnsw_idx ON t (x)").ok());
  // The mixed case, space and semicolon make the drop succeed only if the name is quoted as an
  // identifier. The definition matches ivfflat only without regard to case.
  ASSERT_TRUE(db().Exec("CREATE INDEX \"Odd IVFFlat; name\" ON t (y)").ok());
  ASSERT_TRUE(db().Exec("CREATE INDEX t_keep_idx ON t (x, y)").ok());

  auto pgm = NewPGIndexManager(logged(), Quiet(true));
  Status s = pgm->PgSystemConfig();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(capture.Count("diskann use default argument"), 1);
  // (Read from the statements, not the server's file: other test binaries share the cluster.)
  EXPECT_EQ(statements().Count("diskann.query"), 0) << statements().Text();
  EXPECT_EQ(FileSetting("work_mem"), "256MB");
  EXPECT_EQ(IndexNames("t"), std::vector<std::string>{"t_keep_idx"});
  // One concurrent drop for each retired index; t_keep_idx mentions neither kind.
  EXPECT_EQ(statements().Count("DROP INDEX CONCURRENTLY IF EXISTS"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM migrations WHERE id IN "
                  "('remove_hnsw_idx_20250730101536', 'remove_ivfflat_idx_20250730101536')"),
            2);

  // Recorded: a later start drops nothing.
  ASSERT_TRUE(db().Exec("CREATE INDEX t2_hnsw_idx ON t (y)").ok());
  // The migration ids are already recorded, so the new hnsw-named index survives this second pass.
  ASSERT_TRUE(pgm->PgSystemConfig().ok());
  EXPECT_EQ(IndexNames("t"), (std::vector<std::string>{"t2_hnsw_idx", "t_keep_idx"}));
  // Settings are written again at every start.
  EXPECT_EQ(statements().Count("ALTER SYSTEM SET work_mem"), 2);
}

TEST_F(PgIndexManagerTest, SystemConfigOn11GenDropsTheMatchingIndexNotItsNamesake) {
  // An index whose definition mentions hnsw lives in another schema under the same name as a
  // plain index of the current schema: only the first goes.
  ASSERT_TRUE(db().Exec("CREATE TABLE t (x int)").ok());
  // This plain index shares its name with the hnsw one below. If the drop did not name the schema,
  // it would resolve through the search path to this index instead.
  ASSERT_TRUE(db().Exec("CREATE INDEX shared_idx ON t (x)").ok());
  ASSERT_TRUE(db().Exec("CREATE SCHEMA elsewhere").ok());
  ASSERT_TRUE(db().Exec("CREATE TABLE elsewhere.e (hnsw_col int)").ok());
  ASSERT_TRUE(db().Exec("CREATE INDEX shared_idx ON elsewhere.e (hnsw_col)").ok());

  auto pgm = NewPGIndexManager(logged(), Quiet(true));
  Status s = pgm->PgSystemConfig();
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Only the index in the current schema remains, so the drop was qualified by the schema of the
  // index that matched.
  EXPECT_EQ(IndexNames("t"), std::vector<std::string>{"shared_idx"});
  EXPECT_EQ(Count("SELECT count(*) FROM pg_indexes WHERE schemaname = 'elsewhere'"), 0);
}

// CreateDiskANNIndex queues the build and returns at once, listing the index in Cache with its
// kind and table before the build ends.
TEST_F(PgIndexManagerTest, CreateBuildsInTheBackgroundWithDefaultsAndListsTheIndex) {
  MakeTable("items", 50);
  MakeTable("other", 10);
  auto pgm = NewPGIndexManager(logged(), Quiet());

  // A writer holding the table makes CREATE INDEX CONCURRENTLY wait: the call still returns.
  auto writer = db().Begin();
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->Exec("INSERT INTO items (embedding) VALUES ('[1,2,3,4,5,6,7,8]')").ok());
  auto start = std::chrono::steady_clock::now();
  pgm->CreateDiskANNIndex("items", "items_diskann", DiskANNParams{});
  // The fields are positional: num_neighbors, search_list_size, storage_layout, as the reloptions
  // checked below show.
  pgm->CreateDiskANNIndex("other", "other_diskann", DiskANNParams{16, 32, "plain"});
  // A call that waited for its build would not return before the writer commits, below; the
  // bound only keeps a slow return from passing unnoticed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(pgm->Cache(), (std::map<std::string, pgIndexInfo>{
                              {"items_diskann", {"diskann", "items"}},
                              {"other_diskann", {"diskann", "other"}}}));

  // The waiting build shows in the server's progress view.
  std::vector<PGIndexProgress> progress;
  // Polls the progress view until the items build shows as a concurrent create, proving it is
  // waiting on the writer.
  EXPECT_TRUE(Eventually([&] {
    auto p = GetIndexBuildProgress(db());
    if (!p.ok()) return false;
    progress = *p;
    return std::any_of(progress.begin(), progress.end(), [](const PGIndexProgress& row) {
      return row.command == "CREATE INDEX CONCURRENTLY" &&
             row.index_def.find("items_diskann") != std::string::npos;
    });
  })) << "no build in progress";
  // Committing releases the waiting build.
  ASSERT_TRUE(writer->Commit().ok());

  EXPECT_TRUE(Eventually([&] {
    return Count("SELECT count(*) FROM pg_indexes WHERE indexname IN "
                 "('items_diskann', 'other_diskann')") == 2;
  }));
  // Both indexes are visible by now, but waiting for the tasks makes sure the builds have fully
  // finished before their options are read.
  pgm->WaitForBackgroundTasks();
  auto opts = db().Query(
      "SELECT relname, array_to_string(reloptions, ',') AS o FROM pg_class WHERE relname IN "
      "('items_diskann', 'other_diskann') ORDER BY relname");
  ASSERT_TRUE(opts.ok());
  ASSERT_EQ(opts->size(), 2);
  // The defaults of DiskANNParams{} are 50 neighbours, a search list of 100 and the
  // memory_optimized layout.
  EXPECT_EQ(opts->Text(0, "o"), "num_neighbors=50,search_list_size=100,storage_layout=memory_optimized");
  EXPECT_EQ(opts->Text(1, "o"), "num_neighbors=16,search_list_size=32,storage_layout=plain");
  auto def = db().Query(
      "SELECT a.amname, o.opcname, pg_get_indexdef(x.indexrelid, 1, true) AS col FROM pg_index x "
      "JOIN pg_class c ON c.oid = x.indexrelid JOIN pg_am a ON a.oid = c.relam "
      "JOIN pg_opclass o ON o.oid = x.indclass[0] WHERE c.relname = 'items_diskann'");
  ASSERT_TRUE(def.ok());
  ASSERT_EQ(def->size(), 1);
  EXPECT_EQ(def->Text(0, "amname"), "diskann");
  EXPECT_EQ(def->Text(0, "opcname"), "vector_cosine_ops");
  EXPECT_EQ(def->Text(0, "col"), "embedding");
  // The index is valid (the concurrent build completed) and was not warmed.
  EXPECT_EQ(Count("SELECT count(*) FROM pg_index WHERE indisvalid AND indexrelid = "
                  "'items_diskann'::regclass"),
            1);
  // A freshly built index is never prewarmed; only indexes that already exist are.
  EXPECT_EQ(statements().Count("pg_prewarm"), 0);
}

// When the index already exists, the manager warms it instead of building it. On 11th-gen the
// table is warmed too, which gives two prewarms instead of one.
TEST_F(PgIndexManagerTest, ExistingIndexIsWarmedNotBuilt) {
  struct Case {
    bool gen11;
    int prewarms;
  };
  for (const Case& c : {Case{false, 1}, Case{true, 2}}) {
    SCOPED_TRACE(c.gen11);
    ASSERT_TRUE(db().Exec("DROP TABLE IF EXISTS items").ok());
    MakeTable("items", 20, "items_diskann");
    // Clearing the record after the fixture's setup leaves only this iteration's statements to
    // count.
    statements().Clear();
    logging::Capture capture;
    auto pgm = NewPGIndexManager(logged(), Quiet(c.gen11));
    pgm->CreateDiskANNIndex("items", "items_diskann", DefaultDiskannParams);
    pgm->WaitForBackgroundTasks();
    EXPECT_EQ(statements().Count("CREATE INDEX"), 0);
    EXPECT_EQ(statements().Count("pg_prewarm"), c.prewarms) << statements().Text();
    // The relation name goes quoted inside the regclass literal.
    EXPECT_EQ(statements().Count("pg_prewarm('\"items_diskann\"'"), 1) << statements().Text();
    EXPECT_EQ(statements().Count("pg_prewarm('\"items\"'"), c.gen11 ? 1 : 0);
    // Successful prewarms leave no log line that mentions them.
    EXPECT_EQ(capture.Count("prewarm"), 0) << capture.Text();
    EXPECT_EQ(pgm->Cache().count("items_diskann"), 1u);
  }
}

// The existence check must be tied to the schema. Otherwise the index in `elsewhere` would make
// the manager skip the build, and no public index would appear.
TEST_F(PgIndexManagerTest, IndexOfTheSameNameInAnotherSchemaIsNotTakenForOurs) {
  ASSERT_TRUE(db().Exec("CREATE SCHEMA elsewhere").ok());
  ASSERT_TRUE(db().Exec("CREATE TABLE elsewhere.items (id bigserial, embedding vector(8))").ok());
  ASSERT_TRUE(db().Exec("CREATE INDEX items_diskann ON elsewhere.items USING diskann "
                        "(embedding vector_cosine_ops)")
                  .ok());
  MakeTable("items", 5);
  auto pgm = NewPGIndexManager(logged(), Quiet());
  pgm->CreateDiskANNIndex("items", "items_diskann", DefaultDiskannParams);
  pgm->WaitForBackgroundTasks();
  EXPECT_EQ(Count("SELECT count(*) FROM pg_indexes WHERE schemaname = 'public' AND indexname = "
                  "'items_diskann'"),
            1);
}

// `plain` has no embedding column, so its build fails on the server. The quoted name is rejected
// before any SQL is sent. Both failures log the same message.
TEST_F(PgIndexManagerTest, FailedBuildIsLoggedAndStaysListed) {
  ASSERT_TRUE(db().Exec("CREATE TABLE plain (id bigserial, body text)").ok());
  logging::Capture capture;
  auto pgm = NewPGIndexManager(logged(), Quiet());
  pgm->CreateDiskANNIndex("plain", "plain_diskann", DefaultDiskannParams);
  pgm->CreateDiskANNIndex("plain", "Bad\"Name", DefaultDiskannParams);
  pgm->WaitForBackgroundTasks();
  EXPECT_EQ(capture.Count("create diskann index error"), 2) << capture.Text();
  EXPECT_EQ(capture.Count("name=plain_diskann"), 1);
  // A failed build leaves its cache entry in place.
  EXPECT_EQ(pgm->Cache().count("plain_diskann"), 1u);
  EXPECT_EQ(statements().Count("Bad\"Name"), 0) << "an invalid name reached the server";
}

TEST_F(PgIndexManagerTest, DeleteIndexDropsAndForgets) {
  MakeTable("items", 5, "items_diskann");
  auto pgm = NewPGIndexManager(logged(), Quiet());
  pgm->CreateDiskANNIndex("items", "items_diskann", DefaultDiskannParams);
  pgm->WaitForBackgroundTasks();
  statements().Clear();
  // Deletion issues a plain, quoted DROP INDEX and removes the cache entry, leaving only the
  // primary key.
  pgm->DeleteIndex("items", "items_diskann");
  EXPECT_EQ(IndexNames("items"), std::vector<std::string>{"items_pkey"});
  EXPECT_EQ(statements().Count("DROP INDEX \"items_diskann\""), 1) << statements().Text();
  EXPECT_TRUE(pgm->Cache().empty());
}

TEST_F(PgIndexManagerTest, DeleteOfAMissingIndexIssuesNoDropAndStillForgets) {
  MakeTable("items", 5, "items_diskann");
  auto pgm = NewPGIndexManager(logged(), Quiet());
  pgm->CreateDiskANNIndex("items", "items_diskann", DefaultDiskannParams);
  pgm->WaitForBackgroundTasks();
  ASSERT_TRUE(db().Exec("DROP INDEX items_diskann").ok());
  statements().Clear();
  // The index was dropped behind the manager's back, so it finds nothing and sends no DROP; the
  // entry still leaves the cache, and a name it never knew is a silent no-op.
  pgm->DeleteIndex("items", "items_diskann");
  pgm->DeleteIndex("items", "never_there");
  EXPECT_EQ(statements().Count("DROP"), 0) << statements().Text();
  EXPECT_TRUE(pgm->Cache().empty());
}

TEST_F(PgIndexManagerTest, RebuildReindexesInTheBackgroundAndKeepsTheCache) {
  MakeTable("items", 30, "items_diskann");
  auto pgm = NewPGIndexManager(logged(), Quiet());
  pgm->CreateDiskANNIndex("items", "items_diskann", DefaultDiskannParams);
  pgm->WaitForBackgroundTasks();
  int64_t before = Filenode("items_diskann");
  logging::Capture capture;
  // Rebuilds run REINDEX CONCURRENTLY in the background and keep the cache entry. The missing
  // index and the invalid name each log a rebuild error, two in all.
  pgm->RebuildIndex("items_diskann");
  pgm->RebuildIndex("missing_diskann");
  pgm->RebuildIndex("bad name");
  pgm->WaitForBackgroundTasks();
  EXPECT_NE(Filenode("items_diskann"), before);
  EXPECT_EQ(statements().Count("REINDEX INDEX CONCURRENTLY \"items_diskann\";"), 1);
  EXPECT_EQ(capture.Count("rebuild index error"), 2) << capture.Text();
  EXPECT_EQ(capture.Count("name=missing_diskann"), 1);
  EXPECT_EQ(pgm->Cache().count("items_diskann"), 1u);
}

// RebuildIndex returns whether it started a rebuild. While one is queued or running for the same
// name, further requests return false. Rebuilds run one at a time, so `more` queues behind
// `items`.
TEST_F(PgIndexManagerTest, RebuildRequestsWhileOneWaitsOrRunsStartNothing) {
  MakeTable("items", 30, "items_diskann");
  MakeTable("more", 30, "more_diskann");
  auto pgm = NewPGIndexManager(logged(), Quiet());
  // A writer on items holds its rebuild in the waiting phase; the rebuild of more waits behind it.
  auto writer = db().Begin();
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->Exec("INSERT INTO items (embedding) VALUES ('[1,2,3,4,5,6,7,8]')").ok());
  EXPECT_TRUE(pgm->RebuildIndex("items_diskann"));
  EXPECT_TRUE(pgm->RebuildIndex("more_diskann"));
  std::atomic<int> started{0};
  std::vector<std::thread> callers;
  // Forty concurrent requests, two from each of twenty threads, must all be refused while both
  // rebuilds are pending.
  for (int i = 0; i < 20; ++i) {
    callers.emplace_back([&] {
      started += pgm->RebuildIndex("items_diskann") ? 1 : 0;
      started += pgm->RebuildIndex("more_diskann") ? 1 : 0;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(started.load(), 0);
  ASSERT_TRUE(writer->Commit().ok());
  pgm->WaitForBackgroundTasks();
  EXPECT_EQ(statements().Count("REINDEX INDEX CONCURRENTLY \"items_diskann\""), 1) << statements().Text();
  EXPECT_EQ(statements().Count("REINDEX INDEX CONCURRENTLY \"more_diskann\""), 1);
  // Once done, the next request rebuilds again.
  EXPECT_TRUE(pgm->RebuildIndex("items_diskann"));
  pgm->WaitForBackgroundTasks();
  EXPECT_EQ(statements().Count("REINDEX INDEX CONCURRENTLY \"items_diskann\""), 2);
}

// Marks an index invalid, as a CREATE INDEX CONCURRENTLY that was killed leaves it.
class InvalidIndexTest : public PgIndexManagerTest {
 protected:
  void MarkInvalid(const std::string& index) {
    auto r = db().Exec("UPDATE pg_index SET indisvalid = false WHERE indexrelid = ?::regclass", index);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_FALSE(IsValid(index));
  }
  bool IsValid(const std::string& index) {
    // The name is spliced into a regclass literal, so it must be a plain identifier.
    return Count("SELECT count(*) FROM pg_index WHERE indisvalid AND indexrelid = '" + index +
                 "'::regclass") == 1;
  }
};

// At creation, an index found invalid is reindexed rather than built or warmed. The invalid ones
// are rebuilt strictly one after another, and only the valid fine_diskann is prewarmed.
TEST_F(InvalidIndexTest, InvalidIndexIsRebuiltAtStartOneAtATime) {
  MakeTable("items", 30, "items_diskann");
  MakeTable("more", 30, "more_diskann");
  MakeTable("fine", 30, "fine_diskann");
  MarkInvalid("items_diskann");
  MarkInvalid("more_diskann");
  statements().Clear();
  logging::Capture capture;
  auto pgm = NewPGIndexManager(logged(), Quiet());
  // A writer on items holds the first rebuild in its waiting phase.
  auto writer = db().Begin();
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->Exec("INSERT INTO items (embedding) VALUES ('[1,2,3,4,5,6,7,8]')").ok());
  pgm->CreateDiskANNIndex("items", "items_diskann", DefaultDiskannParams);
  pgm->CreateDiskANNIndex("more", "more_diskann", DefaultDiskannParams);
  pgm->CreateDiskANNIndex("fine", "fine_diskann", DefaultDiskannParams);
  // Counts index builds in progress in this test's database only, because other databases share
  // the cluster.
  const std::string builds =
      "SELECT count(*) FROM pg_stat_progress_create_index WHERE datid = "
      "(SELECT oid FROM pg_database WHERE datname = current_database())";
  ASSERT_TRUE(Eventually([&] { return Count(builds) == 1; }, 120s));
  // While it waits, the second stays queued behind it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count(builds), 1);
  EXPECT_EQ(capture.Count("rebuilding index index=more_diskann"), 0) << capture.Text();
  ASSERT_TRUE(writer->Commit().ok());
  pgm->WaitForBackgroundTasks();
  EXPECT_TRUE(IsValid("items_diskann"));
  EXPECT_TRUE(IsValid("more_diskann"));
  EXPECT_EQ(statements().Count("REINDEX INDEX CONCURRENTLY \"items_diskann\""), 1) << statements().Text();
  EXPECT_EQ(statements().Count("REINDEX INDEX CONCURRENTLY \"more_diskann\""), 1);
  EXPECT_EQ(statements().Count("REINDEX"), 2);
  EXPECT_EQ(statements().Count("CREATE INDEX"), 0);
  // Only the valid index is warmed.
  EXPECT_EQ(statements().Count("pg_prewarm"), 1) << statements().Text();
  EXPECT_EQ(capture.Count("index is invalid, triggering rebuild"), 2) << capture.Text();
  EXPECT_EQ(capture.Count("rebuild index error"), 0) << capture.Text();
  // One "rebuilding index" line for each invalid index, both logged only when their rebuild
  // begins.
  EXPECT_EQ(capture.Count("rebuilding index"), 2);
  EXPECT_EQ(pgm->Cache().size(), 3u);
}

TEST_F(InvalidIndexTest, HourlyPassRebuildsAnIndexThatTurnedInvalid) {
  MakeTable("items", 30, "items_diskann");
  logging::Capture capture;
  // Answers that match the exact search: only validity can trigger a rebuild here.
  PgIndexManagerOptions o = WithMisses(Quiet(), 0);
  // A short interval makes the periodic pass run repeatedly during the test. Zero misses gives a
  // recall of 1, so only the invalid flag can cause the rebuild.
  o.check_interval = 300ms;
  auto pgm = NewPGIndexManager(logged(), o);
  pgm->CreateDiskANNIndex("items", "items_diskann", DefaultDiskannParams);
  pgm->WaitForBackgroundTasks();
  MarkInvalid("items_diskann");
  EXPECT_TRUE(Eventually([&] { return IsValid("items_diskann"); }, 120s)) << capture.Text();
  // Stop ends the checker, and the wait then drains any rebuild it started before the counts are
  // read.
  pgm->Stop();
  pgm->WaitForBackgroundTasks();
  EXPECT_GE(capture.Count("index is invalid, triggering rebuild index_name=items_diskann"), 1)
      << capture.Text();
  EXPECT_GE(statements().Count("REINDEX INDEX CONCURRENTLY \"items_diskann\""), 1);
}

TEST_F(PgIndexManagerTest, RandomEmbeddingDrawsEveryRow) {
  MakeTable("items", 3);
  auto pgm = NewPGIndexManager(db(), Quiet());
  auto all = db().Query("SELECT embedding::text FROM items");
  ASSERT_TRUE(all.ok());
  std::set<std::string> rows;
  for (int i = 0; i < all->size(); ++i) rows.emplace(all->Text(i, 0));
  std::set<std::string> seen;
  // Sixty draws over three rows miss a given row with probability (2/3)^60, about 3e-11, so every
  // row should be seen.
  for (int i = 0; i < 60; ++i) {
    auto v = pgm->GetRandomEmbedding("items");
    ASSERT_TRUE(v.ok()) << v.error().message();
    ASSERT_EQ(v->size(), 8u);
    seen.insert(store::FormatVector(*v));
  }
  // Compare through the server's text form of the drawn vectors.
  std::set<std::string> drawn;
  // Each drawn vector goes through the server's vector text form so that float formatting
  // differences do not count as mismatches.
  for (const auto& text : seen) {
    auto r = db().Query("SELECT ?::vector::text", text);
    ASSERT_TRUE(r.ok());
    drawn.emplace(r->Text(0, 0));
  }
  EXPECT_EQ(drawn, rows);
}

TEST_F(PgIndexManagerTest, RandomEmbeddingErrors) {
  MakeTable("empty_items", 0);
  auto pgm = NewPGIndexManager(db(), Quiet());
  auto empty = pgm->GetRandomEmbedding("empty_items");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "no rows in table empty_items");
  auto missing = pgm->GetRandomEmbedding("no_such_table");
  ASSERT_FALSE(missing.ok());
  // rfind at position 0 tests that the message starts with this prefix; the server's error text
  // follows it.
  EXPECT_EQ(missing.error().message().rfind("failed to count rows in table no_such_table: ", 0), 0u)
      << missing.error().message();
}

// One parameterised recall scenario: the table size, the misses per answer, the expected verdict
// at threshold 0.95, and the recall as it appears in the log.
struct RecallCase {
  const char* name;
  int rows;
  int wrong;  // true neighbours the approximate search misses
  bool healthy;
  const char* recall;  // as logged
};

class RecallTest : public PgIndexManagerTest,
                   public ::testing::WithParamInterface<RecallCase> {};

TEST_P(RecallTest, ComparesWithTheExactSearch) {
  const auto& c = GetParam();
  MakeTable("items", c.rows, "items_diskann");
  logging::Capture capture;
  auto pgm = NewPGIndexManager(db(), WithMisses(Quiet(), c.wrong));
  // The expected values imply answers of 20 ids. One miss gives 19/20 = 0.95, which still passes
  // the 0.95 threshold, so the comparison includes equality. Two misses give 0.9 and fail.
  auto healthy = pgm->CheckIndexRecall("items_diskann", "items", 0.95, 20);
  ASSERT_TRUE(healthy.ok()) << healthy.error().message();
  EXPECT_EQ(*healthy, c.healthy);
  EXPECT_EQ(capture.Count(std::string("Index recall check completed index_name=items_diskann "
                                      "recall=") + c.recall + " threshold=0.95"),
            1)
      << capture.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecallTest,
    ::testing::Values(RecallCase{"all_found", 100, 0, true, "1"},
                      RecallCase{"nineteen_of_twenty", 100, 1, true, "0.95"},
                      RecallCase{"eighteen_of_twenty", 100, 2, false, "0.9"},
                      // A small table is measured against the rows it has.
                      RecallCase{"five_rows_all", 5, 0, true, "1"},
                      RecallCase{"four_of_five", 5, 1, false, "0.8"}),
    [](const auto& info) { return std::string(info.param.name); });

// The real diskann index on 200 random rows must reach 0.95 recall at 20 neighbours.
TEST_F(PgIndexManagerTest, RecallWithTheRealIndexIsHealthy) {
  MakeTable("items", 200, "items_diskann");
  auto pgm = NewPGIndexManager(db(), Quiet());
  auto healthy = pgm->CheckIndexRecall("items_diskann", "items", 0.95, 20);
  ASSERT_TRUE(healthy.ok()) << healthy.error().message();
  EXPECT_TRUE(*healthy);
}

// Both planner settings must read "on" afterwards. With a pool of one, any change the recall check
// left on its session would carry over to every later query.
TEST_F(PgIndexManagerTest, RecallCheckSessionSettingsStayOnTheirConnection) {
  MakeTable("items", 40, "items_diskann");
  // A pool of one connection: the recall check's connection is the one every later statement gets.
  store::DbOptions one;
  one.max_open = 1;
  one.logger.level = store::LogLevel::kSilent;
  auto small = store::Db::Open(database().conninfo(), one);
  ASSERT_TRUE(small.ok());
  auto pgm = NewPGIndexManager(*small, Quiet());
  auto healthy = pgm->CheckIndexRecall("items_diskann", "items", 0.95, 20);
  ASSERT_TRUE(healthy.ok()) << healthy.error().message();
  auto r = small->Query("SELECT current_setting('enable_indexscan') AS i, "
                        "current_setting('enable_seqscan') AS s");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Text(0, "i"), "on");
  EXPECT_EQ(r->Text(0, "s"), "on");
}

TEST_F(PgIndexManagerTest, RecallErrors) {
  MakeTable("empty_items", 0, "empty_diskann");
  MakeTable("items", 10, "items_diskann");
  auto pgm = NewPGIndexManager(db(), Quiet());
  // An empty table fails the check while drawing the query vector, and the random-embedding error
  // is wrapped with the check's own prefix.
  auto empty = pgm->CheckIndexRecall("empty_diskann", "empty_items", 0.95, 20);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(),
            "could not get random embedding for recall check: no rows in table empty_items");

  PgIndexManagerOptions failing = Quiet();
  // A failing approximate search is returned wrapped, not turned into an unhealthy verdict.
  failing.approximate_search = [](const store::Db&, std::string_view, const std::vector<float>&,
                                  int) -> Result<std::vector<std::string>> {
    return Error("boom");
  };
  auto pgm2 = NewPGIndexManager(db(), failing);
  auto approx = pgm2->CheckIndexRecall("items_diskann", "items", 0.95, 20);
  ASSERT_FALSE(approx.ok());
  EXPECT_EQ(approx.error().message(), "approximate search failed: boom");
}

// A periodic pass checks every listed index. Here `bad` loses two of each answer, so its recall is
// 0.9 and it is rebuilt; `good` is left alone; and the empty table's failed check is logged
// without removing its entry.
TEST_F(PgIndexManagerTest, HourlyPassChecksEveryIndexAndRebuildsTheLowOnes) {
  MakeTable("good", 60, "good_diskann");
  MakeTable("bad", 60, "bad_diskann");
  MakeTable("empty_items", 0, "empty_diskann");
  int64_t bad_before = Filenode("bad_diskann");
  int64_t good_before = Filenode("good_diskann");
  logging::Capture capture;
  PgIndexManagerOptions o = WithMisses(Quiet(), 2, {"bad"});
  o.check_interval = 1s;
  const auto started = std::chrono::steady_clock::now();
  auto pgm = NewPGIndexManager(db(), o);
  // No pass at start: nothing is checked before the first interval has passed. The look is taken
  // before the index builds, which may take longer than an interval on a busy machine.
  std::this_thread::sleep_for(150ms);
  const int early_checks = capture.Count("Checking index health...");
  // Asserted only when the look really happened within the first interval, because a slow machine
  // can pass that point before the sleep ends.
  if (std::chrono::steady_clock::now() - started < o.check_interval) EXPECT_EQ(early_checks, 0);
  pgm->CreateDiskANNIndex("good", "good_diskann", DefaultDiskannParams);
  pgm->CreateDiskANNIndex("bad", "bad_diskann", DefaultDiskannParams);
  pgm->CreateDiskANNIndex("empty_items", "empty_diskann", DefaultDiskannParams);
  pgm->WaitForBackgroundTasks();

  // Three passes that all see the three indexes (each pass rebuilds the bad index, which takes
  // a while on a busy machine: the limit only guards against a hang).
  const int checks_before = capture.Count("Checking index health...");
  // Waits for four new pass openings after the indexes were listed, with a long limit because
  // every pass rebuilds `bad`.
  ASSERT_TRUE(Eventually(
      [&] { return capture.Count("Checking index health...") >= checks_before + 4; }, 180s));
  pgm->Stop();
  pgm->WaitForBackgroundTasks();
  EXPECT_GE(capture.Count("Index is healthy. index_name=good_diskann"), 1) << capture.Text();
  EXPECT_GE(capture.Count("Index recall is low, triggering rebuild. index_name=bad_diskann "
                          "table=bad"),
            1)
      << capture.Text();
  EXPECT_GE(capture.Count("Failed to check index recall err=\"could not get random embedding for "
                          "recall check: no rows in table empty_items\" name=empty_diskann"),
            1)
      << capture.Text();
  // The rebuild changed the filenode of `bad`, while `good`, whose recall was 1, kept its own.
  EXPECT_NE(Filenode("bad_diskann"), bad_before);
  EXPECT_EQ(Filenode("good_diskann"), good_before);
  // The rebuild kept the entry; the failed check did not remove its index either.
  EXPECT_EQ(pgm->Cache().size(), 3u);
}

TEST_F(PgIndexManagerTest, StopEndsTheCheckerAtOnce) {
  auto pgm = NewPGIndexManager(db(), Quiet());
  auto start = std::chrono::steady_clock::now();
  // Destroying the manager must stop a checker that is still waiting out its default first
  // interval, well within the bound below.
  pgm.reset();  // stops a checker waiting for its first hour
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace semsearch::vindex
