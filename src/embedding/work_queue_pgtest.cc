// The work queue against the statements it replaces: on random catalogues, through many rounds of
// choosing and changing, every ladder step chooses the file that the join over the catalogue
// tables chooses, and the progress figures equal the sums and counts over those tables.
#include "embedding/work_queue.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "embedding/progress_report.h"
#include "catalog/catalogue_store.h"
#include "store/file_work_queue.h"
#include "store/records.h"
#include "store/schema.h"
#include "store/testing/pg_test_db.h"
#include "userconfig/user_config.h"
#include "store/testing/file_tables.h"

namespace semsearch::embedding {
namespace {

// Besides extensions of each kind, the list holds an empty and an upper-case one, so both
// implementations are compared on those values too.
const std::vector<std::string> kExts = {".docx", ".pdf", ".rtf", ".txt", ".md",  ".csv", ".jpg",
                                        ".png",  ".mp4", ".mkv", ".xlsx", ".zip", "",    ".PDF"};
const std::vector<std::string> kUids = {"ann", "bob", "cyd", "dee"};
// The three empty entries make "no status record" 3 of 9 picks, and "failed" 2 of 9; an empty
// status makes SetStatus delete the record.
const std::vector<std::string> kStatuses = {"", "", "", "pending", "processing", "finish",
                                            "failed", "failed", "not_supported"};

// One ladder rung described as the specified join's conditions, so SpecifiedChoice can build the
// reference query for it.
struct StepSpec {
  LadderRung rung;
  bool skip_scan_pdf;
  const char* status;                  // "" = no status record
  const std::vector<std::string>* exts;  // nullptr = any extension
};

// The selection as the scheduler's statement specifies it: one join over the catalogue tables.
std::optional<int64_t> SpecifiedChoice(const store::Db& db, const StepSpec& step, int64_t gap,
                                       const std::vector<int64_t>& excluded = {}) {
  // The LEFT JOIN on user_configs keeps files whose owner has no settings row, since disable_rag
  // is then NULL and passes "IS NOT TRUE".
  std::string sql =
      "SELECT file_metadata.id FROM file_metadata"
      " LEFT JOIN user_configs ON user_configs.uid = file_metadata.uid"
      " LEFT JOIN file_embeddings ON file_metadata.id = file_embeddings.file_id";
  // With a LEFT JOIN, a file without additions rows and a file with one NULL scan_pdf row both
  // pass "scan_pdf IS NULL". A file with rows true and NULL (SetAddition kind 4) passes through
  // its NULL row.
  if (step.skip_scan_pdf) {
    sql += " LEFT JOIN file_additions ON file_metadata.id = file_additions.file_id";
  }
  std::vector<store::Arg> args;
  sql += " WHERE user_configs.disable_rag IS NOT TRUE";
  // An empty status string means the file must have no status record, so IS NULL is used rather
  // than a bound value.
  if (*step.status != '\0') {
    sql += " AND file_embeddings.status = ?";
    args.push_back(store::Arg(std::string(step.status)));
  } else {
    sql += " AND file_embeddings.status IS NULL";
  }
  if (step.skip_scan_pdf) sql += " AND file_additions.scan_pdf IS NULL";
  if (step.exts != nullptr) {
    sql += " AND (file_metadata.ext in (?))";
    args.push_back(store::Arg(*step.exts));
  }
  // An empty list adds no condition, like the ladder's "<> ALL" over an empty array, which holds
  // for every row.
  if (!excluded.empty()) {
    sql += " AND file_metadata.id NOT IN (?)";
    args.push_back(store::Arg(excluded));
  }
  std::string order = "file_metadata.id ASC";
  // Failed files are taken oldest end_time first, and only those with end_time below the cut-off.
  if (step.rung == LadderRung::kFailed) {
    sql += " AND (file_embeddings.end_time < ?)";
    args.push_back(store::Arg(gap));
    order = "file_embeddings.end_time ASC";
  }
  // The id is always the last order key, so ties on end_time are broken as the ladder breaks them;
  // for other steps it repeats harmlessly.
  sql += " ORDER BY " + order + ", file_metadata.id LIMIT 1";
  auto rows = db.QueryArgs(store::Sql(sql), args);
  EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message());
  // A failed query is already recorded by the EXPECT above; returning nullopt then lets the
  // caller's comparison report where it happened.
  if (!rows.ok() || rows->empty()) return std::nullopt;
  return rows->Get<int64_t>(0, 0).value();
}

// The progress figures as the specified queries compute them.
ProgressCounters SpecifiedCounters(const store::Db& db, const std::string& uid) {
  // Returns -1 when the query fails, so any counter built from it cannot match, and 0 for a NULL
  // value. "template" is needed because the type of rows depends on the lambda's parameters.
  auto scalar = [&](const std::string& sql, auto... args) -> int64_t {
    auto rows = db.Query(store::Sql(sql), args...);
    EXPECT_TRUE(rows.ok()) << sql;
    return rows.ok() ? rows->template Get<int64_t>(0, 0).value_or(0) : -1;
  };
  // The union of the four extension lists: a file without a status record whose extension is
  // outside it counts as skipped.
  std::vector<std::string> supported;
  for (const auto* l : {&store::TextExtensions, &store::OfficeExtensions, &store::VideoExtensions,
                        &store::ImageExtensions}) {
    supported.insert(supported.end(), l->begin(), l->end());
  }
  // Statuses that count a file as processed.
  const std::vector<std::string> done = {"failed", "finish", "not_supported"};
  ProgressCounters c;
  c.TotalFiles = scalar("SELECT count(id) FROM file_metadata WHERE uid = ?", uid);
  c.TotalSize = scalar("SELECT COALESCE(SUM(size), 0) FROM file_metadata WHERE uid = ?", uid);
  // Files of the user with no status record and an unsupported extension; the two queries below
  // take their count and total size.
  const std::string skip_from =
      " FROM file_metadata LEFT JOIN file_embeddings ON file_metadata.id = file_embeddings.file_id"
      " WHERE file_metadata.uid = ? AND file_embeddings.id IS NULL AND file_metadata.ext NOT IN (?)";
  c.TrySkipFiles = scalar("SELECT count(file_metadata.id)" + skip_from, uid, supported);
  c.TrySkipSizes = scalar("SELECT COALESCE(SUM(file_metadata.size), 0)" + skip_from, uid, supported);
  // The LEFT JOIN from file_embeddings followed by a condition on file_metadata.uid drops status
  // records whose file is gone.
  const std::string st_from =
      " FROM file_embeddings LEFT JOIN file_metadata ON file_metadata.id = file_embeddings.file_id"
      " WHERE file_metadata.uid = ?";
  // Skipped files count as processed: two unsupported files without a record and three "finish"
  // records give 5.
  c.ProcessedFiles = c.TrySkipFiles +
                     scalar("SELECT count(*)" + st_from + " AND file_embeddings.status IN (?)", uid, done);
  c.ProcessedSize = c.TrySkipSizes + scalar("SELECT COALESCE(SUM(file_metadata.size), 0)" + st_from +
                                                " AND file_embeddings.status IN (?)",
                                            uid, done);
  c.PendingFiles = scalar("SELECT count(*)" + st_from + " AND file_embeddings.status = ?", uid,
                          std::string("pending"));
  c.PendingedSize = scalar("SELECT COALESCE(SUM(file_metadata.size), 0)" + st_from +
                               " AND file_embeddings.status = ?",
                           uid, std::string("pending"));
  c.FailedFiles = scalar("SELECT count(*)" + st_from + " AND file_embeddings.status = ?", uid,
                         std::string("failed"));
  c.FailedSize = scalar("SELECT COALESCE(SUM(file_metadata.size), 0)" + st_from +
                            " AND file_embeddings.status = ?",
                        uid, std::string("failed"));
  return c;
}

// Each test sees the catalogue, user settings, derived tables and the ladder function; the
// function is created last because it reads the work queue and user settings tables.
class WorkQueuePgTest : public store::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // The base fixture may skip the test, in which case no table is created.
    if (IsSkipped()) return;
    ASSERT_TRUE(catalog::InitFileManager(db()).ok());
    ASSERT_TRUE(userconfig::InitUserConfig(db()).ok());
    ASSERT_TRUE(store::testing::CreateFileDerivedTables(db()).ok());
    ASSERT_TRUE(InitLadderPick(db()).ok());
  }

  // The path is made distinct per insert from a fresh sequence value; the other columns are fixed
  // filler.
  int64_t AddFile(const std::string& uid, const std::string& ext, int64_t size) {
    auto rows = db().Query(
        "INSERT INTO file_metadata (created_at, updated_at, deleted_at, uid, path, name, mime, "
        "size, modify_time, sha256, ext) VALUES (1, 1, 0, ?, 'p' || nextval('file_metadata_id_seq'), "
        "'n', '', ?, 1, '', ?) RETURNING id",
        uid, size, ext);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    return rows->Get<int64_t>(0, 0).value();
  }
  // An empty status deletes the record, returning the file to "no status"; otherwise the record is
  // upserted and its end_time is then set to the given value.
  void SetStatus(int64_t id, const std::string& status, int64_t end_time) {
    if (status.empty()) {
      ASSERT_TRUE(db().Exec("DELETE FROM file_embeddings WHERE file_id = ?", id).ok());
      return;
    }
    ASSERT_TRUE(store::UpsertStatusRecord(db(), id, status, 5).ok());
    ASSERT_TRUE(
        db().Exec("UPDATE file_embeddings SET end_time = ? WHERE file_id = ?", end_time, id).ok());
  }
  // kind: 0 none, 1 scan_pdf NULL, 2 true, 3 false, 4 two rows (true and NULL)
  void SetAddition(int64_t id, int kind) {
    // Existing rows are cleared first, so each kind describes the file's whole set of additions
    // rows.
    ASSERT_TRUE(db().Exec("DELETE FROM file_additions WHERE file_id = ?", id).ok());
    // Slots 0 and 4 are never read, because those kinds return before the single-row insert.
    const char* values[] = {nullptr, "NULL", "true", "false", nullptr};
    if (kind == 0) return;
    // The true row is inserted first and so gets the lower id, making it the "first additions row"
    // that SelectLadderPick must return, while the NULL row still satisfies the unscanned-office
    // condition.
    if (kind == 4) {
      ASSERT_TRUE(db().Exec("INSERT INTO file_additions (file_id, scan_pdf) VALUES (?, true), "
                            "(?, NULL)",
                            id, id)
                      .ok());
      return;
    }
    ASSERT_TRUE(db().Exec(store::Sql(std::string("INSERT INTO file_additions (file_id, scan_pdf) "
                                                 "VALUES (?, ") +
                                     values[kind] + ")"),
                          id)
                    .ok());
  }
  // Kinds 0, 1 and 2 all leave the user taking part (no row, or disable_rag NULL or false); only
  // kind 3 opts the user out.
  void SetUser(const std::string& uid, int kind) {  // 0 no row, 1 NULL, 2 false, 3 true
    ASSERT_TRUE(db().Exec("DELETE FROM user_configs WHERE uid = ?", uid).ok());
    if (kind == 0) return;
    const char* v[] = {"", "NULL", "false", "true"};
    ASSERT_TRUE(db().Exec(store::Sql(std::string("INSERT INTO user_configs (uid, disable_rag) "
                                                 "VALUES (?, ") +
                                     v[kind] + ")"),
                          uid)
                    .ok());
  }
};

