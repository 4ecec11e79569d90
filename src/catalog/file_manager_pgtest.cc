/*
 * Tests the file manager against a test Postgres database, on real temporary home and media
 * directories. The fixture sets up a fake user directory, a user-settings manager and an unstarted
 * FileManager, then each test drives it by hand. Tests call RunCycle (both passes for every user),
 * FindNew (true for pass 1, which only records paths, false for pass 2, which fills MIME types and
 * additions), FindFilesUsingFd, BackfillOnce, StoreFileMetadata or the upload route. Results are
 * read back from the file_metadata and file_additions tables with plain SQL, and log lines are
 * counted through logging::Capture.
 */
#include "catalog/file_manager.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "catalog/fd.h"
#include "catalog/testing/sample_pdf.h"
#include "catalog/testing/test_util.h"
#include "core/log.h"
#include "core/path.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/testing/test_server.h"
#include "store/record_ops.h"
#include "store/testing/pg_test_db.h"
#include "userconfig/user_config_manager.h"

namespace semsearch::catalog {
namespace {

using testing::MakePdf;
using testing::PdfPage;
using testing::ScopedEnv;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

namespace fs = std::filesystem;

// Stands in for the user directory: GetUids returns the list last given to Set, IsAdmin checks the
// admin set, and Fail(true) makes GetUids return an Unavailable error until Fail(false).
class FakeUsers final : public gateway::UserDirectory {
 public:
  Result<std::vector<std::string>> GetUids() const override {
    std::lock_guard<std::mutex> lock(mu_);
    // The failure is checked before the list is read, so a failing directory never hands out uids;
    // tests use it to see "get uids error" logged and the retry pause kept.
    if (fail_) return Error("rpc error: code = Unavailable");
    return uids_;
  }
  bool IsAdmin(const std::string& uid) const override {
    std::lock_guard<std::mutex> lock(mu_);
    return admins_.contains(uid);
  }
  // Both lists are replaced under one lock, so a concurrent GetUids or IsAdmin sees either the old
  // pair or the new one, never a mix.
  void Set(std::vector<std::string> uids, std::set<std::string> admins) {
    std::lock_guard<std::mutex> lock(mu_);
    uids_ = std::move(uids);
    admins_ = std::move(admins);
  }
  void Fail(bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = fail;
  }

 private:
  // Mutable so the const getters can lock it.
  mutable std::mutex mu_;  // guards the three fields below
  std::vector<std::string> uids_;
  std::set<std::string> admins_;
  bool fail_ = false;
};

// One file_metadata row as Catalogue reads it; the path is not held here because it is the key of
// Catalogue's map.
struct MetaRow {
  int64_t id = 0;
  std::string name, mime, ext;
  int64_t size = 0, modify_time = 0, updated_at = 0;
};
// One file_additions row: scan_pdf stays nullopt when the column is NULL, and text_encode is empty
// when no encoding was stored.
struct AddRow {
  std::optional<bool> scan_pdf;
  std::string text_encode;
};

// Each test gets fresh temporary homes and media directories, alice as the only uid and also an
// admin, and a manager whose loops are not running.
class FileManagerTest : public store::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // Without a test database the base fixture marks the test skipped, and nothing below may touch
    // db().
    if (IsSkipped()) return;
    // The home root ends in "/", while Home() joins uids with the TempDir's own operator.
    settings_.user_home_dir = homes_.path() + "/";
    settings_.external_mount_dir = media_.path();
    settings_.scripts_dir = SEMSEARCH_APP_SCRIPTS_DIR;
    // Alice is an admin with no settings record, which ParticipationRules shows is enough for her
    // home to be scanned in every test that does not change this.
    users_.Set({"alice"}, {"alice"});
    auto um = userconfig::NewUserConfigManager(db(), &users_, settings_);
    ASSERT_TRUE(um.ok()) << um.error().message();
    um_ = std::move(*um);
    NewManager(db());
    // Debug level lets Capture see the per-user skip lines that ParticipationRules counts;
    // TearDown puts it back to info.
    logging::Rag().set_level(spdlog::level::debug);
  }
  void TearDown() override {
    // The manager is destroyed before the database fixture is torn down, since it holds the Db.
    fm_.reset();
    logging::Rag().set_level(spdlog::level::info);
    PgTest::TearDown();
  }

  // Replaces the manager, always with start forced to false, so no background loop runs and each
  // cycle happens only when a test calls it; LoopsRunAndStop builds its own managers to test the
  // loops.
  void NewManager(const store::Db& db, FileManagerOptions options = {}) {
    // The old manager goes first, so two managers made by the fixture never run side by side.
    fm_.reset();
    options.start = false;
    auto fm = FileManager::NewFileManager(db, &users_, um_.get(), settings_, options);
    ASSERT_TRUE(fm.ok()) << fm.error().message();
    fm_ = std::move(*fm);
  }

  // Stores a settings record and refreshes the pattern cache from all records.
  void Config(const std::string& uid, std::optional<bool> disable_rag,
              std::optional<bool> external = std::nullopt, std::optional<bool> sync = std::nullopt,
              std::vector<std::string> patterns = {}) {
    userconfig::UserConfig uc;
    uc.UID = uid;
    uc.DisableRAG = disable_rag;
    uc.EnableExternalMedia = external;
    uc.EnableLocalSync = sync;
    // With no patterns the record's IgnorePatterns is left at its default rather than set to an
    // empty list.
    if (!patterns.empty()) {
      userconfig::UserConfigIgnorePatternList list;
      for (auto& p : patterns) list.items.push_back({p, std::nullopt});
      uc.IgnorePatterns = list;
    }
    ASSERT_TRUE(store::Create(db(), uc).ok());
    um_->LoadAll();
  }

  // The user's home directory, whether or not it exists yet.
  std::string Home(const std::string& uid) const { return homes_ / uid; }
  std::string Write(const std::string& uid, const std::string& rel, const std::string& content) {
    return homes_.Write(uid + "/" + rel, content);
  }
  // A view rooted at the user's home that may also reach the external mount, which the .media
  // symlink in SearchPathsAndExcludes points into.
  BasePathFs View(const std::string& uid) const {
    return BasePathFs::NewBasePathFs(Home(uid), {settings_.external_mount_dir}).value();
  }

