// The addition backfill: records without an addition get one, in stretches, and never while a
// scan pass runs.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "catalog/fd.h"
#include "catalog/file_manager.h"
#include "catalog/testing/file_manager_fixture.h"
#include "catalog/testing/sample_pdf.h"
#include "core/path.h"
#include "core/process.h"
#include "store/record_ops.h"

namespace semsearch::catalog {
namespace {

using testing::FileManagerTest;
using testing::ListingHookRunner;
using testing::MakePdf;
using testing::PdfPage;

TEST_F(FileManagerTest, BackfillGivesAdditions) {
  Write("alice", "a.txt", "hello\n");
  Write("alice", "scan.pdf", MakePdf({PdfPage::kImageOnly}));
  // Pass 1 only: records without additions.
  auto uc = store::FirstWithDefault<userconfig::UserConfig>(db(), store::Where("uid = ?", "alice"));
  ASSERT_TRUE(fm_->FindNew(View("alice"), *uc, "alice", true).ok());
  // A record whose MIME type is known and is text: the backfill reads its encoding.
  ASSERT_TRUE(db().Exec("UPDATE file_metadata SET mime = 'text/plain' WHERE path = 'a.txt'").ok());
  // A record of a file that is gone: it gets an addition all the same.
  ASSERT_TRUE(db().Exec("INSERT INTO file_metadata (created_at, updated_at, uid, path, name, "
                        "mime, size, modify_time, ext) VALUES (1, 1, 'alice', 'gone.txt', "
                        "'gone.txt', '', 1, 1, '.txt')")
                  .ok());
  EXPECT_EQ(Count("SELECT count(*) FROM file_additions"), 0);
  auto n = fm_->BackfillOnce();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(AdditionOf("alice", "a.txt").text_encode, "ascii");
  EXPECT_EQ(AdditionOf("alice", "scan.pdf").scan_pdf, std::optional<bool>(true));
  EXPECT_EQ(AdditionOf("alice", "gone.txt").scan_pdf, std::nullopt);
  auto none = fm_->BackfillOnce();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  // A record below the last one handled that lacks its addition (as when an older transaction
  // commits late) is found when the backfill starts over.
  Write("alice", "late.txt", "late\n");
  ASSERT_TRUE(fm_->FindNew(View("alice"), *uc, "alice", true).ok());
  ASSERT_EQ(*fm_->BackfillOnce(), 1u);
  ASSERT_TRUE(db().Exec("DELETE FROM file_additions WHERE file_id = ?", Catalogue("alice")["a.txt"].id).ok());
  auto again = fm_->BackfillOnce();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 1u);
  EXPECT_EQ(AdditionOf("alice", "a.txt").text_encode, "ascii");
  EXPECT_EQ(*fm_->BackfillOnce(), 0u);
  // Pass 2 afterwards: the MIME types are filled, the additions stay single.
  ASSERT_TRUE(fm_->FindNew(View("alice"), *uc, "alice", false).ok());
  EXPECT_EQ(Catalogue("alice")["scan.pdf"].mime, "application/pdf");
  ExpectSingleRows();
}

TEST_F(FileManagerTest, BackfillWalksPastCompleteStretches) {
  // 2,500 records, all with additions but two: one near the start, one far above it, beyond
  // more than one stretch of complete records.
  ASSERT_TRUE(db().Exec("INSERT INTO file_metadata (created_at, updated_at, uid, path, name, mime, "
                        "size, modify_time, ext) SELECT 1, 1, 'alice', 'f' || g || '.bin', 'f' || g "
                        "|| '.bin', '', 1, 1, '.bin' FROM generate_series(1, 2500) g")
                  .ok());
  ASSERT_TRUE(db().Exec("INSERT INTO file_additions (created_at, updated_at, file_id) "
                        "SELECT 1, 1, id FROM file_metadata WHERE path NOT IN ('f3.bin', 'f2400.bin')")
                  .ok());
  FileManagerOptions options;
  options.backfill_batch = 1;
  NewManager(db(), options);
  auto has_addition = [&](const char* path) {
    return Count("SELECT count(*) FROM file_additions a JOIN file_metadata m ON m.id = a.file_id "
                  "WHERE m.path = '" + std::string(path) + "'");
  };
  ASSERT_EQ(*fm_->BackfillOnce(), 1u);  // from the first record: f3
  EXPECT_EQ(has_addition("f3.bin"), 1);
  EXPECT_EQ(has_addition("f2400.bin"), 0);
  ASSERT_EQ(*fm_->BackfillOnce(), 1u);  // on from f3, past complete stretches: f2400
  EXPECT_EQ(has_addition("f2400.bin"), 1);
  EXPECT_EQ(*fm_->BackfillOnce(), 0u);
  EXPECT_EQ(Count("SELECT count(*) FROM file_additions"), 2500);
  ExpectSingleRows();
}

TEST_F(FileManagerTest, BackfillStandsAsideWhileAPassRuns) {
  Write("alice", "a.txt", "a\n");
  Write("alice", "b.txt", "b\n");
  ListingHookRunner runner;
  FileManagerOptions options;
  options.runner = &runner;
  NewManager(db(), options);
  auto uc = store::FirstWithDefault<userconfig::UserConfig>(db(), store::Where("uid = ?", "alice"));
  ASSERT_TRUE(fm_->FindNew(View("alice"), *uc, "alice", true).ok());
  ASSERT_EQ(Count("SELECT count(*) FROM file_additions"), 0);

  // Two records lack their additions; a backfill round during a pass takes none of them.
  std::optional<Result<size_t>> during;
  runner.on_listing = [&] { during.emplace(fm_->BackfillOnce()); };
  ASSERT_TRUE(fm_->FindNew(View("alice"), *uc, "alice", true).ok());
  ASSERT_TRUE(during.has_value());
  ASSERT_TRUE(during->ok());
  EXPECT_EQ(**during, 0u);
  EXPECT_EQ(Count("SELECT count(*) FROM file_additions"), 0);

  // Once the pass is over the backfill goes on.
  runner.on_listing = nullptr;
  auto after = fm_->BackfillOnce();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, 2u);
  EXPECT_EQ(Count("SELECT count(*) FROM file_additions"), 2);
  ExpectSingleRows();
}

}  // namespace
}  // namespace semsearch::catalog
