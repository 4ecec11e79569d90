// Building, warming, deleting and rebuilding indexes in the background, and what the manager's
// list of indexes holds meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "vindex/pg_index_manager.h"
#include "vindex/pg_index_manager_fixture.h"

namespace semsearch::vindex {
namespace {

using namespace std::chrono_literals;
using testing::PgIndexManagerTest;

// CreateDiskANNIndex must return before its build finishes. The entry appears in Cache at once,
// while the server only completes the index after the blocking writer commits.
TEST_F(PgIndexManagerTest, CreateBuildsInTheBackgroundWithDefaultsAndListsTheIndex) {
  MakeTable("items", 50);
  MakeTable("other", 10);
  auto pgm = NewPGIndexManager(logged(), Quiet());

  // A writer holding the table makes CREATE INDEX CONCURRENTLY wait: the call still returns.
  auto writer = db().Begin();
  ASSERT_TRUE(writer.ok());
  // The open, uncommitted insert is a transaction on items that a concurrent index build has to
  // wait out, so the items build stays in its waiting phase until the commit below.
  ASSERT_TRUE(writer->Exec("INSERT INTO items (embedding) VALUES ('[1,2,3,4,5,6,7,8]')").ok());
  auto start = std::chrono::steady_clock::now();
  pgm->CreateDiskANNIndex("items", "items_diskann", DiskANNParams{});
  // Judging by the reloption check below, the positional fields become num_neighbors 16,
  // search_list_size 32 and storage_layout plain. The empty DiskANNParams{} of the first call
  // yields 50, 100 and memory_optimized.
  pgm->CreateDiskANNIndex("other", "other_diskann", DiskANNParams{16, 32, "plain"});
  // A call that waited for its build would not return before the writer commits, below; the
  // bound only keeps a slow return from passing unnoticed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Cache maps each index name to its kind and table. It is filled when the call is made, before
  // either build has finished on the server.
  EXPECT_EQ(pgm->Cache(), (std::map<std::string, pgIndexInfo>{
                              {"items_diskann", {"diskann", "items"}},
                              {"other_diskann", {"diskann", "other"}}}));

  // The waiting build shows in the server's progress view.
  std::vector<PGIndexProgress> progress;
  // A failed progress read counts as "not yet", so Eventually retries instead of failing. The
  // match needs both the concurrent command and the items_diskann name, which excludes the other
  // table's build.
  EXPECT_TRUE(Eventually([&] {
    auto p = GetIndexBuildProgress(db());
    if (!p.ok()) return false;
    progress = *p;
    return std::any_of(progress.begin(), progress.end(), [](const PGIndexProgress& row) {
      return row.command == "CREATE INDEX CONCURRENTLY" &&
             row.index_def.find("items_diskann") != std::string::npos;
    });
  })) << "no build in progress";
  ASSERT_TRUE(writer->Commit().ok());

  EXPECT_TRUE(Eventually([&] {
    return Count("SELECT count(*) FROM pg_indexes WHERE indexname IN "
                 "('items_diskann', 'other_diskann')") == 2;
  }));
  // A concurrent build puts the index in the catalog before it is valid, so pg_indexes can list
  // both indexes early. Waiting for the manager's tasks is what makes the validity check below
  // meaningful.
  pgm->WaitForBackgroundTasks();
  auto opts = db().Query(
      "SELECT relname, array_to_string(reloptions, ',') AS o FROM pg_class WHERE relname IN "
      "('items_diskann', 'other_diskann') ORDER BY relname");
  ASSERT_TRUE(opts.ok());
  ASSERT_EQ(opts->size(), 2);
  EXPECT_EQ(opts->Text(0, "o"), "num_neighbors=50,search_list_size=100,storage_layout=memory_optimized");
  EXPECT_EQ(opts->Text(1, "o"), "num_neighbors=16,search_list_size=32,storage_layout=plain");
  // The query joins the index to its access method and to the operator class of its first key
  // column, confirming a diskann index over embedding with cosine ops.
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
  EXPECT_EQ(statements().Count("pg_prewarm"), 0);
}

// When the named index already exists, the manager sends no CREATE INDEX and prewarms instead.
// With is_11gen true it also prewarms the table, which gives two pg_prewarm statements instead of
// one.
TEST_F(PgIndexManagerTest, ExistingIndexIsWarmedNotBuilt) {
  struct Case {
    bool gen11;
    int prewarms;
  };
  for (const Case& c : {Case{false, 1}, Case{true, 2}}) {
    SCOPED_TRACE(c.gen11);
    ASSERT_TRUE(db().Exec("DROP TABLE IF EXISTS items").ok());
    MakeTable("items", 20, "items_diskann");
    // Clearing after MakeTable keeps the fixture's own CREATE INDEX out of the zero-count check
    // below.
    statements().Clear();
    logging::Capture capture;
    auto pgm = NewPGIndexManager(logged(), Quiet(c.gen11));
    pgm->CreateDiskANNIndex("items", "items_diskann", DefaultDiskannParams);
    pgm->WaitForBackgroundTasks();
    EXPECT_EQ(statements().Count("CREATE INDEX"), 0);
    EXPECT_EQ(statements().Count("pg_prewarm"), c.prewarms) << statements().Text();
    // pg_prewarm receives the identifier double-quoted inside a string literal, and the count
    // checks that exact form.
    EXPECT_EQ(statements().Count("pg_prewarm('\"items_diskann\"'"), 1) << statements().Text();
    EXPECT_EQ(statements().Count("pg_prewarm('\"items\"'"), c.gen11 ? 1 : 0);
    EXPECT_EQ(capture.Count("prewarm"), 0) << capture.Text();
    EXPECT_EQ(pgm->Cache().count("items_diskann"), 1u);
  }
}

// An index with the same name in another schema must not count as present, so the manager still
// builds one in public and exactly one public items_diskann results.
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

// The plain table has no embedding column, so its build fails on the server. The name containing a
// double quote is refused before any SQL is sent. Both failures are logged, yet plain_diskann
// stays in Cache.
TEST_F(PgIndexManagerTest, FailedBuildIsLoggedAndStaysListed) {
  ASSERT_TRUE(db().Exec("CREATE TABLE plain (id bigserial, body text)").ok());
  logging::Capture capture;
  auto pgm = NewPGIndexManager(logged(), Quiet());
  pgm->CreateDiskANNIndex("plain", "plain_diskann", DefaultDiskannParams);
  pgm->CreateDiskANNIndex("plain", "Bad\"Name", DefaultDiskannParams);
  pgm->WaitForBackgroundTasks();
  EXPECT_EQ(capture.Count("create diskann index error"), 2) << capture.Text();
  EXPECT_EQ(capture.Count("name=plain_diskann"), 1);
  EXPECT_EQ(pgm->Cache().count("plain_diskann"), 1u);
  // statements() records only what reached the server, so zero matches show that the bad name was
  // rejected on the client.
  EXPECT_EQ(statements().Count("Bad\"Name"), 0) << "an invalid name reached the server";
}

// No wait follows DeleteIndex, so the drop is synchronous. Only the primary-key index remains, and
// the Cache entry is removed.
TEST_F(PgIndexManagerTest, DeleteIndexDropsAndForgets) {
  MakeTable("items", 5, "items_diskann");
  auto pgm = NewPGIndexManager(logged(), Quiet());
  pgm->CreateDiskANNIndex("items", "items_diskann", DefaultDiskannParams);
  pgm->WaitForBackgroundTasks();
  statements().Clear();
  pgm->DeleteIndex("items", "items_diskann");
  EXPECT_EQ(IndexNames("items"), std::vector<std::string>{"items_pkey"});
  EXPECT_EQ(statements().Count("DROP INDEX \"items_diskann\""), 1) << statements().Text();
  EXPECT_TRUE(pgm->Cache().empty());
}

// If the index is already gone on the server, or was never known, DeleteIndex sends no DROP at all
// but still leaves Cache empty.
TEST_F(PgIndexManagerTest, DeleteOfAMissingIndexIssuesNoDropAndStillForgets) {
  MakeTable("items", 5, "items_diskann");
  auto pgm = NewPGIndexManager(logged(), Quiet());
  pgm->CreateDiskANNIndex("items", "items_diskann", DefaultDiskannParams);
  pgm->WaitForBackgroundTasks();
  ASSERT_TRUE(db().Exec("DROP INDEX items_diskann").ok());
  statements().Clear();
  pgm->DeleteIndex("items", "items_diskann");
  pgm->DeleteIndex("items", "never_there");
  EXPECT_EQ(statements().Count("DROP"), 0) << statements().Text();
  EXPECT_TRUE(pgm->Cache().empty());
}

// A concurrent reindex writes a new relation file, so a changed filenode proves the rebuild ran.
// The missing index and the spaced name each log one rebuild error, and the rebuilt index keeps
// its Cache entry.
TEST_F(PgIndexManagerTest, RebuildReindexesInTheBackgroundAndKeepsTheCache) {
  MakeTable("items", 30, "items_diskann");
  auto pgm = NewPGIndexManager(logged(), Quiet());
  pgm->CreateDiskANNIndex("items", "items_diskann", DefaultDiskannParams);
  pgm->WaitForBackgroundTasks();
  int64_t before = Filenode("items_diskann");
  logging::Capture capture;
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

// RebuildIndex returns true only when it starts a rebuild. While items_diskann waits on the writer
// and more_diskann is queued behind it, every repeated request must return false.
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
  for (int i = 0; i < 20; ++i) {
    callers.emplace_back([&] {
      // Twenty threads making two calls each give forty chances to start a duplicate rebuild.
      started += pgm->RebuildIndex("items_diskann") ? 1 : 0;
      started += pgm->RebuildIndex("more_diskann") ? 1 : 0;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(started.load(), 0);
  ASSERT_TRUE(writer->Commit().ok());
  pgm->WaitForBackgroundTasks();
  // Exactly one REINDEX per index after the commit shows that the refused requests were not queued
  // to run later.
  EXPECT_EQ(statements().Count("REINDEX INDEX CONCURRENTLY \"items_diskann\""), 1) << statements().Text();
  EXPECT_EQ(statements().Count("REINDEX INDEX CONCURRENTLY \"more_diskann\""), 1);
  // Once done, the next request rebuilds again.
  EXPECT_TRUE(pgm->RebuildIndex("items_diskann"));
  pgm->WaitForBackgroundTasks();
  EXPECT_EQ(statements().Count("REINDEX INDEX CONCURRENTLY \"items_diskann\""), 2);
}

}  // namespace
}  // namespace semsearch::vindex