  // Maps each of the user's paths to its row; rows come in id order and emplace does not
  // overwrite, so if a path were stored twice the lowest id would be the one kept.
  std::map<std::string, MetaRow> Catalogue(const std::string& uid) const {
    auto rows = db().Query(
        "SELECT id, path, name, mime, ext, size, modify_time, updated_at FROM file_metadata "
        "WHERE uid = ? ORDER BY id",
        uid);
    EXPECT_TRUE(rows.ok());
    std::map<std::string, MetaRow> out;
    // A failed query leaves the map empty after recording the failure, rather than reading from a
    // bad result.
    for (int i = 0; rows.ok() && i < rows->size(); ++i) {
      MetaRow m{rows->Get<int64_t>(i, "id").value(), std::string(rows->Text(i, "name")),
                std::string(rows->Text(i, "mime")), std::string(rows->Text(i, "ext")),
                rows->Get<int64_t>(i, "size").value(), rows->Get<int64_t>(i, "modify_time").value(),
                rows->Get<int64_t>(i, "updated_at").value()};
      out.emplace(std::string(rows->Text(i, "path")), m);
    }
    return out;
  }
  std::vector<std::string> Paths(const std::string& uid) const {
    std::vector<std::string> out;
    for (const auto& [p, m] : Catalogue(uid)) out.push_back(p);
    return out;
  }
  // Returns nullopt when the file has no addition, and fails the test when it has more than one,
  // reading the first by id.
  std::optional<AddRow> Addition(int64_t file_id) const {
    auto rows = db().Query(
        "SELECT scan_pdf, text_encode FROM file_additions WHERE file_id = ? ORDER BY id", file_id);
    EXPECT_TRUE(rows.ok());
    if (!rows.ok() || rows->size() == 0) return std::nullopt;
    EXPECT_EQ(rows->size(), 1) << "one addition per file";
    AddRow a;
    // Postgres gives a boolean as the text "t" or "f", so anything but "t" reads as false; NULL
    // stays nullopt.
    if (!rows->IsNull(0, 0)) a.scan_pdf = rows->Text(0, 0) == "t";
    a.text_encode = std::string(rows->Text(0, 1));
    return a;
  }
  // Fails the test when the path or its addition is missing, then returns an empty AddRow so the
  // test's later checks still run. Note that cat[path] on a missing path inserts a row with id 0.
  AddRow AdditionOf(const std::string& uid, const std::string& path) const {
    auto cat = Catalogue(uid);
    EXPECT_TRUE(cat.contains(path)) << path;
    auto a = Addition(cat[path].id);
    EXPECT_TRUE(a.has_value()) << path;
    return a.value_or(AddRow{});
  }
  // The first column of the first row as an integer, for count(*) queries.
  int64_t Count(const std::string& sql) const { return db().QueryFirst(sql)->Get<int64_t>(0, 0).value(); }
  // No (uid, path) twice, no file with two additions, every record with its addition.
  void ExpectSingleRows() const {
    // Counts (uid, path) pairs held by more than one record; any value but 0 means a duplicate was
    // written.
    EXPECT_EQ(Count("SELECT count(*) FROM (SELECT uid, path FROM file_metadata GROUP BY uid, path "
                    "HAVING count(*) > 1) d"),
              0);
    EXPECT_EQ(Count("SELECT count(*) FROM (SELECT file_id FROM file_additions GROUP BY file_id "
                    "HAVING count(*) > 1) d"),
              0);
  }

  TempDir homes_, media_;
  Settings settings_;
  FakeUsers users_;
  std::unique_ptr<userconfig::UserConfigManager> um_;
  std::unique_ptr<FileManager> fm_;
};

// The built-in patterns number 29 and end with the external-media pattern for remote mounts.
TEST_F(FileManagerTest, DefaultPatterns) {
  EXPECT_EQ(fm_->IgnorePatterns().size(), 29u);
  EXPECT_EQ(fm_->IgnorePatterns().back(), ".media/RemoteFS");
}

// Who is scanned: DisableRAG set to false scans anyone, and an admin is also scanned when it is
// unset or there is no record at all. DisableRAG set to true excludes even admins.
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
    // Users marked without a record get no settings row, so their DisableRAG is unset.
    if (c.has_record) Config(c.uid, c.disable_rag);
    // Every user gets one file, so a catalogue of one row means scanned and an empty one means
    // skipped.
    Write(c.uid, "Documents/a.txt", "hello\n");
  }
  // Replaces the fixture's alice-only list with the eight case uids.
  users_.Set(uids, admins);
  logging::Capture capture;
  ASSERT_TRUE(fm_->RunCycle().ok());
  for (const auto& c : cases) {
    EXPECT_EQ(Catalogue(c.uid).size(), c.scanned ? 1u : 0u) << c.uid;
  }
  // Two passes: the debug line once per pass for each non-admin with the setting unset.
  EXPECT_EQ(capture.Count("not is admin, not config rag, skip uid=unset-normal"), 2);
  EXPECT_EQ(capture.Count("not is admin, not config rag, skip uid=norecord-normal"), 2);
  // A user with DisableRAG true is passed over without any line naming them.
  EXPECT_EQ(capture.Count("uid=true-normal"), 0);

  // With the directory failing, the cycle fails as a whole and logs the error once.
  users_.Fail(true);
  auto failed = fm_->RunCycle();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(capture.Count("get uids error"), 1);
}

TEST_F(FileManagerTest, SearchPathsAndExcludes) {
  // .media leads into the external mount (an allowed directory), as on a real home server.
  fs::create_directories(media_ / "alice-disk/disk1");
  fs::create_directories(Home("alice"));
  // Files under media/alice-disk appear in the home as .media/...; only the disk1 file is expected
  // in any listing, never snapshot or RemoteFS.
  fs::create_symlink(media_ / "alice-disk", Home("alice") + "/.media");
  media_.Write("alice-disk/disk1/movie.mp4", "m");
  media_.Write("alice-disk/snapshot/s.mp4", "s");
  media_.Write("alice-disk/RemoteFS/r.mp4", "r");
  // .hidden, node_modules and debug.log appear in no case's wanted list, and neither do
  // Photos/2020 and -weird, the user's own patterns. The latter also shows that a pattern starting
  // with a dash still excludes.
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
    // Config adds a settings row, so the old row is cleared first to leave a single record for
    // FirstWithDefault to find.
    ASSERT_TRUE(db().Exec("DELETE FROM user_configs").ok());
    Config("alice", false, c.external, c.sync, {"Photos/2020", "-weird"});
    auto uc = store::FirstWithDefault<userconfig::UserConfig>(db(), store::Where("uid = ?", "alice"));
    ASSERT_TRUE(uc.ok());
    // Only lists the files, relative to the home; the wanted paths differ by case only in .media
    // (external media) and .oneway-sync (local sync).
    auto listed = fm_->FindFilesUsingFd(Home("alice"), *uc, "alice");
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    EXPECT_THAT(*listed, UnorderedElementsAreArray(c.want));
  }
  // The catalogue holds the paths as listed: relative, no "./".
  ASSERT_TRUE(fm_->RunCycle().ok());
  // The cycle reads the settings left by the last case, with both external media and sync on, so
  // both extra paths are recorded.
  EXPECT_THAT(Paths("alice"), UnorderedElementsAreArray(cases.back().want));
  // The name column holds the base name even for a path reached through the symlink.
  EXPECT_EQ(Catalogue("alice")[".media/disk1/movie.mp4"].name, "movie.mp4");
}