TEST_F(WorkQueuePgTest, EveryStepChoosesTheFileOfTheSpecifiedStatement) {
  // One spec per rung in the ladder's order; each step's extension list and status match the
  // comment on its rung.
  const StepSpec steps[] = {
      {LadderRung::kProcessing, false, "processing", nullptr},
      {LadderRung::kNewOfficeUnscanned, true, "", &store::OfficeExtensions},
      {LadderRung::kNewOffice, false, "", &store::OfficeExtensions},
      {LadderRung::kNewText, false, "", &store::TextExtensions},
      {LadderRung::kNewImage, false, "", &store::ImageExtensions},
      {LadderRung::kNewVideo, false, "", &store::VideoExtensions},
      {LadderRung::kPending, false, "pending", nullptr},
      {LadderRung::kNew, false, "", nullptr},
      {LadderRung::kFailed, false, "failed", nullptr},
  };
  // Fixed seeds make a failure reproducible; every assertion message names the seed and round.
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // Each seed starts from empty tables, so its catalogue depends on the seed alone.
    ASSERT_TRUE(db().Exec("DELETE FROM file_metadata; DELETE FROM file_embeddings; "
                          "DELETE FROM file_additions; DELETE FROM user_configs")
                    .ok());
    std::vector<int64_t> ids;
    // Each of the four users draws one of the four settings kinds.
    for (const auto& uid : kUids) SetUser(uid, static_cast<int>(pick(4)));
    // 120 files with random owner, extension and size below 5000, a random status with end_time 0
    // to 49, and a random additions kind.
    for (int i = 0; i < 120; ++i) {
      int64_t id = AddFile(kUids[pick(kUids.size())], kExts[pick(kExts.size())],
                           static_cast<int64_t>(pick(5000)));
      ids.push_back(id);
      SetStatus(id, kStatuses[pick(kStatuses.size())], static_cast<int64_t>(pick(50)));
      SetAddition(id, static_cast<int>(pick(5)));
    }
    for (int round = 0; round < 40; ++round) {
      // The cut-off ranges over 0 to 59 while end times range over 0 to 49. A cut-off of 0 leaves
      // no failed file eligible, and one of 50 or more makes every failed file eligible.
      const int64_t gap = static_cast<int64_t>(pick(60));
      for (const StepSpec& step : steps) {
        auto want = SpecifiedChoice(db(), step, gap);
        auto got = SelectLadderFile(db(), step.rung, gap);
        ASSERT_TRUE(got.ok()) << got.error().message();
        std::optional<int64_t> got_id;
        // The record's id is converted so it compares with the reference query's int64 result.
        if (got->has_value()) got_id = static_cast<int64_t>((*got)->ID);
        ASSERT_EQ(got_id, want) << "seed " << seed << " round " << round << " rung "
                                << static_cast<int>(step.rung);
        // With the chosen file and a random other one passed over, the step goes on to the
        // next file in its order.
        if (want) {
          // The random second id may equal the chosen one, belong to a deleted file or not be a
          // candidate at all; the step must ignore such ids.
          const std::vector<int64_t> excluded = {*want, ids[pick(ids.size())]};
          const std::vector<uint64_t> excluded_ids(excluded.begin(), excluded.end());
          auto want_next = SpecifiedChoice(db(), step, gap, excluded);
          auto next = SelectLadderFile(db(), step.rung, gap, excluded_ids);
          ASSERT_TRUE(next.ok()) << next.error().message();
          std::optional<int64_t> next_id;
          if (next->has_value()) next_id = static_cast<int64_t>((*next)->ID);
          ASSERT_EQ(next_id, want_next) << "seed " << seed << " round " << round << " rung "
                                        << static_cast<int>(step.rung) << " without " << *want;
        }
      }
      // The whole ladder in one statement: the first step whose file has an additions row, with
      // that file's first additions row; with that file passed over, the ladder goes on.
      std::vector<int64_t> passed_over;
      // Pass 0 runs with nothing passed over; pass 1 passes over the file chosen in pass 0.
      for (int pass = 0; pass < 2; ++pass) {
        std::optional<LadderRung> want_rung;
        std::optional<int64_t> want_id, want_addition;
        // A step whose file has no additions row is skipped without trying that step's next file,
        // and the next step is tried.
        for (const StepSpec& step : steps) {
          auto id = SpecifiedChoice(db(), step, gap, passed_over);
          if (!id) continue;
          // The file's first additions row is the one with the lowest id.
          auto first = db().Query("SELECT id FROM file_additions WHERE file_id = ? ORDER BY id "
                                  "LIMIT 1",
                                  *id);
          ASSERT_TRUE(first.ok());
          if (first->empty()) continue;
          want_rung = step.rung;
          want_id = *id;
          want_addition = first->Get<int64_t>(0, 0).value();
          break;
        }
        const std::vector<uint64_t> excluded(passed_over.begin(), passed_over.end());
        auto pick = SelectLadderPick(db(), gap, excluded);
        ASSERT_TRUE(pick.ok()) << pick.error().message();
        // Presence is compared first so that the dereferences below are only reached when both
        // sides found a file.
        ASSERT_EQ(pick->has_value(), want_id.has_value()) << "seed " << seed << " round " << round;
        if (!want_id) break;
        EXPECT_EQ((*pick)->rung, *want_rung) << "seed " << seed << " round " << round;
        ASSERT_EQ(static_cast<int64_t>((*pick)->info.ID), *want_id) << "seed " << seed << " round "
                                                                    << round;
        EXPECT_EQ(static_cast<int64_t>((*pick)->addition.ID), *want_addition);
        EXPECT_EQ((*pick)->addition.FileID, *want_id);
        // Passed-over ids accumulate, so pass 1 excludes the file pass 0 chose.
        passed_over.push_back(*want_id);
      }
      // The counters of every user are checked after each round's choices, before the catalogue
      // changes.
      for (const auto& uid : kUids) {
        ProgressCounters want = SpecifiedCounters(db(), uid);
        ProgressCounters got = QueryProgressCounters(db(), uid);
        ASSERT_EQ(got.TotalFiles, want.TotalFiles) << uid << " round " << round;
        ASSERT_EQ(got.TotalSize, want.TotalSize) << uid;
        ASSERT_EQ(got.TrySkipFiles, want.TrySkipFiles) << uid << " round " << round;
        ASSERT_EQ(got.TrySkipSizes, want.TrySkipSizes) << uid;
        ASSERT_EQ(got.ProcessedFiles, want.ProcessedFiles) << uid << " round " << round;
        ASSERT_EQ(got.ProcessedSize, want.ProcessedSize) << uid;
        ASSERT_EQ(got.PendingFiles, want.PendingFiles) << uid;
        ASSERT_EQ(got.PendingedSize, want.PendingedSize) << uid;
        ASSERT_EQ(got.FailedFiles, want.FailedFiles) << uid;
        ASSERT_EQ(got.FailedSize, want.FailedSize) << uid;
      }
      // Change the catalogue: what the scheduler, the routes, the scanner and deletions do.
      for (int k = 0; k < 8; ++k) {
        const int64_t id = ids[pick(ids.size())];
        switch (pick(12)) {
          case 0:
          case 1:
          case 2:
            SetStatus(id, kStatuses[pick(kStatuses.size())], static_cast<int64_t>(pick(50)));
            break;
          case 3:
            SetAddition(id, static_cast<int>(pick(5)));
            break;
          case 4:
            // The id stays in ids, so later changes and exclusions may name a file that no longer
            // exists.
            ASSERT_TRUE(
                catalog::DeleteFilesWithDerivedRows(db(), {static_cast<uint64_t>(id)}).ok());
            break;
          case 5:
            SetUser(kUids[pick(kUids.size())], static_cast<int>(pick(4)));
            break;
          case 6: {
            int64_t added = AddFile(kUids[pick(kUids.size())], kExts[pick(kExts.size())],
                                    static_cast<int64_t>(pick(5000)));
            ids.push_back(added);
            // Half of the new files get an additions row with scan_pdf NULL.
            if (pick(2) == 0) SetAddition(added, 1);
            break;
          }
          case 7:
            // A new size and extension can move the file between the extension steps and change
            // the size counters.
            ASSERT_TRUE(db().Exec("UPDATE file_metadata SET size = ?, ext = ? WHERE id = ?",
                                  static_cast<int64_t>(pick(5000)), kExts[pick(kExts.size())], id)
                            .ok());
            break;
          case 8:
            // Turns every failed record of one user back to pending in one statement.
            ASSERT_TRUE(db().Exec("UPDATE file_embeddings SET status = 'pending' "
                                  "WHERE status = 'failed' AND file_id IN "
                                  "(SELECT id FROM file_metadata WHERE uid = ?)",
                                  kUids[pick(kUids.size())])
                            .ok());
            break;
          case 9:  // many status records at once, as a re-queue of a whole home
            ASSERT_TRUE(db().Exec("INSERT INTO file_embeddings (created_at, updated_at, "
                                  "deleted_at, file_id, status, begin_time, end_time) "
                                  "SELECT 1, 1, 0, m.id, 'pending', 0, 0 FROM file_metadata m "
                                  "WHERE m.uid = ? AND NOT EXISTS (SELECT 1 FROM file_embeddings "
                                  "e WHERE e.file_id = m.id)",
                                  kUids[pick(kUids.size())])
                            .ok());
            break;
          case 10:
            // The index 3 + pick(6) ranges over 3 to 8, so the status is never the empty "no
            // record" entry.
            ASSERT_TRUE(db().Exec("DELETE FROM file_embeddings WHERE status = ? AND file_id IN "
                                  "(SELECT id FROM file_metadata WHERE uid = ?)",
                                  kStatuses[3 + pick(kStatuses.size() - 3)],
                                  kUids[pick(kUids.size())])
                            .ok());
            break;
          // Moves the file's record to the lowest-id file without one. The EXISTS guard skips the
          // update when every file has a record, since the subquery would then give NULL.
          case 11:  // a record moved to a file without one
            ASSERT_TRUE(db().Exec("UPDATE file_embeddings SET file_id = (SELECT m.id FROM "
                                  "file_metadata m WHERE NOT EXISTS (SELECT 1 FROM file_embeddings "
                                  "e WHERE e.file_id = m.id) ORDER BY m.id LIMIT 1) "
                                  "WHERE file_id = ? AND EXISTS (SELECT 1 FROM file_metadata m "
                                  "WHERE NOT EXISTS (SELECT 1 FROM file_embeddings e "
                                  "WHERE e.file_id = m.id))",
                                  id)
                            .ok());
            break;
        }
      }
    }
  }
}

