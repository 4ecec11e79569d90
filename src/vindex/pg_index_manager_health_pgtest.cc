// An index's health: invalid indexes rebuilt, random vectors drawn from a table, recall measured
// against the exact search, and the hourly check that rebuilds the weak ones.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "vindex/pg_index_manager.h"
#include "vindex/pg_index_manager_fixture.h"

namespace semsearch::vindex {
namespace {

using namespace std::chrono_literals;
using testing::WithMisses;
using testing::PgIndexManagerTest;

// Marks an index invalid, as a CREATE INDEX CONCURRENTLY that was killed leaves it.
class InvalidIndexTest : public PgIndexManagerTest {
 protected:
  void MarkInvalid(const std::string& index) {
    auto r = db().Exec("UPDATE pg_index SET indisvalid = false WHERE indexrelid = ?::regclass", index);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_FALSE(IsValid(index));
  }
  bool IsValid(const std::string& index) {
    return Count("SELECT count(*) FROM pg_index WHERE indisvalid AND indexrelid = '" + index +
                 "'::regclass") == 1;
  }
};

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
  EXPECT_EQ(capture.Count("rebuilding index"), 2);
  EXPECT_EQ(pgm->Cache().size(), 3u);
}

TEST_F(InvalidIndexTest, HourlyPassRebuildsAnIndexThatTurnedInvalid) {
  MakeTable("items", 30, "items_diskann");
  logging::Capture capture;
  // Answers that match the exact search: only validity can trigger a rebuild here.
  PgIndexManagerOptions o = WithMisses(Quiet(), 0);
  o.check_interval = 300ms;
  auto pgm = NewPGIndexManager(logged(), o);
  pgm->CreateDiskANNIndex("items", "items_diskann", DefaultDiskannParams);
  pgm->WaitForBackgroundTasks();
  MarkInvalid("items_diskann");
  EXPECT_TRUE(Eventually([&] { return IsValid("items_diskann"); }, 120s)) << capture.Text();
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
  for (int i = 0; i < 60; ++i) {
    auto v = pgm->GetRandomEmbedding("items");
    ASSERT_TRUE(v.ok()) << v.error().message();
    ASSERT_EQ(v->size(), 8u);
    seen.insert(store::FormatVector(*v));
  }
  // Compare through the server's text form of the drawn vectors.
  std::set<std::string> drawn;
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
  EXPECT_EQ(missing.error().message().rfind("failed to count rows in table no_such_table: ", 0), 0u)
      << missing.error().message();
}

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

TEST_F(PgIndexManagerTest, RecallWithTheRealIndexIsHealthy) {
  MakeTable("items", 200, "items_diskann");
  auto pgm = NewPGIndexManager(db(), Quiet());
  auto healthy = pgm->CheckIndexRecall("items_diskann", "items", 0.95, 20);
  ASSERT_TRUE(healthy.ok()) << healthy.error().message();
  EXPECT_TRUE(*healthy);
}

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
  auto empty = pgm->CheckIndexRecall("empty_diskann", "empty_items", 0.95, 20);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(),
            "could not get random embedding for recall check: no rows in table empty_items");

  PgIndexManagerOptions failing = Quiet();
  failing.approximate_search = [](const store::Db&, std::string_view, const std::vector<float>&,
                                  int) -> Result<std::vector<std::string>> {
    return Error("boom");
  };
  auto pgm2 = NewPGIndexManager(db(), failing);
  auto approx = pgm2->CheckIndexRecall("items_diskann", "items", 0.95, 20);
  ASSERT_FALSE(approx.ok());
  EXPECT_EQ(approx.error().message(), "approximate search failed: boom");
}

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
  if (std::chrono::steady_clock::now() - started < o.check_interval) {
    EXPECT_EQ(early_checks, 0);
  }
  pgm->CreateDiskANNIndex("good", "good_diskann", DefaultDiskannParams);
  pgm->CreateDiskANNIndex("bad", "bad_diskann", DefaultDiskannParams);
  pgm->CreateDiskANNIndex("empty_items", "empty_diskann", DefaultDiskannParams);
  pgm->WaitForBackgroundTasks();

  // Three passes that all see the three indexes (each pass rebuilds the bad index, which takes
  // a while on a busy machine: the limit only guards against a hang).
  const int checks_before = capture.Count("Checking index health...");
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
  EXPECT_NE(Filenode("bad_diskann"), bad_before);
  EXPECT_EQ(Filenode("good_diskann"), good_before);
  // The rebuild kept the entry; the failed check did not remove its index either.
  EXPECT_EQ(pgm->Cache().size(), 3u);
}

TEST_F(PgIndexManagerTest, StopEndsTheCheckerAtOnce) {
  auto pgm = NewPGIndexManager(db(), Quiet());
  auto start = std::chrono::steady_clock::now();
  pgm.reset();  // stops a checker waiting for its first hour
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace semsearch::vindex