TEST_F(FileManagerTest, ExcludeArgumentsReachFdAsSingleArguments) {
  // Patterns that look like fd options: if one reached fd as its own argument, --exec could run a
  // command in the home.
  Config("alice", false, std::nullopt, std::nullopt, {"--exec=touch pwned", "-x"});
  Write("alice", "a.txt", "a");
  testing::RecordingRunner runner;
  FileManagerOptions options;
  options.runner = &runner;
  NewManager(db(), options);
  ASSERT_TRUE(fm_->RunCycle().ok());
  EXPECT_THAT(Paths("alice"), ElementsAre("a.txt"));
  // No pwned file was made, so the --exec pattern did not run anything.
  EXPECT_FALSE(fs::exists(Home("alice") + "/pwned"));
  auto calls = runner.calls();
  ASSERT_FALSE(calls.empty());
  const auto& argv = calls[0].argv;
  // The program may be given with a directory, so only the name is checked.
  EXPECT_THAT(argv[0], HasSubstr("fdfind"));
  // The listing runs inside the home, which is why the search path is "." and the paths come back
  // relative.
  EXPECT_EQ(calls[0].working_dir, Home("alice"));
  // The expected argv after the program: the file-type filter, one --exclude=... for each default
  // pattern, then each cached user pattern, then the search path.
  std::vector<std::string> want = {"--type", "f"};
  for (const auto& p : DefaultIgnorePatterns()) want.push_back("--exclude=" + p);
  // The user's patterns, then the external-media and one-way-sync patterns of the settings cache.
  for (const auto& p : um_->GetUserIgnorePatterns("alice")) want.push_back("--exclude=" + p);
  want.insert(want.end(), {"--search-path", "."});
  // The whole argv is compared, so order matters and no extra argument may appear.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), want);
  // The hostile pattern travels inside one "--exclude=" argument.
  EXPECT_THAT(want, ::testing::Contains("--exclude=--exec=touch pwned"));
}

TEST_F(FileManagerTest, FdMissingOrFailing) {
  Write("alice", "a.txt", "a");
  struct Case {
    const char* name;
    // ScopedEnv sets PATH to this directory alone, so with no script no fdfind can be found.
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
    TempDir bin;
    if (c.script != nullptr) {
      std::string fake = bin.path() + "/fdfind";
      std::ofstream(fake) << c.script;
      // The fake must be executable to be found and run.
      ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    }
    logging::Capture capture;
    {
      ScopedEnv path("PATH", bin.path());
      auto uc =
          store::FirstWithDefault<userconfig::UserConfig>(db(), store::Where("uid = ?", "alice"));
      // Pass 1 alone; its error text must match whole, with no stderr text appended.
      Status s = fm_->FindNew(View("alice"), *uc, "alice", true);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.want);
    }
    // Counted after ScopedEnv has restored PATH; the failure is logged once per failed call.
    EXPECT_EQ(capture.Count("fd command failed"), 1);
    EXPECT_TRUE(Catalogue("alice").empty());
  }
}

TEST_F(FileManagerTest, TrainDirPrefix) {
  for (const char* f : {"train/a.txt", "train/sub/b.txt", "other/c.txt", "trainee.txt"}) {
    Write("alice", f, "x");
  }
  logging::Capture capture;
  {
    // Only paths starting with "train/" are kept: trainee.txt shares the letters but not the
    // slash, and other/c.txt is outside.
    ScopedEnv train("RAG_TRAIN_DIR", "train/");
    ASSERT_TRUE(fm_->RunCycle().ok());
  }
  EXPECT_THAT(Paths("alice"), UnorderedElementsAre("train/a.txt", "train/sub/b.txt"));
  // Both passes of the cycle log their completion, and each counts only the 2 files under the
  // prefix.
  EXPECT_EQ(capture.Count("directory scan completed uid=alice"), 2);
  EXPECT_EQ(capture.Count("processed_files=2"), 2);
  // Unset again: everything.
  ASSERT_TRUE(fm_->RunCycle().ok());
  EXPECT_EQ(Catalogue("alice").size(), 4u);
}

