// The scan cycle: which users take part, what the listing command is asked for and how its
// failures show, and the first pass's batches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "catalog/fd.h"
#include "catalog/file_manager.h"
#include "catalog/testing/file_manager_fixture.h"
#include "catalog/testing/test_util.h"
#include "core/log.h"
#include "store/record_ops.h"
#include "store/statement_logger.h"

namespace semsearch::catalog {
namespace {

using testing::FileManagerTest;
using testing::ScopedEnv;
using testing::TempTree;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

namespace fs = std::filesystem;

TEST_F(FileManagerTest, DefaultPatterns) {
  EXPECT_EQ(fm_->IgnorePatterns().size(), 29u);
  EXPECT_EQ(fm_->IgnorePatterns().back(), ".media/RemoteFS");
}

// A user is scanned if they are an admin whose RAG setting is not true, or if their setting is
// explicitly false. For a non-admin, an unset setting or a missing config row counts as off, and
// true turns scanning off even for an admin.
TEST_F(FileManagerTest, ParticipationRules) {
  struct Case {
    std::string uid;
    bool has_record;
    std::optional<bool> disable_rag;
    bool admin;
    bool scanned;
  };
  const std::vector<Case> cases = {
      {"false-normal", true, false, false, true},  {"false-admin", true, false, true, true},
      {"unset-admin", true, std::nullopt, true, true},
      {"unset-normal", true, std::nullopt, false, false},
      {"true-admin", true, true, true, false},     {"true-normal", true, true, false, false},
      {"norecord-admin", false, std::nullopt, true, true},
      {"norecord-normal", false, std::nullopt, false, false},
  };
  std::vector<std::string> uids;
  std::set<std::string> admins;
  for (const auto& c : cases) {
    uids.push_back(c.uid);
    if (c.admin) admins.insert(c.uid);
    // Users with has_record false get no user_configs row at all, which differs from a row whose
    // setting is left unset.
    if (c.has_record) Config(c.uid, c.disable_rag);
    // Every user gets one file, so an empty catalogue afterwards can only mean the user was
    // skipped.
    Write(c.uid, "Documents/a.txt", "hello\n");
  }
  users_.Set(uids, admins);
  logging::Capture capture;
  ASSERT_TRUE(fm_->RunCycle().ok());
  for (const auto& c : cases) {
    EXPECT_EQ(Catalogue(c.uid).size(), c.scanned ? 1u : 0u) << c.uid;
  }
  // Two passes: the debug line once per pass for each non-admin with the setting unset.
  EXPECT_EQ(capture.Count("not is admin, not config rag, skip uid=unset-normal"), 2);
  EXPECT_EQ(capture.Count("not is admin, not config rag, skip uid=norecord-normal"), 2);
  // An explicit true is skipped without this debug line naming the uid.
  EXPECT_EQ(capture.Count("uid=true-normal"), 0);

  // With the user source failing, the cycle returns an error and logs the failure exactly once.
  users_.Fail(true);
  auto failed = fm_->RunCycle();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(capture.Count("get uids error"), 1);
}

TEST_F(FileManagerTest, SearchPathsAndExcludes) {
  // .media leads into the external mount (an allowed directory), as on a real home server.
  fs::create_directories(media_ / "alice-disk/disk1");
  fs::create_directories(Home("alice"));
  fs::create_symlink(media_ / "alice-disk", Home("alice") + "/.media");
  media_.Write("alice-disk/disk1/movie.mp4", "m");
  // snapshot and RemoteFS under the mount stay excluded even when external media is on, so only
  // disk1's file can appear.
  media_.Write("alice-disk/snapshot/s.mp4", "s");
  media_.Write("alice-disk/RemoteFS/r.mp4", "r");
  // Hidden directories, node_modules and debug.log fall to the defaults, and Photos/2020 and
  // -weird fall to alice's own patterns. Only .oneway-sync and .media are opened up, each by its
  // own setting.
  const std::vector<std::string> files = {
      "Documents/a.txt", ".oneway-sync/o.txt", ".hidden/h.txt", "node_modules/x/y.js",
      "debug.log",       "Photos/2020/p.jpg",  "Photos/2021/p.jpg", "-weird",
      "b.txt"};
  for (const auto& f : files) Write("alice", f, "content of " + f);

  struct Case {
    std::optional<bool> external, sync;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"Documents/a.txt", "Photos/2021/p.jpg", "b.txt"}},
      {true, false, {"Documents/a.txt", "Photos/2021/p.jpg", "b.txt", ".media/disk1/movie.mp4"}},
      {false, true, {"Documents/a.txt", "Photos/2021/p.jpg", "b.txt", ".oneway-sync/o.txt"}},
      {true, true,
       {"Documents/a.txt", "Photos/2021/p.jpg", "b.txt", ".media/disk1/movie.mp4",
        ".oneway-sync/o.txt"}},
  };
  for (const auto& c : cases) {
    // Clearing the table means each case starts from only the settings row it writes itself.
    ASSERT_TRUE(db().Exec("DELETE FROM user_configs").ok());
    Config("alice", false, c.external, c.sync, {"Photos/2020", "-weird"});
    // The row just written is read back, and the listing is asked for directly without running a
    // cycle.
    auto uc = store::FirstWithDefault<userconfig::UserConfig>(db(), store::Where("uid = ?", "alice"));
    ASSERT_TRUE(uc.ok());
    auto listed = fm_->FindFilesUsingFd(Home("alice"), *uc, "alice");
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    EXPECT_THAT(*listed, UnorderedElementsAreArray(c.want));
  }
  // The catalogue holds the paths as listed: relative, no "./".
  ASSERT_TRUE(fm_->RunCycle().ok());
  // The last case's settings stay in the table, so the cycle catalogues exactly its five paths.
  // The mounted file is stored under the .media link path, not the mount's real path.
  EXPECT_THAT(Paths("alice"), UnorderedElementsAreArray(cases.back().want));
  EXPECT_EQ(Catalogue("alice")[".media/disk1/movie.mp4"].name, "movie.mp4");
}

