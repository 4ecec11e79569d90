// The stale-file cleanup of search results: only files that do not exist lose their records.
#include "search/group.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "search/testing/search_tables.h"
#include "catalog/catalogue_store.h"
#include "store/record_ops.h"
#include "store/records.h"
#include "store/schema.h"
#include "store/testing/pg_test_db.h"

namespace semsearch::search {
namespace {

namespace fs = std::filesystem;

// Fixture pairing the base class's database with a per-process temporary home that holds one uid
// directory, u1.
class GroupPgTest : public store::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // The base marks the test skipped when no database is available, and nothing else is set up
    // then.
    if (IsSkipped()) return;
    dir_ = fs::temp_directory_path() / ("group-pg-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "u1");
    // A deletion removes every row derived from the file, so the derived tables must exist.
    ASSERT_TRUE(search::testing::CreateSearchTables(db()).ok());
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
    PgTest::TearDown();
  }
  // Catalogues a file of u1 together with a FileAddition row, so each deletion also has a derived
  // row to remove; returns the new id.
  int64_t Catalogue(const std::string& path) {
    store::FileMetadata m;
    m.UID = "u1";
    m.Path = path;
    m.Name = fs::path(path).filename().string();
    auto id = store::Create(db(), m);
    EXPECT_TRUE(id.ok());
    store::FileAddition a;
    a.FileID = static_cast<int64_t>(*id);
    EXPECT_TRUE(store::Create(db(), a).ok());
    return static_cast<int64_t>(*id);
  }
  bool Catalogued(int64_t id) {
    auto r = db().Query("SELECT count(*) FROM file_metadata WHERE id = ?", id);
    return r.ok() && r->Get<int64_t>(0, 0).value_or(0) == 1;
  }
  fs::path dir_;
};

// A file that exists is kept. A missing file, a path through a regular file and a directory lose
// their records. Errors that settle nothing about the file (loop, long name, denied, I/O) keep the
// record but leave the hit out of this reply.
TEST_F(GroupPgTest, OnlyFilesThatDoNotExistAreDeleted) {
  std::ofstream(dir_ / "u1" / "here.txt") << "x";
  fs::create_directories(dir_ / "u1" / "folder");
  // A symlink pointing at itself, so any path through it fails with ELOOP.
  fs::create_symlink(dir_ / "u1" / "loop", dir_ / "u1" / "loop");
  struct Case {
    std::string path;
    int injected;  // an error the stat function reports for this path; 0: the real stat
    bool kept_in_reply, kept_in_catalogue;
  } cases[] = {
      {"here.txt", 0, true, true},
      {"gone.txt", 0, false, false},              // ENOENT
      {"here.txt/below", 0, false, false},        // ENOTDIR
      {"folder", 0, false, false},                // a directory
      {"loop/x.txt", 0, false, true},             // ELOOP
      {std::string(300, 'n') + ".txt", 0, false, true},  // ENAMETOOLONG
      {"denied.txt", EACCES, false, true},
      {"broken.txt", EIO, false, true},
  };
  std::map<std::string, int> injected;
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    ids.push_back(Catalogue(c.path));
    if (c.injected) injected[(dir_ / "u1" / c.path).string()] = c.injected;
  }
  BackgroundTasks tasks;
  FileFilterContext ctx(db());
  ctx.user_home_dir = dir_.string();
  ctx.tasks = &tasks;
  // Paths listed in injected report their error without touching the disk; all others go to the
  // real stat, so the first six cases meet real filesystem errors.
  ctx.stat = [&injected](const std::string& path, struct stat* st) {
    auto it = injected.find(path);
    return it != injected.end() ? it->second : SystemStat(path, st);
  };
  auto filtered = FilterFiles(ctx, ids);
  ASSERT_TRUE(filtered.ok()) << filtered.error().message();
  // Deletion runs in the background, so the catalogue is checked only after every task has
  // finished.
  tasks.Wait();
  for (size_t i = 0; i < ids.size(); ++i) {
    // Shortened so the 300-character name keeps the trace readable.
    SCOPED_TRACE(cases[i].path.substr(0, 40));
    bool in_reply = std::find(filtered->kept_ids.begin(), filtered->kept_ids.end(), ids[i]) !=
                    filtered->kept_ids.end();
    EXPECT_EQ(in_reply, cases[i].kept_in_reply);
    EXPECT_EQ(Catalogued(ids[i]), cases[i].kept_in_catalogue);
  }
}

}  // namespace
}  // namespace semsearch::search