TEST_F(FileManagerTest, BatchesOfAThousand) {
  // 2,500 files spread over 7 directories, d0 to d6.
  for (int i = 0; i < 2500; ++i) Write("alice", "d" + std::to_string(i % 7) + "/f" + std::to_string(i), "x");
  // Count the transactions that end through the statement logger.
  auto commits = std::make_shared<std::atomic<int>>(0);
  store::StatementLogger::Options lo;
  lo.level = store::LogLevel::kInfo;
  lo.sink = [commits](const std::string& line) {
    if (line.find("COMMIT") != std::string::npos) ++*commits;
  };
  // Only this manager's statements go through the logging Db.
  NewManager(db().WithLogger(store::StatementLogger(lo)));
  logging::Capture capture;
  auto uc = store::FirstWithDefault<userconfig::UserConfig>(db(), store::Where("uid = ?", "alice"));
  ASSERT_TRUE(fm_->FindNew(View("alice"), *uc, "alice", true).ok());
  EXPECT_EQ(Catalogue("alice").size(), 2500u);
  // Batches of 1,000: commits after 1,000 and 2,000, and a final one for the last 500, makes 3.
  EXPECT_EQ(commits->load(), 3);
  // The batch log shows the running total, not the size of the batch.
  EXPECT_EQ(capture.Count("batch committed uid=alice processed_files=1000"), 1);
  EXPECT_EQ(capture.Count("batch committed uid=alice processed_files=2000"), 1);
  EXPECT_EQ(capture.Count("directory scan completed uid=alice"), 1);
  EXPECT_EQ(capture.Count("processed_files=2500"), 1);
  // Pass 1 reads nothing: no MIME types, no additions.
  EXPECT_EQ(Count("SELECT count(*) FROM file_metadata WHERE mime <> ''"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM file_additions"), 0);
  // An unchanged second pass 1 writes nothing.
  commits->store(0);
  ASSERT_TRUE(fm_->FindNew(View("alice"), *uc, "alice", true).ok());
  // Nothing is new, so no transaction commits, yet the pass still logs its completion with 2,500
  // files, the second such line.
  EXPECT_EQ(commits->load(), 0);
  EXPECT_EQ(capture.Count("processed_files=2500"), 2);
}

TEST_F(FileManagerTest, TwoPassesFillMimeAndAdditions) {
  Write("alice", "notes.txt", "plain ascii text for the detector\n");
  Write("alice", "scan.pdf", MakePdf({PdfPage::kImageOnly, PdfPage::kImageOnly}));
  Write("alice", "text.pdf", MakePdf({PdfPage::kText, PdfPage::kText}));
  Write("alice", "photo.SVG", "<svg/>");
  // One cycle runs pass 1 and pass 2, so MIME types and additions are filled.
  ASSERT_TRUE(fm_->RunCycle().ok());
  auto cat = Catalogue("alice");
  ASSERT_EQ(cat.size(), 4u);
  EXPECT_EQ(cat["notes.txt"].mime, "text/plain");
  EXPECT_EQ(cat["notes.txt"].ext, ".txt");
  EXPECT_EQ(cat["notes.txt"].name, "notes.txt");
  EXPECT_EQ(cat["scan.pdf"].mime, "application/pdf");
  EXPECT_EQ(cat["photo.SVG"].mime, "image/svg+xml");
  // The extension is stored lower-cased even when the file name has it in capitals.
  EXPECT_EQ(cat["photo.SVG"].ext, ".svg");
  struct stat st {};
  ASSERT_EQ(::stat((Home("alice") + "/notes.txt").c_str(), &st), 0);
  EXPECT_EQ(cat["notes.txt"].size, st.st_size);
  // modify_time is compared with the status-change time (st_ctim), not the content time.
  EXPECT_EQ(cat["notes.txt"].modify_time, st.st_ctim.tv_sec);

  // The text file's encoding is not read by a scan: the MIME type handed on was the stored one
  // (empty) when pass 2 began.
  auto notes = AdditionOf("alice", "notes.txt");
  EXPECT_EQ(notes.text_encode, "");
  EXPECT_FALSE(notes.scan_pdf.has_value());
  // Only the PDF whose pages are all images is marked as scanned; a PDF with text, and a file that
  // is not a PDF, keep NULL.
  EXPECT_EQ(AdditionOf("alice", "scan.pdf").scan_pdf, std::optional<bool>(true));
  EXPECT_EQ(AdditionOf("alice", "text.pdf").scan_pdf, std::nullopt);
  EXPECT_EQ(AdditionOf("alice", "photo.SVG").scan_pdf, std::nullopt);
  ExpectSingleRows();

  // An unchanged cycle changes nothing.
  ASSERT_TRUE(fm_->RunCycle().ok());
  auto again = Catalogue("alice");
  // updated_at unchanged for every path shows that no record was rewritten.
  for (const auto& [path, m] : cat) EXPECT_EQ(again[path].updated_at, m.updated_at) << path;
  EXPECT_EQ(Count("SELECT count(*) FROM file_additions"), 4);
}

TEST_F(FileManagerTest, ChangedFilesAreExaminedAgain) {
  Write("alice", "notes.txt", "short\n");
  std::string pdf = Write("alice", "doc.pdf", MakePdf({PdfPage::kImageOnly}));
  std::string chmodded = Write("alice", "mode.txt", "mode\n");
  std::string truncated = Write("alice", "trunc.txt", "some content that will go away\n");
  ASSERT_TRUE(fm_->RunCycle().ok());
  EXPECT_EQ(AdditionOf("alice", "doc.pdf").scan_pdf, std::optional<bool>(true));
  auto before = Catalogue("alice");

  // Size changes: the record is updated and the addition examined again, now with the stored
  // text type, so the encoding is filled; the once-scanned PDF with a text layer becomes false.
  Write("alice", "notes.txt", "a longer text than before, still ascii\n");
  Write("alice", "doc.pdf", MakePdf({PdfPage::kText, PdfPage::kText, PdfPage::kText}));
  ::sleep(1);  // whole seconds: let the status-change time move on
  // chmod moves only the status-change time and keeps the size, so this change is seen through
  // modify_time alone.
  ASSERT_EQ(::chmod(chmodded.c_str(), 0600), 0);
  // Truncating to zero must still count as a change, even though 0 is the default size in MetaRow.
  ASSERT_EQ(::truncate(truncated.c_str(), 0), 0);
  logging::Capture capture;
  ASSERT_TRUE(fm_->RunCycle().ok());
  auto after = Catalogue("alice");
  EXPECT_NE(after["notes.txt"].size, before["notes.txt"].size);
  EXPECT_EQ(AdditionOf("alice", "notes.txt").text_encode, "ascii");
  // Examined again with the new content, the PDF now has a text layer, so scan_pdf turns from true
  // to false.
  EXPECT_EQ(AdditionOf("alice", "doc.pdf").scan_pdf, std::optional<bool>(false));
  EXPECT_GT(after["mode.txt"].modify_time, before["mode.txt"].modify_time);
  EXPECT_EQ(after["mode.txt"].size, before["mode.txt"].size);
  // Mode changed, size same, and still examined again: the encoding is filled now that the stored
  // MIME type is text.
  EXPECT_EQ(AdditionOf("alice", "mode.txt").text_encode, "ascii");  // examined again
  EXPECT_EQ(after["trunc.txt"].size, 0);  // the truncation is recorded
  EXPECT_EQ(capture.Count("file update, update store file addition fp=trunc.txt"), 1);

  // Nothing changed since: no file is examined again.
  ASSERT_TRUE(fm_->RunCycle().ok());
  // The capture began before the changing cycle and holds its four updates (notes, doc, mode,
  // trunc); a fifth would mean a file was examined again with nothing changed.
  EXPECT_EQ(capture.Count("file update, update store file addition"), 4);
  ExpectSingleRows();

  // A file deleted from disk keeps its record.
  ASSERT_EQ(::unlink(pdf.c_str()), 0);
  ASSERT_TRUE(fm_->RunCycle().ok());
  EXPECT_TRUE(Catalogue("alice").contains("doc.pdf"));
}

// In a home at rest pass 2 knows which records lack an addition from the work queue alone; a
// record that loses its addition, a record deleted from the catalogue and a file whose size
// changes are all seen by the next cycle, among many unchanged files.
TEST_F(FileManagerTest, RestingHomeStillSeesEveryChange) {
  // 1,200 files over five directories, d0 to d4.
  for (int i = 0; i < 1200; ++i) Write("alice", "d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt", "x\n");
  ASSERT_TRUE(fm_->RunCycle().ok());
  ASSERT_EQ(Count("SELECT count(*) FROM file_additions"), 1200);
  auto before = Catalogue("alice");

  struct Change {
    const char* path;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"d1/f1.txt",
       [&] {
         // Only the addition is removed; the record stays with its id.
         ASSERT_TRUE(db().Exec("DELETE FROM file_additions WHERE file_id = ?", before["d1/f1.txt"].id).ok());
       }},
      {"d2/f2.txt",
       [&] {
         // Record and addition both removed, so the next cycle must record the file anew with a
         // new id.
         const int64_t id = before["d2/f2.txt"].id;
         ASSERT_TRUE(db().Exec("DELETE FROM file_additions WHERE file_id = ?", id).ok());
         ASSERT_TRUE(db().Exec("DELETE FROM file_metadata WHERE id = ?", id).ok());
       }},
      {"d3/f1003.txt", [&] { Write("alice", "d3/f1003.txt", "a longer line than before\n"); }},
  };
  for (const auto& c : changes) c.apply();
  logging::Capture capture;
  ASSERT_TRUE(fm_->RunCycle().ok());
  auto after = Catalogue("alice");
  ASSERT_EQ(after.size(), 1200u);
  for (const auto& c : changes) {
    SCOPED_TRACE(c.path);
    // Exactly one addition per changed path, whichever way it was lost.
    EXPECT_EQ(Count("SELECT count(*) FROM file_additions a JOIN file_metadata m ON m.id = a.file_id "
                    "WHERE m.uid = 'alice' AND m.path = '" + std::string(c.path) + "'"),
              1);
  }
  EXPECT_NE(after["d2/f2.txt"].id, before["d2/f2.txt"].id);  // recorded again
  // 26 is the length of "a longer line than before\n", 25 characters and a newline.
  EXPECT_EQ(after["d3/f1003.txt"].size, 26);
  EXPECT_EQ(capture.Count("file update, update store file addition fp=d3/f1003.txt"), 1);
  // Only the changed files were examined again.
  EXPECT_EQ(capture.Count("file update, update store file addition"), 2);  // d2/f2 anew, d3/f1003
  EXPECT_EQ(Count("SELECT count(*) FROM file_additions"), 1200);
  ExpectSingleRows();
}

// A file changed on disk is indexed again: a finished, failed or unsupported status goes back to
// "pending" in the pass (or upload) that records the change; an image loses its image rows; a
// file being processed is left alone and re-queued by a later pass; filling an empty MIME type
// is no change.
TEST_F(FileManagerTest, ChangedFilesGoBackToPending) {
  // The image tables are created here so that the removal of image rows can be checked.
  ASSERT_TRUE(store::AutoMigrate<store::ImageEmbeddingV3>(db()).ok());
  ASSERT_TRUE(store::AutoMigrate<store::ImageOcr>(db()).ok());
  struct Case {
    std::string path, status;
    bool change;
    std::string want;  // status after the next cycle
  };
  // Each case gives a status before the change, whether the file's content changes, and the status
  // wanted after one cycle.
  const std::vector<Case> cases = {
      {"edited.txt", "finish", true, "pending"},     {"failed.md", "failed", true, "pending"},
      {"odd.xlsx", "not_supported", true, "pending"}, {"busy.txt", "processing", true, "processing"},
      {"queued.txt", "pending", true, "pending"},    {"same.txt", "finish", false, "finish"},
      {"pic.png", "finish", true, "pending"},        {"kept.png", "finish", false, "finish"},
  };
  for (const auto& c : cases) Write("alice", c.path, "first content of " + c.path + "\n");
  ASSERT_TRUE(fm_->RunCycle().ok());
  auto before = Catalogue("alice");
  auto status_of = [&](const std::string& path) {
    auto rows = db().Query("SELECT status FROM file_embeddings WHERE file_id = ?",
                           Catalogue("alice")[path].id);
    EXPECT_TRUE(rows.ok() && rows->size() == 1) << path;
    return rows.ok() && rows->size() == 1 ? std::string(rows->Text(0, 0)) : "";
  };
  auto image_rows = [&](const std::string& path) {
    const int64_t id = Catalogue("alice")[path].id;
    return Count("SELECT count(*) FROM image_embedding_v3 WHERE file_id = " + std::to_string(id)) +
           Count("SELECT count(*) FROM image_ocrs WHERE file_id = " + std::to_string(id));
  };
  for (const auto& c : cases) {
    const int64_t id = before[c.path].id;
    // Each file gets an embedding row with the given status; end_time is set to a fixed value.
    ASSERT_TRUE(db().Exec("INSERT INTO file_embeddings (file_id, status, end_time) VALUES (?, ?, 7)",
                          id, c.status)
                    .ok());
    // Only the two PNG files get an image embedding of 768 values and an OCR row, so image_rows
    // starts at 2 for each.
    if (c.path.ends_with(".png")) {
      std::vector<float> v(768, 0.5f);
      ASSERT_TRUE(db().Exec("INSERT INTO image_embedding_v3 (file_id, uid, embedding) "
                            "VALUES (?, 'alice', ?)",
                            id, v)
                      .ok());
      ASSERT_TRUE(db().Exec("INSERT INTO image_ocrs (file_id, uid, text) VALUES (?, 'alice', 'x')",
                            id)
                      .ok());
    }
  }
  for (const auto& c : cases) {
    // Longer content gives each changed file a new size as well as a new time.
    if (c.change) Write("alice", c.path, "changed, longer content of " + c.path + "\n");
  }
  ASSERT_TRUE(fm_->RunCycle().ok());
  auto after = Catalogue("alice");
  for (const auto& c : cases) EXPECT_EQ(status_of(c.path), c.want) << c.path;
  EXPECT_EQ(image_rows("pic.png"), 0);
  // The unchanged image keeps both rows; the changed one loses both.
  EXPECT_EQ(image_rows("kept.png"), 2);
  // The file being processed keeps its old size, so the change is still to be seen ...
  EXPECT_EQ(after["busy.txt"].size, before["busy.txt"].size);
  // The file in "processing" is left with its old size recorded, which is what lets a later pass
  // still see its change.
  EXPECT_NE(after["edited.txt"].size, before["edited.txt"].size);
  // ... and once it is done, the next pass sends it back.
  ASSERT_TRUE(db().Exec("UPDATE file_embeddings SET status = 'finish' WHERE file_id = ?",
                        after["busy.txt"].id)
                  .ok());
  ASSERT_TRUE(fm_->RunCycle().ok());
  // Finished now, the stored size still differs from the file, so the next pass records the change
  // and sends it back to pending.
  EXPECT_EQ(status_of("busy.txt"), "pending");
  EXPECT_NE(Catalogue("alice")["busy.txt"].size, before["busy.txt"].size);

  // The upload path records a change the same way.
  ASSERT_TRUE(db().Exec("UPDATE file_embeddings SET status = 'finish' WHERE file_id = ?",
                        after["edited.txt"].id)
                  .ok());
  Write("alice", "edited.txt", "edited once more, and longer again than before\n");
  // The single-file store also used by uploads resets the status of a changed, finished file to
  // pending.
  ASSERT_TRUE(fm_->StoreFileMetadata(View("alice"), "alice", "edited.txt", false).ok());
  EXPECT_EQ(status_of("edited.txt"), "pending");

  // Pass 1 records a new file without its MIME type; pass 2 filling it is no change.
  Write("alice", "late.txt", "late\n");
  // A default-constructed settings record, not the stored one: pass 1 records the file with an
  // empty MIME type.
  ASSERT_TRUE(fm_->FindNew(View("alice"), {}, "alice", true).ok());
  ASSERT_TRUE(db().Exec("INSERT INTO file_embeddings (file_id, status) VALUES (?, 'finish')",
                        Catalogue("alice")["late.txt"].id)
                  .ok());
  ASSERT_TRUE(fm_->FindNew(View("alice"), {}, "alice", false).ok());
  EXPECT_FALSE(Catalogue("alice")["late.txt"].mime.empty());
  // Pass 2 only filled the MIME type, so the finished status is kept.
  EXPECT_EQ(status_of("late.txt"), "finish");
}

TEST_F(FileManagerTest, FailingFileDoesNotLoseItsBatch) {
  for (int i = 0; i < 20; ++i) Write("alice", "ok" + std::to_string(i) + ".txt", "fine\n");
  // Not valid text in the database's encoding: its insert fails at the database.
  Write("alice", "bad\xff.txt", "bad\n");
  Write("alice", "zz-bad\xfe.txt", "bad\n");
  logging::Capture capture;
  ASSERT_TRUE(fm_->RunCycle().ok());
  auto cat = Catalogue("alice");
  EXPECT_EQ(cat.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(cat.contains("ok" + std::to_string(i) + ".txt"));
  EXPECT_EQ(Count("SELECT count(*) FROM file_additions"), 20);
  // Once per pass per bad file.
  EXPECT_EQ(capture.Count("store file metadata error uid=alice"), 4);
  // Each pass reports only the 20 files it stored.
  EXPECT_EQ(capture.Count("processed_files=20"), 2);
  // The failures are handled per file, so the batch's last commit still succeeds.
  EXPECT_EQ(capture.Count("final commit error"), 0);
}

TEST_F(FileManagerTest, BackfillGivesAdditions) {
  Write("alice", "a.txt", "hello\n");
  Write("alice", "scan.pdf", MakePdf({PdfPage::kImageOnly}));
  // Pass 1 only: records without additions.
  auto uc = store::FirstWithDefault<userconfig::UserConfig>(db(), store::Where("uid = ?", "alice"));
  // Pass 1 records paths only, so no file has an addition yet.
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
  // Three records lacked additions: a.txt, scan.pdf and gone.txt.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(AdditionOf("alice", "a.txt").text_encode, "ascii");
  EXPECT_EQ(AdditionOf("alice", "scan.pdf").scan_pdf, std::optional<bool>(true));
  // With no file on disk to read, gone.txt still gets an addition, with scan_pdf NULL.
  EXPECT_EQ(AdditionOf("alice", "gone.txt").scan_pdf, std::nullopt);
  auto none = fm_->BackfillOnce();
  ASSERT_TRUE(none.ok());
  // Nothing left to add: the round returns 0.
  EXPECT_EQ(*none, 0u);
  // A record below the last one handled that lacks its addition (as when an older transaction
  // commits late) is found when the backfill starts over.
  Write("alice", "late.txt", "late\n");
  ASSERT_TRUE(fm_->FindNew(View("alice"), *uc, "alice", true).ok());
  // The new record lies above everything handled so far, so the next round finds it.
  ASSERT_EQ(*fm_->BackfillOnce(), 1u);
  ASSERT_TRUE(db().Exec("DELETE FROM file_additions WHERE file_id = ?", Catalogue("alice")["a.txt"].id).ok());
  // a.txt now lacks its addition while its id lies below the mark, so this round finding it shows
  // the search went back to the start.
  auto again = fm_->BackfillOnce();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 1u);
  EXPECT_EQ(AdditionOf("alice", "a.txt").text_encode, "ascii");
  // Started over and found nothing, it reports 0.
  EXPECT_EQ(*fm_->BackfillOnce(), 0u);
  // Pass 2 afterwards: the MIME types are filled, the additions stay single.
  ASSERT_TRUE(fm_->FindNew(View("alice"), *uc, "alice", false).ok());
  EXPECT_EQ(Catalogue("alice")["scan.pdf"].mime, "application/pdf");
  ExpectSingleRows();
}

// With backfill_batch set to 1 each round gives at most one addition, and the two gaps are far
// apart: f3 near the start, f2400 after more than two thousand complete records.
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
  // One record per round, so each call's count shows exactly which gap it filled.
  options.backfill_batch = 1;
  NewManager(db(), options);
  auto has_addition = [&](const char* path) {
    return Count("SELECT count(*) FROM file_additions a JOIN file_metadata m ON m.id = a.file_id "
                  "WHERE m.path = '" + std::string(path) + "'");
  };
  // The first round starts at the lowest record and reaches f3.
  ASSERT_EQ(*fm_->BackfillOnce(), 1u);  // from the first record: f3
  EXPECT_EQ(has_addition("f3.bin"), 1);
  EXPECT_EQ(has_addition("f2400.bin"), 0);
  // The second round goes on from f3 and must cross some 2,400 complete records to reach f2400.
  ASSERT_EQ(*fm_->BackfillOnce(), 1u);  // on from f3, past complete stretches: f2400
  EXPECT_EQ(has_addition("f2400.bin"), 1);
  EXPECT_EQ(*fm_->BackfillOnce(), 0u);
  // 2,498 additions were inserted by hand and 2 filled by the backfill.
  EXPECT_EQ(Count("SELECT count(*) FROM file_additions"), 2500);
  ExpectSingleRows();
}

