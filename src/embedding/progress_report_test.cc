/*
 * Tests the progress module without a database. The cases cover the load state taken from index
 * builds, the JSON key order with error_message left out, cache updates that change the counters
 * but keep the file-name fields, and the AssignCounters template on a record with flat fields. The
 * cache tests call Update twice for one user, the way the per-file processing and a refresh each
 * would.
 */
#include "embedding/progress_report.h"

#include <gtest/gtest.h>

namespace semsearch::embedding {
namespace {

using vindex::PGIndexProgress;

// Each case sets DbLoaded to the opposite of its expected value and the percent to -1, so only
// ApplyIndexProgress can make them match.
TEST(ProgressReportTest, LoadStateFromIndexBuilds) {
  struct Case {
    const char* name;
    std::optional<std::vector<PGIndexProgress>> rows;
    bool loaded;
    int64_t percent;
    bool listed;  // db_index_progress is not null
  };
  const PGIndexProgress create{"building index", 42.7, "CREATE INDEX a ON t", "CREATE INDEX"};
  const PGIndexProgress reindex{"building index", 12.5, "CREATE INDEX b ON t",
                                "REINDEX CONCURRENTLY"};
  const PGIndexProgress create_conc{"waiting", 0, "CREATE INDEX c ON t",
                                    "CREATE INDEX CONCURRENTLY"};
  // In "reindex first" the reindex row is skipped and create_conc decides with 0%, even though a
  // 42.7% build comes later. In "only reindex" the database counts as loaded, yet the list is
  // kept.
  const Case cases[] = {
      {"query failed", std::nullopt, true, 100, false},
      {"no builds", std::vector<PGIndexProgress>{}, true, 100, false},
      {"create index", std::vector<PGIndexProgress>{create}, false, 42, true},
      {"only reindex", std::vector<PGIndexProgress>{reindex}, true, 100, true},
      {"reindex first", std::vector<PGIndexProgress>{reindex, create_conc, create}, false, 0, true},
  };
  for (const auto& tc : cases) {
    ProgressCounters c;
    c.DbLoaded = !tc.loaded;
    c.DbLoadPercent = -1;
    ApplyIndexProgress(tc.rows, &c);
    EXPECT_EQ(c.DbLoaded, tc.loaded) << tc.name;
    EXPECT_EQ(c.DbLoadPercent, tc.percent) << tc.name;
    EXPECT_EQ(c.DbIndexProgress.has_value(), tc.listed) << tc.name;
    if (tc.listed) {
      // The stored list keeps every row, reindex rows included.
      EXPECT_EQ(c.DbIndexProgress->size(), tc.rows->size()) << tc.name;
    }
  }
}

TEST(ProgressReportTest, JsonKeysInOrderAndErrorMessageLeftOut) {
  ProgressRecord p;
  p.Counters.TotalFiles = 3;
  p.Counters.PendingedSize = 7;
  // 1572864 bytes is 1.5 × 1048576, which gives "1.50 MB".
  p.MarkFile = ProgressFileLabel("docs/a.pdf", 1572864);
  auto j = p.ToJson();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // error_message is missing because it is empty.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "total_files", "processed_files", "total_size", "processed_size",
                      "mark_file", "pending_files", "pendinged_size", "failed_files",
                      "failed_size", "current_file", "current_file_begin_at", "db_loaded",
                      "db_load_percent", "db_index_progress", "try_skip_files",
                      "try_skip_sizes"}));
  EXPECT_EQ(j["mark_file"], "docs/a.pdf (1.50 MB)");
  EXPECT_TRUE(j["db_index_progress"].is_null());
  EXPECT_EQ(j["total_files"], 3);
  EXPECT_EQ(j["pendinged_size"], 7);

  // The percent of each build is written as the raw number 42.7, unlike db_load_percent, which is
  // truncated.
  p.Counters.DbIndexProgress = std::vector<PGIndexProgress>{{"scanning", 42.7, "def", "CREATE INDEX"}};
  EXPECT_EQ(p.ToJson()["db_index_progress"].dump(),
            R"([{"phase":"scanning","percent":42.7,"index_def":"def","command":"CREATE INDEX"}])");
}

TEST(ProgressReportTest, CountersLeaveFileNamesAlone) {
  ProgressRecordCache cache;
  // No record exists before the first Update, so GetJson returns nullopt.
  EXPECT_FALSE(cache.GetJson("u").has_value());
  cache.Update("u", [](ProgressRecord& p) {
    p.MarkFile = "a.txt (0.00 MB)";
    p.CurrentFile = "a.txt (0.00 MB)";
    p.CurrentFileBeginAt = "2026-01-02T03:04:05+08:00";
  });
  ProgressCounters c;
  c.TotalFiles = 9;
  c.DbLoaded = false;
  c.DbLoadPercent = 42;
  // For a ProgressRecord, AssignCounters replaces only Counters, so the file fields set by the
  // first Update remain.
  cache.Update("u", [&c](ProgressRecord& p) { AssignCounters(c, p); });
  auto j = cache.GetJson("u");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["total_files"], 9);
  EXPECT_EQ((*j)["db_loaded"], false);
  EXPECT_EQ((*j)["db_load_percent"], 42);
  EXPECT_EQ((*j)["mark_file"], "a.txt (0.00 MB)");
  EXPECT_EQ((*j)["current_file_begin_at"], "2026-01-02T03:04:05+08:00");
  // GetJson does not create a record for an unknown user, unlike Update.
  EXPECT_FALSE(cache.GetJson("other").has_value());
}

// A record laid out like the embedding manager's: flat fields with the counters' names.
struct FlatRecord {
  int64_t TotalFiles = 0, ProcessedFiles = 0, TotalSize = 0, ProcessedSize = 0;
  int64_t PendingFiles = 0, PendingedSize = 0, FailedFiles = 0, FailedSize = 0;
  bool DbLoaded = false;
  int64_t DbLoadPercent = 0;
  std::optional<std::vector<PGIndexProgress>> DbIndexProgress;
  int64_t TrySkipFiles = 0, TrySkipSizes = 0;
  // AssignCounters does not touch MarkFile, so "kept" must survive.
  std::string MarkFile = "kept";
};

TEST(ProgressReportTest, AssignCountersToFlatRecord) {
  // Aggregate order: the first eight numbers fill the eight counters. Then come DbLoaded false,
  // DbLoadPercent 42, a list with one default build, and the skip figures 9 and 10.
  ProgressCounters c{1, 2, 3, 4, 5, 6, 7, 8, false, 42, std::vector<PGIndexProgress>{{}}, 9, 10};
  FlatRecord r;
  AssignCounters(c, r);
  EXPECT_EQ(std::vector<int64_t>({r.TotalFiles, r.ProcessedFiles, r.TotalSize, r.ProcessedSize,
                                  r.PendingFiles, r.PendingedSize, r.FailedFiles, r.FailedSize,
                                  r.DbLoadPercent, r.TrySkipFiles, r.TrySkipSizes}),
            std::vector<int64_t>({1, 2, 3, 4, 5, 6, 7, 8, 42, 9, 10}));
  EXPECT_FALSE(r.DbLoaded);
  ASSERT_TRUE(r.DbIndexProgress.has_value());
  EXPECT_EQ(r.DbIndexProgress->size(), 1u);
  EXPECT_EQ(r.MarkFile, "kept");
}

}  // namespace
}  // namespace semsearch::embedding