// A catalogue that existed before the queue: the first start fills the queue and the counters,
// and merges duplicate status records into the most advanced one.
TEST_F(WorkQueuePgTest, FirstStartMigratesAnExistingCatalogue) {
  // Recreating the tables from their record types alone gives a catalogue as it was before the
  // queue, in which a file may hold several status records.
  ASSERT_TRUE(db().Exec("DROP TABLE file_work_queue, file_progress_counts, file_metadata, "
                        "file_embeddings, file_additions CASCADE")
                  .ok());
  ASSERT_TRUE(store::AutoMigrate<store::FileMetadata>(db()).ok());
  ASSERT_TRUE(store::AutoMigrate<store::FileEmbedding>(db()).ok());
  ASSERT_TRUE(store::AutoMigrate<store::FileAddition>(db()).ok());
  std::vector<int64_t> ids;
  // Six files of one user: odd indices get ".txt", even ones ".zip", sizes 10 to 15; ids[4] and
  // ids[5] get no status record.
  for (int i = 0; i < 6; ++i) ids.push_back(AddFile("ann", i % 2 ? ".txt" : ".zip", 10 + i));
  struct Dup {
    int64_t file;
    std::vector<std::string> statuses;
    std::string kept;
  };
  // The record each set must collapse to. In these cases "finish" and "failed" win over
  // "processing", which wins over "pending".
  const Dup dups[] = {
      {ids[0], {"pending", "finish", "processing"}, "finish"},
      {ids[1], {"pending", "processing"}, "processing"},
      {ids[2], {"failed", "pending", "processing"}, "failed"},
      {ids[3], {"pending"}, "pending"},
  };
  for (const Dup& d : dups) {
    for (const auto& st : d.statuses) {
      ASSERT_TRUE(db().Exec("INSERT INTO file_embeddings (file_id, status) VALUES (?, ?)", d.file,
                            st)
                      .ok());
    }
  }
  // This is the first start on the existing catalogue, which merges the duplicate records and
  // fills the queue.
  ASSERT_TRUE(catalog::InitFileManager(db()).ok());
  for (const Dup& d : dups) {
    auto rows = db().Query("SELECT status FROM file_embeddings WHERE file_id = ?", d.file);
    ASSERT_TRUE(rows.ok());
    // Each file is left with exactly one status record, holding the expected status.
    ASSERT_EQ(rows->size(), 1) << d.file;
    EXPECT_EQ(rows->Text(0, 0), d.kept);
  }
  // The index is unique now: a second record of a file is refused.
  EXPECT_FALSE(
      db().Exec("INSERT INTO file_embeddings (file_id, status) VALUES (?, 'pending')", ids[0]).ok());
  // The queue and the counters describe the catalogue.
  ProgressCounters want = SpecifiedCounters(db(), "ann");
  ProgressCounters got = QueryProgressCounters(db(), "ann");
  EXPECT_EQ(got.TotalFiles, 6);
  EXPECT_EQ(got.TotalFiles, want.TotalFiles);
  EXPECT_EQ(got.TrySkipFiles, want.TrySkipFiles);
  EXPECT_EQ(got.ProcessedFiles, want.ProcessedFiles);
  EXPECT_EQ(got.PendingFiles, want.PendingFiles);
  // Only ids[1] is still "processing" after the merge, so the processing step must choose it.
  auto next = SelectLadderFile(db(), LadderRung::kProcessing);
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ(static_cast<int64_t>((*next)->ID), ids[1]);
  // A second start changes nothing.
  ASSERT_TRUE(catalog::InitFileManager(db()).ok());
  EXPECT_EQ(QueryProgressCounters(db(), "ann").TotalFiles, 6);
}