// Runs the real commands; before the listing command it runs `on_listing` (in the pass's thread,
// while the pass is under way).
class ListingHookRunner final : public ProcessRunner {
 public:
  // Calls the hook only for the fd listing command, compared by base name so a full path also
  // matches; every command is then run for real.
  Result<ProcessResult> Run(const ProcessOptions& options) const override {
    if (on_listing && !options.argv.empty() && BaseName(options.argv[0]) == kFdCommand) {
      on_listing();
    }
    return SystemProcessRunner::Instance().Run(options);
  }
  // Left empty, Run does no more than the system runner.
  std::function<void()> on_listing;
};

TEST_F(FileManagerTest, BackfillStandsAsideWhileAPassRuns) {
  Write("alice", "a.txt", "a\n");
  Write("alice", "b.txt", "b\n");
  ListingHookRunner runner;
  FileManagerOptions options;
  options.runner = &runner;
  NewManager(db(), options);
  auto uc = store::FirstWithDefault<userconfig::UserConfig>(db(), store::Where("uid = ?", "alice"));
  // Pass 1 alone leaves both records without additions.
  ASSERT_TRUE(fm_->FindNew(View("alice"), *uc, "alice", true).ok());
  ASSERT_EQ(Count("SELECT count(*) FROM file_additions"), 0);

  // Two records lack their additions; a backfill round during a pass takes none of them.
  std::optional<Result<size_t>> during;
  // Runs a backfill round from inside the second pass; the result is kept to be checked once
  // FindNew has returned.
  runner.on_listing = [&] { during.emplace(fm_->BackfillOnce()); };
  ASSERT_TRUE(fm_->FindNew(View("alice"), *uc, "alice", true).ok());
  ASSERT_TRUE(during.has_value());
  ASSERT_TRUE(during->ok());
  // The round ran and succeeded, but it took neither record while the pass was under way.
  EXPECT_EQ(**during, 0u);
  EXPECT_EQ(Count("SELECT count(*) FROM file_additions"), 0);

  // Once the pass is over the backfill goes on.
  runner.on_listing = nullptr;
  auto after = fm_->BackfillOnce();
  ASSERT_TRUE(after.ok());
  // Both additions are given once no pass is running.
  EXPECT_EQ(*after, 2u);
  EXPECT_EQ(Count("SELECT count(*) FROM file_additions"), 2);
  ExpectSingleRows();
}

