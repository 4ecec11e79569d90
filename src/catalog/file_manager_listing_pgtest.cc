// A home at rest is listed once a cycle and its catalogue read once, and whatever changes in it
// is still recorded within the cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalog/catalogue_store.h"
#include "catalog/file_manager.h"
#include "catalog/testing/file_manager_fixture.h"
#include "store/record_ops.h"
#include "store/testing/file_tables.h"

namespace semsearch::catalog {
namespace {

using testing::FileManagerTest;
using testing::ListingHookRunner;

TEST_F(FileManagerTest, AHomeAtRestIsListedOnceACycleAndItsChangesAreStillRecorded) {
  ListingHookRunner runner;
  FileManagerOptions options;
  options.runner = &runner;
  // Counts the reads of the user's catalogue (pass 1 reads paths, pass 2 records).
  auto reads = std::make_shared<std::atomic<int>>(0);
  store::StatementLogger::Options lo;
  lo.level = store::LogLevel::kInfo;
  lo.sink = [reads](const std::string& line) {
    if (line.find("FROM file_metadata m WHERE m.uid") != std::string::npos) ++*reads;
  };
  NewManager(db().WithLogger(store::StatementLogger(lo)), options);
  // The tables of rows derived from files, which the service's deletion empties too.
  ASSERT_TRUE(store::testing::CreateFileDerivedTables(db()).ok());
  Write("alice", "a.txt", "a\n");
  Write("alice", "docs/b.txt", "b\n");

  struct Step {
    const char* what;
    std::function<void()> change;
    int listings;        // runs of the listing command in the cycle after the change
    bool reads_catalogue;
  };
  auto nothing = [] {};
  const std::vector<Step> steps = {
      {"a new home: pass 1 records files, so pass 2 lists again", nothing, 2, true},
      {"at rest after writes: pass 2 compares", nothing, 1, true},
      {"at rest after a quiet pass: files alone", nothing, 1, false},
      {"a file's content changed", [&] { Write("alice", "docs/b.txt", "bigger now\n"); }, 1, true},
      {"at rest after writes", nothing, 1, true},
      {"at rest", nothing, 1, false},
      {"a record deleted by the service",
       [&] {
         auto id = Catalogue("alice")["a.txt"].id;
         ASSERT_TRUE(DeleteFilesWithDerivedRows(db(), {static_cast<uint64_t>(id)}).ok());
       },
       1, true},
      {"at rest after writes", nothing, 1, true},
      {"at rest", nothing, 1, false},
      {"a new file", [&] { Write("alice", "c.txt", "c\n"); }, 2, true},
      {"a file gone and another in its place",
       [&] {
         std::filesystem::remove(Home("alice") + "/c.txt");
         Write("alice", "d.txt", "d\n");
       },
       2, true},
      {"at rest after writes", nothing, 1, true},
      {"at rest", nothing, 1, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const int listings = runner.listings.load();
    reads->store(0);
    ASSERT_TRUE(fm_->RunCycle().ok());
    EXPECT_EQ(runner.listings.load() - listings, step.listings);
    EXPECT_EQ(reads->load() > 0, step.reads_catalogue);

    // Every file on disk has its record, typed, with its size and its addition.
    auto cat = Catalogue("alice");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Home("alice"))) {
      if (!entry.is_regular_file()) continue;
      const std::string path = std::filesystem::relative(entry.path(), Home("alice")).string();
      ASSERT_TRUE(cat.contains(path)) << path;
      EXPECT_EQ(cat[path].mime, "text/plain") << path;
      EXPECT_EQ(cat[path].size, static_cast<int64_t>(entry.file_size())) << path;
      EXPECT_TRUE(Addition(cat[path].id).has_value()) << path;
    }
    ExpectSingleRows();
  }
}

TEST_F(FileManagerTest, PassTwoListsAgainWhenTheListingWouldBeMadeDifferently) {
  ListingHookRunner runner;
  FileManagerOptions options;
  options.runner = &runner;
  NewManager(db(), options);
  Write("alice", "a.txt", "a\n");
  Write("alice", ".media/disk1/m.txt", "m\n");  // listed only with external media enabled
  auto uc = store::FirstWithDefault<userconfig::UserConfig>(db(), store::Where("uid = ?", "alice"));
  ASSERT_TRUE(uc.ok());

  struct Case {
    const char* what;
    bool external_media_in_pass_2;
    int pass_2_listings;
    bool media_recorded;
  };
  const Case cases[] = {
      {"the same settings: pass 1's listing", false, 0, false},
      {"external media enabled in between: listed again", true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fm_->RunCycle().ok());  // at rest
    KeptListing kept;
    ASSERT_TRUE(fm_->FindNew(View("alice"), *uc, "alice", true, &kept).ok());
    ASSERT_TRUE(kept.file) << "nothing new: pass 1 leaves its listing";
    userconfig::UserConfig now = *uc;
    now.EnableExternalMedia = c.external_media_in_pass_2;
    const int before = runner.listings.load();
    ASSERT_TRUE(fm_->FindNew(View("alice"), now, "alice", false, &kept).ok());
    EXPECT_EQ(runner.listings.load() - before, c.pass_2_listings);
    EXPECT_EQ(Catalogue("alice").contains(".media/disk1/m.txt"), c.media_recorded);
    EXPECT_FALSE(kept.file) << "a listing serves one pass 2";
  }
}

TEST_F(FileManagerTest, AQuietPassIsTrustedForALimitedTime) {
  // A record deleted outside the service leaves no trace in the service: the catalogue is
  // compared again once the quiet pass is older than the trust.
  FileManagerOptions options;
  options.quiet_pass_trust = std::chrono::milliseconds(0);
  NewManager(db(), options);
  Write("alice", "a.txt", "a\n");
  ASSERT_TRUE(fm_->RunCycle().ok());
  ASSERT_TRUE(fm_->RunCycle().ok());  // quiet
  const int64_t id = Catalogue("alice")["a.txt"].id;
  ASSERT_TRUE(db().Exec("DELETE FROM file_metadata WHERE id = ?", id).ok());
  ASSERT_TRUE(fm_->RunCycle().ok());
  auto cat = Catalogue("alice");
  ASSERT_TRUE(cat.contains("a.txt"));
  EXPECT_NE(cat["a.txt"].id, id);
  EXPECT_EQ(cat["a.txt"].mime, "text/plain");
}

}  // namespace
}  // namespace semsearch::catalog
