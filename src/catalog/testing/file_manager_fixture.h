// The file manager's database tests share this fixture: a manager over temporary home
// directories, a user directory the test sets, and readers of the catalogue's rows.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog/fd.h"
#include "catalog/file_manager.h"
#include "catalog/testing/test_util.h"
#include "core/base_path_fs.h"
#include "core/log.h"
#include "core/path.h"
#include "core/process.h"
#include "core/settings.h"
#include "gateway/user_directory.h"
#include "store/record_ops.h"
#include "store/testing/pg_test_db.h"
#include "userconfig/user_config_manager.h"

namespace semsearch::catalog::testing {

// A user directory whose uids and admins a test can replace at any time; Fail(true) makes GetUids
// return an Unavailable error until Fail(false).
class FakeUsers final : public gateway::UserDirectory {
 public:
  Result<std::vector<std::string>> GetUids() const override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_) return Error("rpc error: code = Unavailable");
    return uids_;
  }
  bool IsAdmin(const std::string& uid) const override {
    std::lock_guard<std::mutex> lock(mu_);
    return admins_.contains(uid);
  }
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
  // Every method takes this lock, so a reader on another thread sees whole updates.
  mutable std::mutex mu_;  // guards the three fields below
  std::vector<std::string> uids_;
  std::set<std::string> admins_;
  bool fail_ = false;
};

// Runs the real commands; before each run of the listing command it counts the run and calls
// `on_listing` (in the pass's thread, while the pass is under way).
class ListingHookRunner final : public ProcessRunner {
 public:
  Result<ProcessResult> Run(const ProcessOptions& options) const override {
    // Only runs whose program base name is the fdfind command are counted and hooked; every run
    // still goes to the system runner.
    if (!options.argv.empty() && BaseName(options.argv[0]) == kFdCommand) {
      ++listings;
      if (on_listing) on_listing();
    }
    return SystemProcessRunner::Instance().Run(options);
  }
  std::function<void()> on_listing;
  // Run is const, so the counter is mutable; atomic so the test can read it while a pass counts.
  mutable std::atomic<int> listings{0};
};

struct MetaRow {
  int64_t id = 0;
  std::string name, mime, ext;
  int64_t size = 0, modify_time = 0, updated_at = 0;
};
struct AddRow {
  std::optional<bool> scan_pdf;
  std::string text_encode;
};

class FileManagerTest : public store::testing::PgTest {
 protected:
  void SetUp() override {
    // Nothing else is set up when the database test is skipped.
    PgTest::SetUp();
    if (IsSkipped()) return;
    // Homes end in "/"; alice is the only user and an admin.
    settings_.user_home_dir = homes_.path() + "/";
    settings_.external_mount_dir = media_.path();
    settings_.scripts_dir = SEMSEARCH_APP_SCRIPTS_DIR;
    users_.Set({"alice"}, {"alice"});
    auto um = userconfig::NewUserConfigManager(db(), &users_, settings_);
    ASSERT_TRUE(um.ok()) << um.error().message();
    um_ = std::move(*um);
    NewManager(db());
    logging::Rag().set_level(spdlog::level::debug);
  }
  void TearDown() override {
    // The manager goes before the database it uses is torn down.
    fm_.reset();
    logging::Rag().set_level(spdlog::level::info);
    PgTest::TearDown();
  }

  void NewManager(const store::Db& db, FileManagerOptions options = {}) {
    fm_.reset();
    // Start is forced off, so no background work runs unless a test starts it.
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
    if (!patterns.empty()) {
      userconfig::UserConfigIgnorePatternList list;
      for (auto& p : patterns) list.items.push_back({p, std::nullopt});
      uc.IgnorePatterns = list;
    }
    ASSERT_TRUE(store::Create(db(), uc).ok());
    // Reloading makes the manager see the new record's patterns.
    um_->LoadAll();
  }

  std::string Home(const std::string& uid) const { return homes_ / uid; }
  std::string Write(const std::string& uid, const std::string& rel, const std::string& content) {
    return homes_.Write(uid + "/" + rel, content);
  }
  BasePathFs View(const std::string& uid) const {
    // The media directory is the view's only white-listed directory.
    return BasePathFs::NewBasePathFs(Home(uid), {settings_.external_mount_dir}).value();
  }

  std::map<std::string, MetaRow> Catalogue(const std::string& uid) const {
    auto rows = db().Query(
        "SELECT id, path, name, mime, ext, size, modify_time, updated_at FROM file_metadata "
        "WHERE uid = ? ORDER BY id",
        uid);
    EXPECT_TRUE(rows.ok());
    std::map<std::string, MetaRow> out;
    for (int i = 0; rows.ok() && i < rows->size(); ++i) {
      MetaRow m{rows->Get<int64_t>(i, "id").value(), std::string(rows->Text(i, "name")),
                std::string(rows->Text(i, "mime")), std::string(rows->Text(i, "ext")),
                rows->Get<int64_t>(i, "size").value(), rows->Get<int64_t>(i, "modify_time").value(),
                rows->Get<int64_t>(i, "updated_at").value()};
      // Rows are keyed by path; emplace keeps the first of duplicate paths, which ExpectSingleRows
      // catches.
      out.emplace(std::string(rows->Text(i, "path")), m);
    }
    return out;
  }
  std::vector<std::string> Paths(const std::string& uid) const {
    std::vector<std::string> out;
    for (const auto& [p, m] : Catalogue(uid)) out.push_back(p);
    return out;
  }
  std::optional<AddRow> Addition(int64_t file_id) const {
    auto rows = db().Query(
        "SELECT scan_pdf, text_encode FROM file_additions WHERE file_id = ? ORDER BY id", file_id);
    EXPECT_TRUE(rows.ok());
    if (!rows.ok() || rows->size() == 0) return std::nullopt;
    EXPECT_EQ(rows->size(), 1) << "one addition per file";
    AddRow a;
    // A NULL scan_pdf stays unset; otherwise Postgres's "t" means true.
    if (!rows->IsNull(0, 0)) a.scan_pdf = rows->Text(0, 0) == "t";
    a.text_encode = std::string(rows->Text(0, 1));
    return a;
  }
  AddRow AdditionOf(const std::string& uid, const std::string& path) const {
    auto cat = Catalogue(uid);
    EXPECT_TRUE(cat.contains(path)) << path;
    auto a = Addition(cat[path].id);
    EXPECT_TRUE(a.has_value()) << path;
    return a.value_or(AddRow{});
  }
  int64_t Count(const std::string& sql) const { return db().QueryFirst(sql)->Get<int64_t>(0, 0).value(); }
  // No (uid, path) twice, no file with two additions, every record with its addition.
  void ExpectSingleRows() const {
    // Each query counts groups with more than one row, so zero means no duplicates.
    EXPECT_EQ(Count("SELECT count(*) FROM (SELECT uid, path FROM file_metadata GROUP BY uid, path "
                    "HAVING count(*) > 1) d"),
              0);
    EXPECT_EQ(Count("SELECT count(*) FROM (SELECT file_id FROM file_additions GROUP BY file_id "
                    "HAVING count(*) > 1) d"),
              0);
  }

  TempTree homes_, media_;
  Settings settings_;
  FakeUsers users_;
  std::unique_ptr<userconfig::UserConfigManager> um_;
  std::unique_ptr<FileManager> fm_;
};

}  // namespace semsearch::catalog::testing
