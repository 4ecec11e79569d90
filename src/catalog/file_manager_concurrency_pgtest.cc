// Writers meeting: records written after the catalogue was loaded, passes, uploads and the
// backfill at once, and the loops' start and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "catalog/catalogue_store.h"
#include "catalog/file_manager.h"
#include "catalog/testing/file_manager_fixture.h"
#include "core/log.h"

namespace semsearch::catalog {
namespace {

using testing::FileManagerTest;

TEST_F(FileManagerTest, RecordsWrittenAfterTheLoadAreFoundAboveTheMark) {
  auto insert = [&](const std::string& uid, const std::string& path) {
    auto r = db().Query("INSERT INTO file_metadata (created_at, updated_at, uid, path, name, mime, "
                        "size, modify_time, ext) VALUES (1, 1, ?, ?, ?, '', 1, 1, '.txt') RETURNING id",
                        uid, path, path);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->Get<int64_t>(0, 0).value_or(0) : 0;
  };
  const int64_t a = insert("alice", "a.txt");
  insert("bob", "b.txt");
  auto cat = LoadCatalogue(db(), "alice", CatalogueRead::kRecordsAndAdditions);
  ASSERT_TRUE(cat.ok()) << cat.error().message();
  ASSERT_TRUE(cat->known_through_id.has_value());
  EXPECT_GE(*cat->known_through_id, a);
  EXPECT_EQ(cat->size(), 1u);

  // Written after the load: another record of a.txt (the first one stays the one kept), a new
  // path of alice's, and one of bob's, which is not hers.
  insert("alice", "a.txt");
  const int64_t c = insert("alice", "c.txt");
  const int64_t d = insert("bob", "d.txt");
  auto read_after = [&] {
    return db().Transaction([&](store::Tx& tx) {
      if (Status l = LockUserCatalogue(tx, "alice"); !l.ok()) return l;
      return AddRecordsAfter(tx, "alice", *cat);
    });
  };
  ASSERT_TRUE(read_after().ok());
  EXPECT_EQ(cat->size(), 2u);
  ASSERT_TRUE(cat->Find("c.txt").has_value());
  EXPECT_EQ(cat->Find("c.txt")->id, c);
  EXPECT_EQ(cat->Find("a.txt")->id, a);
  EXPECT_FALSE(cat->Contains("d.txt"));
  EXPECT_EQ(*cat->known_through_id, c);
  EXPECT_LT(*cat->known_through_id, d);

  // Nothing new: nothing changes; a record written later is found from the moved mark.
  ASSERT_TRUE(read_after().ok());
  EXPECT_EQ(cat->size(), 2u);
  const int64_t e = insert("alice", "e.txt");
  ASSERT_TRUE(read_after().ok());
  EXPECT_EQ(cat->size(), 3u);
  EXPECT_EQ(*cat->known_through_id, e);
}

TEST_F(FileManagerTest, ConcurrentWritersLeaveSingleRows) {
  // The same file stored from many threads at once.
  Write("alice", "same.txt", "same\n");
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] { EXPECT_TRUE(fm_->StoreFileMetadata(View("alice"), "alice", "same.txt", false).ok()); });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(Count("SELECT count(*) FROM file_metadata WHERE path = 'same.txt'"), 1);
  ExpectSingleRows();

  // Scan passes, the backfill and single stores meeting on a tree that grows while they run.
  for (int i = 0; i < 300; ++i) Write("alice", "d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt", "x\n");
  FileManagerOptions options;
  options.batch_size = 50;
  options.backfill_batch = 7;
  NewManager(db(), options);
  std::atomic<bool> done{false};
  std::thread backfill([&] {
    while (!done) {
      if (fm_->BackfillOnce().value_or(0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::thread uploads([&] {
    for (int i = 0; i < 20; ++i) {
      std::string rel = "up" + std::to_string(i) + ".txt";
      Write("alice", rel, "uploaded\n");
      EXPECT_TRUE(fm_->StoreFileMetadata(View("alice"), "alice", rel, false).ok());
    }
  });
  std::thread scans([&] {
    for (int round = 0; round < 3; ++round) EXPECT_TRUE(fm_->RunCycle().ok());
  });
  FileManagerOptions other = options;
  other.start = false;
  auto second = FileManager::NewFileManager(db(), &users_, um_.get(), settings_, other);
  ASSERT_TRUE(second.ok());
  std::thread scans2([&] {
    for (int round = 0; round < 3; ++round) EXPECT_TRUE((*second)->RunCycle().ok());
  });
  scans.join();
  scans2.join();
  uploads.join();
  done = true;
  backfill.join();
  while (fm_->BackfillOnce().value_or(0) > 0) {
  }
  EXPECT_EQ(Count("SELECT count(*) FROM file_metadata"), 321);
  EXPECT_EQ(Count("SELECT count(*) FROM file_additions"), 321);
  ExpectSingleRows();
}

TEST_F(FileManagerTest, LoopsRunAndStop) {
  Write("alice", "a.txt", "a");
  FileManagerOptions options;
  options.cycle_pause = std::chrono::milliseconds(50);
  options.backfill_idle_pause = std::chrono::milliseconds(3600 * 1000);
  options.start = false;
  auto fm = FileManager::NewFileManager(db(), &users_, um_.get(), settings_, options);
  ASSERT_TRUE(fm.ok());
  (*fm)->Start();
  (*fm)->Start();  // a second start does nothing
  // The limit only guards against a hang.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (Count("SELECT count(*) FROM file_additions") == 0 && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Count("SELECT count(*) FROM file_additions"), 1);
  // The backfill is in its hour-long idle pause: Stop interrupts it.
  auto start = std::chrono::steady_clock::now();
  (*fm)->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

  // A failed user listing is retried after its pause, not at once: the third attempt cannot
  // come before two pauses have passed.
  users_.Fail(true);
  options.uids_retry_pause = std::chrono::milliseconds(300);
  auto retrying = FileManager::NewFileManager(db(), &users_, um_.get(), settings_, options);
  ASSERT_TRUE(retrying.ok());
  logging::Capture capture;
  const auto started = std::chrono::steady_clock::now();
  (*retrying)->Start();
  const auto retry_guard = started + std::chrono::seconds(120);
  while (capture.Count("get uids error") < 3 && std::chrono::steady_clock::now() < retry_guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto third_seen = std::chrono::steady_clock::now();
  (*retrying)->Stop();
  ASSERT_GE(capture.Count("get uids error"), 3) << capture.Text();
  EXPECT_GE(third_seen - started, 2 * options.uids_retry_pause);
}

}  // namespace
}  // namespace semsearch::catalog