// Sixteen concurrent claims of a new file leave one status record.
TEST_F(WorkQueuePgTest, ConcurrentUpsertsLeaveOneStatusRecord) {
  // Sixteen threads upsert a status record for the same file. Each upsert must succeed, and
  // exactly one row may remain.
  const int64_t id = AddFile("ann", ".txt", 1);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      if (!store::UpsertStatusRecord(db(), id, "processing", std::nullopt).ok()) failures++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto rows = db().Query("SELECT count(*) FROM file_embeddings WHERE file_id = ?", id);
  ASSERT_TRUE(rows.ok());
  // The count is compared as text, read from the first cell.
  EXPECT_EQ(rows->Text(0, 0), "1");
}


// Pages the statement of `rung` reads (the plan's shared buffers), from EXPLAIN ANALYZE.
int64_t PagesRead(const store::Db& db, LadderRung rung, int64_t gap) {
  // EXPLAIN ANALYZE runs the step's statement with the same bound arguments SelectLadderFile uses.
  const std::string sql = "EXPLAIN (ANALYZE, BUFFERS, FORMAT JSON) " + LadderStatement(rung);
  auto rows = db.QueryArgs(store::Sql(sql), LadderArguments(rung, gap));
  EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message());
  if (!rows.ok() || rows->empty()) return -1;
  // The JSON plan is an array whose first element holds the top plan node. Its buffer counts
  // include those of the nodes below it, so hits plus reads give the pages the whole statement
  // touched.
  auto plan = nlohmann::json::parse(std::string(rows->Text(0, 0)), nullptr, false);
  // Any parse or shape failure gives -1, which fails the caller's EXPECT_GE.
  if (plan.is_discarded() || !plan.is_array() || plan.empty()) return -1;
  const auto& top = plan[0]["Plan"];
  return top.value("Shared Hit Blocks", int64_t{0}) + top.value("Shared Read Blocks", int64_t{0});
}