TEST_F(FileManagerTest, RecordsWrittenAfterTheLoadAreFoundAboveTheMark) {
  // Inserts a bare record and returns its id, or 0 on failure.
  auto insert = [&](const std::string& uid, const std::string& path) {
    auto r = db().Query("INSERT INTO file_metadata (created_at, updated_at, uid, path, name, mime, "
                        "size, modify_time, ext) VALUES (1, 1, ?, ?, ?, '', 1, 1, '.txt') RETURNING id",
                        uid, path, path);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->Get<int64_t>(0, 0).value_or(0) : 0;
  };
  const int64_t a = insert("alice", "a.txt");
  insert("bob", "b.txt");
  // Loads alice's records together with their additions; known_through_id marks the highest id the
  // load has seen.
  auto cat = LoadCatalogue(db(), "alice", CatalogueRead::kRecordsAndAdditions);
  ASSERT_TRUE(cat.ok()) << cat.error().message();
  ASSERT_TRUE(cat->known_through_id.has_value());
  // At least alice's a.txt; bob's b.txt may lie above it too.
  EXPECT_GE(*cat->known_through_id, a);
  EXPECT_EQ(cat->size(), 1u);

  // Written after the load: another record of a.txt (the first one stays the one kept), a new
  // path of alice's, and one of bob's, which is not hers.
  insert("alice", "a.txt");
  const int64_t c = insert("alice", "c.txt");
  const int64_t d = insert("bob", "d.txt");
  auto read_after = [&] {
    return db().Transaction([&](store::Tx& tx) {
      // The user's catalogue is locked inside the transaction before the newer records are read.
      if (Status l = LockUserCatalogue(tx, "alice"); !l.ok()) return l;
      return AddRecordsAfter(tx, "alice", *cat);
    });
  };
  ASSERT_TRUE(read_after().ok());
  // Only c.txt is added: the new a.txt row does not replace the one kept, and bob's d.txt is not
  // read.
  EXPECT_EQ(cat->size(), 2u);
  ASSERT_TRUE(cat->Find("c.txt").has_value());
  EXPECT_EQ(cat->Find("c.txt")->id, c);
  EXPECT_EQ(cat->Find("a.txt")->id, a);
  EXPECT_FALSE(cat->Contains("d.txt"));
  // The mark moves to c, the highest of alice's records, not to bob's d, which is higher still.
  EXPECT_EQ(*cat->known_through_id, c);
  EXPECT_LT(*cat->known_through_id, d);

  // Nothing new: nothing changes; a record written later is found from the moved mark.
  ASSERT_TRUE(read_after().ok());
  EXPECT_EQ(cat->size(), 2u);
  const int64_t e = insert("alice", "e.txt");
  ASSERT_TRUE(read_after().ok());
  EXPECT_EQ(cat->size(), 3u);
  // The record above the moved mark is found, and the mark follows it.
  EXPECT_EQ(*cat->known_through_id, e);
}