TEST_F(FileManagerTest, ExcludeArgumentsReachFdAsSingleArguments) {
  // Patterns shaped like fd options must arrive inside one --exclude= argument each, so fd takes
  // them as patterns and never runs anything.
  Config("alice", false, std::nullopt, std::nullopt, {"--exec=touch pwned", "-x"});
  Write("alice", "a.txt", "a");
  // The runner records each command line and working directory the manager launches and still
  // yields a listing, since a.txt ends up catalogued. NewManager rebuilds fm_ around it.
  testing::RecordingRunner runner;
  FileManagerOptions options;
  options.runner = &runner;
  NewManager(db(), options);
  ASSERT_TRUE(fm_->RunCycle().ok());
  EXPECT_THAT(Paths("alice"), ElementsAre("a.txt"));
  EXPECT_FALSE(fs::exists(Home("alice") + "/pwned"));
  auto calls = runner.calls();
  ASSERT_FALSE(calls.empty());
  const auto& argv = calls[0].argv;
  EXPECT_THAT(argv[0], HasSubstr("fdfind"));
  // fd runs inside the home directory with search path ".", which is why catalogued paths come out
  // relative.
  EXPECT_EQ(calls[0].working_dir, Home("alice"));
  std::vector<std::string> want = {"--type", "f"};
  for (const auto& p : DefaultIgnorePatterns()) want.push_back("--exclude=" + p);
  // The user's patterns, then the external-media and one-way-sync patterns of the settings cache.
  for (const auto& p : um_->GetUserIgnorePatterns("alice")) want.push_back("--exclude=" + p);
  want.insert(want.end(), {"--search-path", "."});
  // The order is exact: type filter, default excludes, user patterns, and the search path last.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), want);
  EXPECT_THAT(want, ::testing::Contains("--exclude=--exec=touch pwned"));
}

// PATH is narrowed to a temporary directory that either lacks fdfind or holds a shell script by
// that name.
TEST_F(FileManagerTest, FdMissingOrFailing) {
  Write("alice", "a.txt", "a");
  struct Case {
    const char* name;
    const char* script;  // the fdfind on the search path; nullptr: none
    std::string want;    // the whole error text
  };
  const Case cases[] = {
      {"missing", nullptr,
       "fdfind command not found: exec: \"fdfind\": executable file not found in $PATH"},
      // The error names how the command ended; what it printed is not part of it.
      {"exit status", "#!/bin/sh\necho ./a.txt\necho 'search path is not a directory' >&2\nexit 3\n",
       "fdfind command failed: exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree bin;
    // The script prints a path and then exits with 3. The error carries only the exit status, and
    // the printed path is not catalogued.
    if (c.script != nullptr) {
      std::string fake = bin.path() + "/fdfind";
      std::ofstream(fake) << c.script;
      ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    }
    logging::Capture capture;
    {
      // ScopedEnv restores PATH when this block ends, before the log and catalogue checks.
      ScopedEnv path("PATH", bin.path());
      auto uc =
          store::FirstWithDefault<userconfig::UserConfig>(db(), store::Where("uid = ?", "alice"));
      Status s = fm_->FindNew(View("alice"), *uc, "alice", true);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.want);
    }
    // Each case logs exactly one failure line and leaves alice's catalogue empty.
    EXPECT_EQ(capture.Count("fd command failed"), 1);
    EXPECT_TRUE(Catalogue("alice").empty());
  }
}