// A step reads a handful of index pages whatever the catalogue's size: with nothing to choose,
// and when its one candidate is the newest file, it must not walk the catalogue in id order.
TEST_F(WorkQueuePgTest, StepsProbeAFewPagesOfALargeCatalogue) {
  // 20000 files spread over three owners and six extensions.
  ASSERT_TRUE(db().Exec("INSERT INTO file_metadata (created_at, updated_at, deleted_at, uid, path, "
                        "name, mime, size, modify_time, sha256, ext) SELECT 1, 1, 0, 'u' || (g % 3), "
                        "'d/f' || g, 'f' || g, '', 10, 1, '', (ARRAY['.docx','.pdf','.txt','.jpg',"
                        "'.mp4','.zip'])[1 + g % 6] FROM generate_series(1, 20000) g")
                  .ok());
  // Every file gets an additions row and a "finish" record, so no step has anything to choose.
  ASSERT_TRUE(db().Exec("INSERT INTO file_additions (file_id) SELECT id FROM file_metadata").ok());
  ASSERT_TRUE(db().Exec("INSERT INTO file_embeddings (created_at, updated_at, deleted_at, file_id, "
                        "status, begin_time, end_time) SELECT 1, 1, 0, id, 'finish', 1, 1 "
                        "FROM file_metadata")
                  .ok());
  // VACUUM ANALYZE brings the planner's statistics and the visibility map up to date before pages
  // are counted.
  ASSERT_TRUE(db().Exec("VACUUM ANALYZE").ok());
  const int64_t gap = 1000;
  const LadderRung all[] = {LadderRung::kProcessing, LadderRung::kNewOfficeUnscanned,
                            LadderRung::kNewOffice,  LadderRung::kNewText,
                            LadderRung::kNewImage,   LadderRung::kNewVideo,
                            LadderRung::kPending,    LadderRung::kNew,
                            LadderRung::kFailed};
  for (LadderRung rung : all) {
    SCOPED_TRACE(LadderStatement(rung));
    auto chosen = SelectLadderFile(db(), rung, gap);
    ASSERT_TRUE(chosen.ok());
    EXPECT_FALSE(chosen->has_value());
    const int64_t pages = PagesRead(db(), rung, gap);
    EXPECT_GE(pages, 0);
    // With nothing to choose, a step reads at most 10 pages out of a 20000-file catalogue.
    EXPECT_LE(pages, 10);
  }

  // One new text file, the newest of all: steps 4 and 8 choose it.
  const int64_t newest = AddFile("u1", ".txt", 10);
  SetAddition(newest, 1);
  ASSERT_TRUE(db().Exec("VACUUM ANALYZE").ok());
  for (LadderRung rung : {LadderRung::kNewText, LadderRung::kNew}) {
    SCOPED_TRACE(LadderStatement(rung));
    auto chosen = SelectLadderFile(db(), rung, gap);
    ASSERT_TRUE(chosen.ok());
    ASSERT_TRUE(chosen->has_value());
    EXPECT_EQ(static_cast<int64_t>((*chosen)->ID), newest);
    const int64_t pages = PagesRead(db(), rung, gap);
    EXPECT_GE(pages, 0);
    EXPECT_LE(pages, 40);
  }
}