TEST_F(FileManagerTest, ConcurrentWritersLeaveSingleRows) {
  // The same file stored from many threads at once.
  Write("alice", "same.txt", "same\n");
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // Eight threads store the same file at once; the single row left shows that concurrent
      // stores of one path do not both insert.
      threads.emplace_back([&] { EXPECT_TRUE(fm_->StoreFileMetadata(View("alice"), "alice", "same.txt", false).ok()); });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(Count("SELECT count(*) FROM file_metadata WHERE path = 'same.txt'"), 1);
  ExpectSingleRows();

  // Scan passes, the backfill and single stores meeting on a tree that grows while they run.
  for (int i = 0; i < 300; ++i) Write("alice", "d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt", "x\n");
  FileManagerOptions options;
  // Small batches and backfill rounds, so many transactions of the passes, the uploads and the
  // backfill overlap.
  options.batch_size = 50;
  options.backfill_batch = 7;
  NewManager(db(), options);
  std::atomic<bool> done{false};
  std::thread backfill([&] {
    while (!done) {
      // Sleeps briefly only when a round added nothing; an error counts as nothing too.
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
  // A second manager on the same database, running its own cycles at the same time as the first.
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
  // Finishes whatever the backfill has left until a round adds nothing.
  while (fm_->BackfillOnce().value_or(0) > 0) {
  }
  // 1 for same.txt, 300 from the tree and 20 uploads makes 321.
  EXPECT_EQ(Count("SELECT count(*) FROM file_metadata"), 321);
  EXPECT_EQ(Count("SELECT count(*) FROM file_additions"), 321);
  ExpectSingleRows();
}

TEST_F(FileManagerTest, LoopsRunAndStop) {
  Write("alice", "a.txt", "a");
  FileManagerOptions options;
  // Cycles follow each other 50 ms apart; the backfill's idle pause is an hour long.
  options.cycle_pause = std::chrono::milliseconds(50);
  options.backfill_idle_pause = std::chrono::milliseconds(3600 * 1000);
  options.start = false;
  auto fm = FileManager::NewFileManager(db(), &users_, um_.get(), settings_, options);
  ASSERT_TRUE(fm.ok());
  (*fm)->Start();
  (*fm)->Start();  // a second start does nothing
  // The limit only guards against a hang.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Polls until the loops have recorded a.txt and given it its addition; the two-minute guard only
  // stops a hang.
  while (Count("SELECT count(*) FROM file_additions") == 0 && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Count("SELECT count(*) FROM file_additions"), 1);
  // The backfill is in its hour-long idle pause: Stop interrupts it.
  auto start = std::chrono::steady_clock::now();
  (*fm)->Stop();
  // Stop returned long before the hour-long pause could end, so it interrupts the pause.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

  // A failed user listing is retried after its pause, not at once: the third attempt cannot
  // come before two pauses have passed.
  users_.Fail(true);
  // options.start is still false from above, so the second manager also waits for Start.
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
  // With a 300 ms pause, the third attempt comes no earlier than 600 ms after start: the first at
  // once, then one pause before each of the next two.
  EXPECT_GE(third_seen - started, 2 * options.uids_retry_pause);
}

class UploadTest : public FileManagerTest {
 protected:
  // The upload routes sit under /file behind the auth middleware, which is given the home root.
  void SetUp() override {
    FileManagerTest::SetUp();
    if (IsSkipped()) return;
    auto group = router_.Group("/file", {http::AuthMiddleware(settings_.user_home_dir)});
    fm_->Register(group);
    server_ = std::make_unique<http::testing::TestServer>(router_);
  }
  void TearDown() override {
    // The server goes before the base teardown, so no request can reach a destroyed manager.
    server_.reset();
    FileManagerTest::TearDown();
  }
  // Posts a multipart form as the given user, who is named in the user header.
  httplib::Result Upload(const std::string& uid, httplib::MultipartFormDataItems items) {
    auto client = server_->Client();
    return client.Post("/file/upload", {{http::kUserHeader, uid}}, items);
  }
  // The names of the files directly in the user's home, without descending into subdirectories.
  std::vector<std::string> HomeFiles(const std::string& uid) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Home(uid))) out.push_back(e.path().filename().string());
    return out;
  }

  http::Router router_;
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(UploadTest, StoresAndCataloguesAtOnce) {
  fs::create_directories(Home("alice"));
  // A UUID in lower-case hex, in its 36-character text form.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  struct Case {
    std::string client_name;
    std::string content;
    std::string want_suffix;  // after the UUID
    std::string want_ext, want_mime, want_encode;
    std::optional<bool> want_scan;
  };
  // Each case gives the name sent by the client, the content, the suffix wanted after the UUID,
  // and the wanted extension, MIME type, encoding and scan flag. Directory parts of the client
  // name are dropped, and the suffix keeps the client's capitals while the stored ext is
  // lower-cased.
  const std::vector<Case> cases = {
      {"Report.PDF", MakePdf({PdfPage::kImageOnly}), ".PDF", ".pdf", "application/pdf", "", true},
      {"notes.txt", "uploaded plain text\n", ".txt", ".txt", "text/plain", "ascii", std::nullopt},
      {"../../../etc/evil.sh", "#!/bin/sh\necho hi\n", ".sh", ".sh", "text/x-shellscript", "ascii",
       std::nullopt},
      {"C:\\Users\\x\\photo.JPG", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11), ".JPG", ".jpg",
       "image/jpeg", "", std::nullopt},
      {"README", "no extension\n", "", "", "text/plain", "ascii", std::nullopt},
  };
  for (const auto& c : cases) {
    auto before = HomeFiles("alice");
    // An extra form field comes before the file, and the declared part type is octet-stream; the
    // MIME type wanted is the one the content shows.
    auto res = Upload("alice", {{"other", "value", "", ""}, {"file", c.content, c.client_name, "application/octet-stream"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << c.client_name << ": " << res->body;
    EXPECT_EQ(res->body, "");
    auto after = HomeFiles("alice");
    // Each upload adds one file to the home, found as the one name not there before.
    ASSERT_EQ(after.size(), before.size() + 1) << c.client_name;
    std::string stored;
    for (const auto& f : after) {
      if (std::find(before.begin(), before.end(), f) == before.end()) stored = f;
    }
    // 36 is the length of the UUID text, so ".PDF" gives 40 and README, with no suffix, gives 36.
    ASSERT_EQ(stored.size(), 36 + c.want_suffix.size()) << stored;
    EXPECT_TRUE(std::regex_match(stored.substr(0, 36), uuid)) << stored;
    EXPECT_EQ(stored.substr(36), c.want_suffix);
    std::ifstream in(Home("alice") + "/" + stored, std::ios::binary);
    // The stored bytes equal the upload, including the JPEG's embedded zero bytes.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);

    auto cat = Catalogue("alice");
    ASSERT_TRUE(cat.contains(stored)) << stored;
    EXPECT_EQ(cat[stored].ext, c.want_ext);
    EXPECT_EQ(cat[stored].mime, c.want_mime) << c.client_name;
    EXPECT_EQ(cat[stored].size, static_cast<int64_t>(c.content.size()));
    auto add = AdditionOf("alice", stored);
    EXPECT_EQ(add.text_encode, c.want_encode) << c.client_name;
    EXPECT_EQ(add.scan_pdf, c.want_scan) << c.client_name;
  }
  // The "../../../etc" client name made no directory outside the home.
  EXPECT_FALSE(fs::exists(homes_.path() + "/etc"));
  ExpectSingleRows();
}

TEST_F(UploadTest, Failures) {
  fs::create_directories(Home("alice"));
  auto client = server_->Client();
  struct Case {
    std::string what;
    std::function<httplib::Result()> send;
    std::string body;
  };
  // Each case sends a bad request and gives the exact body wanted, or an empty string where any
  // non-empty body will do.
  const std::vector<Case> cases = {
      {"no file field", [&] { return Upload("alice", {{"other", "x", "", ""}}); }, "http: no such file"},
      {"file field without a file name",
       [&] { return Upload("alice", {{"file", "x", "", ""}}); }, "http: no such file"},
      {"not multipart",
       [&] { return client.Post("/file/upload", {{http::kUserHeader, "alice"}}, "x", "text/plain"); },
       "request Content-Type isn't multipart/form-data"},
      {"home directory missing", [&] { return Upload("nobody", {{"file", "x", "a.txt", ""}}); }, ""},
  };
  for (const auto& c : cases) {
    auto res = c.send();
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 400) << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body) << c.what;
    }
    // Every failure explains itself in the body.
    EXPECT_FALSE(res->body.empty()) << c.what;
  }
  // No failed request left a file behind or a record in the catalogue.
  EXPECT_TRUE(HomeFiles("alice").empty());
  EXPECT_EQ(Count("SELECT count(*) FROM file_metadata"), 0);
}

TEST_F(UploadTest, LargeUploadIsStreamed) {
  fs::create_directories(Home("alice"));
  // 8 << 20 is 8,388,608 bytes.
  std::string big(8 << 20, 'a');
  // A newline every 4,096 bytes keeps the content text split into lines.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
  auto res = Upload("alice", {{"file", big, "big.txt", "text/plain"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  auto files = HomeFiles("alice");
  ASSERT_EQ(files.size(), 1u);
  // The stored file has every byte of the upload.
  EXPECT_EQ(fs::file_size(Home("alice") + "/" + files[0]), big.size());
}

}  // namespace
}  // namespace semsearch::catalog