TEST_F(FileManagerTest, TrainDirPrefix) {
  // trainee.txt shares the prefix text but not the trailing slash, so only the two paths under
  // train/ qualify.
  for (const char* f : {"train/a.txt", "train/sub/b.txt", "other/c.txt", "trainee.txt"}) {
    Write("alice", f, "x");
  }
  logging::Capture capture;
  {
    ScopedEnv train("RAG_TRAIN_DIR", "train/");
    ASSERT_TRUE(fm_->RunCycle().ok());
  }
  EXPECT_THAT(Paths("alice"), UnorderedElementsAre("train/a.txt", "train/sub/b.txt"));
  // Each of the cycle's two passes logs a completion line counting the two matching files.
  EXPECT_EQ(capture.Count("directory scan completed uid=alice"), 2);
  EXPECT_EQ(capture.Count("processed_files=2"), 2);
  // Unset again: everything.
  ASSERT_TRUE(fm_->RunCycle().ok());
  // With the variable unset again, the next cycle catalogues all four files.
  EXPECT_EQ(Catalogue("alice").size(), 4u);
}

TEST_F(FileManagerTest, BatchesOfAThousand) {
  // The 2500 files are spread over seven directories, enough for two full batches of 1000 plus a
  // remainder of 500.
  for (int i = 0; i < 2500; ++i) Write("alice", "d" + std::to_string(i % 7) + "/f" + std::to_string(i), "x");
  // Count the transactions that end through the statement logger.
  auto commits = std::make_shared<std::atomic<int>>(0);
  store::StatementLogger::Options lo;
  lo.level = store::LogLevel::kInfo;
  // The sink counts every logged line containing COMMIT. The shared atomic outlives the copied
  // lambda, so the test can still read it.
  lo.sink = [commits](const std::string& line) {
    if (line.find("COMMIT") != std::string::npos) ++*commits;
  };
  // NewManager rebuilds the manager over a database handle carrying that logger, so only the
  // manager's statements are counted.
  NewManager(db().WithLogger(store::StatementLogger(lo)));
  logging::Capture capture;
  auto uc = store::FirstWithDefault<userconfig::UserConfig>(db(), store::Where("uid = ?", "alice"));
  ASSERT_TRUE(fm_->FindNew(View("alice"), *uc, "alice", true).ok());
  EXPECT_EQ(Catalogue("alice").size(), 2500u);
  // 1000 + 1000 + 500 gives three commits. A progress line appears only after each full batch, and
  // the final 2500 shows in the completion line instead.
  EXPECT_EQ(commits->load(), 3);
  EXPECT_EQ(capture.Count("batch committed uid=alice processed_files=1000"), 1);
  EXPECT_EQ(capture.Count("batch committed uid=alice processed_files=2000"), 1);
  EXPECT_EQ(capture.Count("directory scan completed uid=alice"), 1);
  EXPECT_EQ(capture.Count("processed_files=2500"), 1);
  // Pass 1 reads nothing: no MIME types, no additions.
  EXPECT_EQ(Count("SELECT count(*) FROM file_metadata WHERE mime <> ''"), 0);
  // Neither MIME types nor additions rows are written in this pass, so mime stays empty for all
  // 2500 rows.
  EXPECT_EQ(Count("SELECT count(*) FROM file_additions"), 0);
  // An unchanged second pass 1 writes nothing.
  commits->store(0);
  // Listing the same tree again commits no transaction, yet still logs a completion line with the
  // full count.
  ASSERT_TRUE(fm_->FindNew(View("alice"), *uc, "alice", true).ok());
  EXPECT_EQ(commits->load(), 0);
  EXPECT_EQ(capture.Count("processed_files=2500"), 2);
}

}  // namespace
}  // namespace semsearch::catalog