// A status write touching thousands of files (a re-queue of every failed file, a migration) keeps
// the queue and the counters exact and runs the queue's status trigger once per statement, never
// once per row and never the recomputation from the catalogue tables.
TEST_F(WorkQueuePgTest, BulkStatusWritesUpdateTheQueueOncePerStatement) {
  // 10000 ".txt" files, alternating between owners u0 and u1, each with size equal to its series
  // number.
  ASSERT_TRUE(db().Exec("INSERT INTO file_metadata (created_at, updated_at, deleted_at, uid, path, "
                        "name, mime, size, modify_time, sha256, ext) SELECT 1, 1, 0, 'u' || (g % 2), "
                        "'d/f' || g, 'f' || g, '', g, 1, '', '.txt' "
                        "FROM generate_series(1, 10000) g")
                  .ok());
  // Each statement touches thousands of records: it inserts 10000 failed ones (end_time = id),
  // re-queues them all, finishes every third and deletes every second.
  const char* statements[] = {
      "INSERT INTO file_embeddings (created_at, updated_at, deleted_at, file_id, status, "
      "begin_time, end_time) SELECT 1, 1, 0, id, 'failed', 1, id FROM file_metadata",
      "UPDATE file_embeddings SET status = 'pending' WHERE status = 'failed'",
      "UPDATE file_embeddings SET status = 'finish', end_time = end_time + 1 "
      "WHERE file_id % 3 = 0",
      "DELETE FROM file_embeddings WHERE file_id % 2 = 0",
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    // Function call counts are kept per backend until flushed between transactions, so the
    // statement's own calls are the difference of two reads inside its transaction.
    int64_t trigger_calls = -1, refresh_calls = -1;
    // Both reads of the call counts sit in the statement's own transaction, and SET LOCAL limits
    // function tracking to that transaction.
    ASSERT_TRUE(db().Transaction([&](store::Tx& tx) -> Status {
                      if (auto r = tx.Exec("SET LOCAL track_functions = 'pl'"); !r.ok()) {
                        return r.error();
                      }
                      const char* count_sql =
                          "SELECT coalesce(sum(calls) FILTER (WHERE funcname = "
                          "'file_work_queue_from_status'), 0), coalesce(sum(calls) FILTER "
                          "(WHERE funcname = 'file_work_queue_refresh'), 0) "
                          "FROM pg_stat_xact_user_functions";
                      auto before = tx.Query(count_sql);
                      if (!before.ok()) return before.error();
                      if (auto r = tx.Exec(store::Sql(sql)); !r.ok()) return r.error();
                      auto after = tx.Query(count_sql);
                      if (!after.ok()) return after.error();
                      // A missing value in the second read gives a negative difference, so the
                      // count checks below fail.
                      trigger_calls = after->Get<int64_t>(0, 0).value_or(-1) -
                                      before->Get<int64_t>(0, 0).value_or(0);
                      refresh_calls = after->Get<int64_t>(0, 1).value_or(-1) -
                                      before->Get<int64_t>(0, 1).value_or(0);
                      return OkStatus();
                    })
                    .ok());
    // The status trigger function must run once for the whole statement, and the refresh function
    // not at all.
    EXPECT_EQ(trigger_calls, 1);
    EXPECT_EQ(refresh_calls, 0);
    // Counts queue rows that differ from their file's status record. IS DISTINCT FROM treats two
    // NULLs as equal, and a file without a record is compared with (false, NULL, NULL).
    auto stale = db().Query(
        "SELECT count(*) FROM file_work_queue q LEFT JOIN file_embeddings e ON e.file_id = q.file_id "
        "WHERE (q.has_status, q.status, q.end_time) IS DISTINCT FROM "
        "(e.id IS NOT NULL, e.status, e.end_time)");
    ASSERT_TRUE(stale.ok());
    EXPECT_EQ(stale->Get<int64_t>(0, 0).value_or(-1), 0);
    // Both owners' counters must match the reference queries after each statement.
    for (const std::string uid : {"u0", "u1"}) {
      ProgressCounters want = SpecifiedCounters(db(), uid);
      ProgressCounters got = QueryProgressCounters(db(), uid);
      EXPECT_EQ(got.ProcessedFiles, want.ProcessedFiles) << uid;
      EXPECT_EQ(got.PendingFiles, want.PendingFiles) << uid;
      EXPECT_EQ(got.PendingedSize, want.PendingedSize) << uid;
      EXPECT_EQ(got.FailedFiles, want.FailedFiles) << uid;
      EXPECT_EQ(got.FailedSize, want.FailedSize) << uid;
    }
  }
}
}  // namespace
}  // namespace semsearch::embedding
