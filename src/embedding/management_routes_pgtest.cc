/*
 * Tests the embedding management routes end to end against a PostgreSQL test database. The fixture
 * migrates the catalogue, OCR and caption tables. Serve wires up a progress source, the routes, an
 * auth-guarded "/embedding" group and a test HTTP server. Tests then insert rows with AddFile and
 * SetStatus and call the routes as the user named in the X-Zq-User-Id header. Progress tests swap
 * in wrapping or empty sources to count refreshes or withhold the record. RebuildPgTest instead
 * captures every logged statement, so the rebuild tests can count the REINDEX statements the index
 * manager issues.
 */
#include "embedding/management_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/middleware.h"
#include "http/testing/test_server.h"
#include "catalog/catalogue_store.h"
#include "store/records.h"
#include "store/schema.h"
#include "store/testing/pg_test_db.h"
#include "vindex/embedding_schema.h"
#include "vindex/pg_index_manager.h"

namespace semsearch::embedding {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Counts refreshes, notes when each began, and passes them to the database source.
class CountingSource : public ProgressSource {
 public:
  explicit CountingSource(ProgressSource& inner) : inner_(inner) {}
  // The start time is taken before delegating, so Began records when each refresh started, not
  // when it ended. The count rises only after the inner refresh returns.
  void RefreshProgress(const std::string& uid) override {
    const auto began = std::chrono::steady_clock::now();
    inner_.RefreshProgress(uid);
    // began_ and the counter change under mu_, so a waiter woken by notify_all sees both.
    std::lock_guard<std::mutex> lock(mu_);
    began_.push_back(began);
    refreshes++;
    cv_.notify_all();
  }
  std::optional<nlohmann::ordered_json> ProgressJson(const std::string& uid) override {
    return inner_.ProgressJson(uid);
  }
  // Waits until `n` refreshes have ended; the limit only guards against a hang.
  bool WaitForRefreshes(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is rechecked on every wakeup. The result is false only if 60 seconds pass
    // first.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return refreshes.load() >= n; });
  }
  std::chrono::steady_clock::time_point Began(int i) {
    std::lock_guard<std::mutex> lock(mu_);
    // at throws if fewer than i+1 refreshes have been recorded.
    return began_.at(i);
  }
  // The counter is atomic so tests can read it without taking mu_.
  std::atomic<int> refreshes{0};

 private:
  ProgressSource& inner_;
  std::mutex mu_;  // guards began_
  std::condition_variable cv_;
  std::vector<std::chrono::steady_clock::time_point> began_;
};

// A source whose refresh never creates a record.
class EmptySource : public ProgressSource {
 public:
  void RefreshProgress(const std::string&) override {}
  // ProgressJson is always empty, so HandleProgress answers 400.
  std::optional<nlohmann::ordered_json> ProgressJson(const std::string&) override {
    return std::nullopt;
  }
};

class ManagementRoutesPgTest : public store::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // Nothing else is set up when the base fixture has skipped.
    if (IsSkipped()) return;
    ASSERT_TRUE(catalog::InitFileManager(db()).ok());
    ASSERT_TRUE(store::AutoMigrate<store::ImageOcr>(db()).ok());
    ASSERT_TRUE(store::AutoMigrate<store::VideoKeyframeCaptionEmbeddingV3>(db()).ok());
    // Status ids and file ids must differ, so that a mix-up of the two shows.
    ASSERT_TRUE(db().Exec("SELECT setval(pg_get_serial_sequence('file_embeddings', 'id'), 500)").ok());
  }

  // Serves the routes with a source and options of the test's choice.
  void Serve(ProgressSource* source = nullptr, ManagementRoutesOptions options = {}) {
    // The database source is always built, even when the test passes its own, because some tests
    // call source_ directly to refresh outside the throttle.
    source_ = std::make_unique<DbProgressSource>(db(), cache_);
    routes_ = std::make_unique<ManagementRoutes>(db(), source ? *source : *source_,
                                                 [this] { rebuilds_++; }, options);
    router_ = std::make_unique<http::Router>();
    auto group = router_->Group("/embedding", {http::AuthMiddleware("/tmp/semsearch-test-home/")});
    // A search handler that answers "search" shows that Register places the route inside the
    // group.
    routes_->Register(group, [](http::Context& c) { c.String(200, "search"); });
    server_ = std::make_unique<http::testing::TestServer>(*router_);
  }

  httplib::Result Get(const std::string& path, const std::string& uid = "alice") {
    // The uid travels in this header, which the group's auth middleware reads. Without the header
    // the routes answer 401.
    return server_->Client().Get(path, {{"X-Zq-User-Id", uid}});
  }
  httplib::Result Post(const std::string& path, const std::string& body,
                       const std::string& uid = "alice") {
    return server_->Client().Post(path, {{"X-Zq-User-Id", uid}}, body, "application/json");
  }
  json GetJson(const std::string& path, const std::string& uid = "alice") {
    auto res = Get(path, uid);
    EXPECT_TRUE(res);
    // After recording the failure, the helper returns JSON null instead of parsing a missing body.
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    return json::parse(res->body);
  }

  int64_t AddFile(const std::string& uid, const std::string& path, int64_t size) {
    // The extension is everything from the last '.', so every path passed must contain one.
    // created_at 1, updated_at 2 and modify_time 3 are fixed so that replies can be checked
    // exactly.
    std::string ext = path.substr(path.rfind('.'));
    auto rows = db().Query(
        "INSERT INTO file_metadata (created_at, updated_at, uid, path, name, mime, size, "
        "modify_time, sha256, ext) VALUES (1, 2, ?, ?, ?, 'application/octet-stream', ?, 3, '', ?) "
        "RETURNING id",
        uid, path, path, size, ext);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    return rows->Get<int64_t>(0, 0).value();
  }
  int64_t SetStatus(int64_t file_id, const std::string& status,
                    std::optional<std::string> error = std::nullopt, int64_t begin = 0) {
    // Status records get created_at 10, updated_at 11 and end_time 0. A missing error is stored as
    // NULL.
    auto rows = db().Query(
        "INSERT INTO file_embeddings (created_at, updated_at, file_id, status, error, begin_time, "
        "end_time) VALUES (10, 11, ?, ?, ?, ?, 0) RETURNING id",
        file_id, status, error, begin);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    return rows->Get<int64_t>(0, 0).value();
  }
  std::string Scalar(const std::string& sql) {
    auto rows = db().Query(store::Sql(sql));
    EXPECT_TRUE(rows.ok()) << sql;
    if (!rows.ok() || rows->empty()) return "<none>";
    return rows->IsNull(0, 0) ? "<null>" : std::string(rows->Text(0, 0));
  }

  // Members are destroyed in reverse order: server_ stops first, then the router and routes go,
  // and source_ and cache_ go last. So nothing the server can still call has been destroyed.
  ProgressRecordCache cache_;
  std::unique_ptr<DbProgressSource> source_;
  std::atomic<int> rebuilds_{0};
  std::unique_ptr<ManagementRoutes> routes_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(ManagementRoutesPgTest, ProgressFiguresOfCatalogue) {
  Serve();
  // No files: all zero, database loaded, no index builds listed.
  json empty = GetJson("/embedding/progress", "nobody");
  EXPECT_EQ(empty, json::parse(R"({"total_files":0,"processed_files":0,"total_size":0,
      "processed_size":0,"mark_file":"","pending_files":0,"pendinged_size":0,"failed_files":0,
      "failed_size":0,"current_file":"","current_file_begin_at":"","db_loaded":true,
      "db_load_percent":100,"db_index_progress":null,"try_skip_files":0,"try_skip_sizes":0})"));

  AddFile("alice", "a.xlsx", 100);   // unsupported, unscheduled: try-skip
  AddFile("alice", "b.docx", 200);   // supported, unscheduled
  AddFile("alice", "c.zip", 400);    // unsupported, unscheduled: try-skip
  SetStatus(AddFile("alice", "d.pdf", 1000), "finish");
  SetStatus(AddFile("alice", "e.txt", 2000), "failed", "boom");
  SetStatus(AddFile("alice", "f.mp4", 4000), "pending");
  SetStatus(AddFile("alice", "g.jpg", 8000), "processing");
  SetStatus(AddFile("alice", "h.bin", 16000), "not_supported");
  SetStatus(AddFile("bob", "x.txt", 32000), "failed");
  AddFile("bob", "y.zip", 64000);

  // Alice's eight files total 100+200+400+1000+2000+4000+8000+16000 = 31700 bytes. Bob's two files
  // are excluded.
  json p = GetJson("/embedding/progress");
  EXPECT_EQ(p["total_files"], 8);
  EXPECT_EQ(p["total_size"], 31700);
  // Only the unscheduled, unsupported files a.xlsx and c.zip count as try-skips: 2 files and
  // 100+400 = 500 bytes.
  EXPECT_EQ(p["try_skip_files"], 2);
  EXPECT_EQ(p["try_skip_sizes"], 500);
  // Processed counts the two try-skips plus the finished, failed and not_supported files. The
  // unscheduled b.docx and the pending and processing files are not counted.
  EXPECT_EQ(p["processed_files"], 2 + 3);
  EXPECT_EQ(p["processed_size"], 500 + 1000 + 2000 + 16000);
  EXPECT_EQ(p["pending_files"], 1);
  EXPECT_EQ(p["pendinged_size"], 4000);
  EXPECT_EQ(p["failed_files"], 1);
  EXPECT_EQ(p["failed_size"], 2000);
  // Although e.txt failed with "boom", the progress figures carry no error_message key.
  EXPECT_FALSE(p.contains("error_message"));
}

TEST_F(ManagementRoutesPgTest, ProgressNotReadyWithoutRecord) {
  EmptySource empty;
  Serve(&empty);
  auto res = Get("/embedding/progress");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(json::parse(res->body), json::parse(R"({"err":"progress not ready."})"));
}

TEST_F(ManagementRoutesPgTest, ProgressThrottledToOneRefreshPerIntervalPlusTrailing) {
  DbProgressSource db_source(db(), cache_);
  CountingSource counting(db_source);
  Serve(&counting);  // the default interval of 5 seconds
  AddFile("alice", "a.txt", 1);

  // t0 is taken before the first request, so the trailing refresh is measured from no later than
  // the start of the window.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(GetJson("/embedding/progress")["total_files"], 1);
  EXPECT_EQ(counting.refreshes.load(), 1);

  AddFile("alice", "b.txt", 1);
  std::this_thread::sleep_for(milliseconds(1000));
  // b.txt has been added, but no refresh runs within the window, so the cached count of 1 comes
  // back.
  EXPECT_EQ(GetJson("/embedding/progress")["total_files"], 1);  // the cached figures
  EXPECT_EQ(counting.refreshes.load(), 1);

  // The trailing refresh comes without another request at the end of the 5-second window that
  // began with the first one: never before it, and not much later (room for a busy machine).
  ASSERT_TRUE(counting.WaitForRefreshes(2));
  // The trailing refresh starts at least 5 s after t0 and, with slack, within 9 s.
  EXPECT_GE(counting.Began(1) - t0, milliseconds(5000));
  EXPECT_LT(counting.Began(1) - t0, milliseconds(9000));
  EXPECT_EQ(cache_.Get("alice")->Counters.TotalFiles, 2);
  // Within the window after the trailing run: the refreshed record, no new refresh.
  EXPECT_EQ(GetJson("/embedding/progress")["total_files"], 2);
  EXPECT_EQ(counting.refreshes.load(), 2);
  // Another user has a throttle of their own.
  EXPECT_EQ(GetJson("/embedding/progress", "bob")["total_files"], 0);
  EXPECT_EQ(counting.refreshes.load(), 3);
  // The routes (and the trailing run the last request armed) end before the counting source.
  server_.reset();
  routes_.reset();
}

TEST_F(ManagementRoutesPgTest, ProgressShowsRunningIndexBuild) {
  Serve();
  ASSERT_TRUE(db().Exec("CREATE TABLE build_probe (v int)").ok());
  // An open writing transaction makes CREATE INDEX CONCURRENTLY wait in its first phase.
  auto tx = db().Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Exec("INSERT INTO build_probe VALUES (1)").ok());
  // The build runs on its own thread because it blocks until the transaction commits.
  std::thread build([this] {
    EXPECT_TRUE(db().Exec("CREATE INDEX CONCURRENTLY build_probe_idx ON build_probe (v)").ok());
  });
  json p;
  // Polls up to 100 times at 100 ms, about 10 s, until the build shows in the progress view for
  // this database. The test goes on even if it never shows.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    if (Scalar("SELECT count(*) FROM pg_stat_progress_create_index WHERE datid = "
               "(SELECT oid FROM pg_database WHERE datname = current_database())") != "0") {
      break;
    }
  }
  // Direct refresh, so the throttle's window does not matter.
  source_->RefreshProgress("alice");
  // The figures are captured before the commit, so they reflect the build while it is still
  // waiting.
  p = cache_.GetJson("alice").value();
  ASSERT_TRUE(tx->Commit().ok());
  build.join();

  // A running build reports the database as not loaded at 0 percent, with one entry naming the
  // command and the index definition.
  EXPECT_EQ(p["db_loaded"], false);
  EXPECT_EQ(p["db_load_percent"], 0);
  ASSERT_TRUE(p["db_index_progress"].is_array());
  ASSERT_EQ(p["db_index_progress"].size(), 1u);
  EXPECT_EQ(p["db_index_progress"][0]["command"], "CREATE INDEX CONCURRENTLY");
  EXPECT_NE(p["db_index_progress"][0]["index_def"].get<std::string>().find("build_probe_idx"),
            std::string::npos);

  // Once the build has finished, a second refresh reports the database as loaded at 100 with no
  // build list.
  source_->RefreshProgress("alice");
  p = cache_.GetJson("alice").value();
  EXPECT_EQ(p["db_loaded"], true);
  EXPECT_EQ(p["db_load_percent"], 100);
  EXPECT_TRUE(p["db_index_progress"].is_null());
}

TEST_F(ManagementRoutesPgTest, ProgressIgnoresIndexBuildsOfOtherDatabases) {
  Serve();
  // A second database on the same server runs its own build, which this database's progress must
  // not count.
  auto other = store::testing::PgTestDatabase::Create();
  ASSERT_TRUE(other.ok()) << other.error().message();
  const store::Db& odb = (*other)->db();
  ASSERT_TRUE(odb.Exec("CREATE TABLE build_probe (v int)").ok());
  // An open writing transaction holds the other database's build in its first phase.
  auto tx = odb.Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Exec("INSERT INTO build_probe VALUES (1)").ok());
  std::thread build([&odb] {
    EXPECT_TRUE(odb.Exec("CREATE INDEX CONCURRENTLY build_probe_idx ON build_probe (v)").ok());
  });
  bool seen = false;
  // Up to 300 polls of 100 ms, about 30 s, watch from this database by joining on the other
  // database's name.
  for (int i = 0; i < 300 && !seen; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    auto rows = db().Query(
        "SELECT count(*) FROM pg_stat_progress_create_index p JOIN pg_database d ON d.oid = p.datid "
        "WHERE d.datname = ?",
        (*other)->name());
    seen = rows.ok() && rows->Get<int64_t>(0, 0).value_or(0) > 0;
  }
  source_->RefreshProgress("alice");
  json p = cache_.GetJson("alice").value();
  ASSERT_TRUE(tx->Commit().ok());
  build.join();

  // Checked only after the commit and join, so a failing assertion never returns while the build
  // thread is still blocked and joinable.
  ASSERT_TRUE(seen) << "the other database's build never showed";
  EXPECT_EQ(p["db_loaded"], true);
  EXPECT_EQ(p["db_load_percent"], 100);
  EXPECT_TRUE(p["db_index_progress"].is_null()) << p.dump();
}

// Checks the pagination figures and sort orders of the processed listing for five of alice's
// files. Bob's finished file must stay out, so total is always 5.
TEST_F(ManagementRoutesPgTest, ProcessedPagesAndSorting) {
  Serve();
  std::vector<int64_t> files, statuses;
  for (const char* path : {"c.txt", "a.txt", "e.txt", "b.txt", "d.txt"}) {
    files.push_back(AddFile("alice", path, 10));
  }
  // Status records created in reverse order, so their ids run against the file ids.
  for (int i = 4; i >= 0; --i) statuses.insert(statuses.begin(), SetStatus(files[i], "finish"));
  SetStatus(AddFile("bob", "z.txt", 10), "finish");

  struct Case {
    std::string query;
    int64_t page, size, total_pages, max_page, visible;
    bool first, last;
  };
  // Page numbers start at 0. 5 rows at size 2 span pages 0 to 2, with page 2 holding one row and
  // marked last. An unparseable page reads as 0 and size 0 as 10. Page 7 is past the end, empty
  // and neither first nor last.
  const Case cases[] = {
      {"?page=1&size=2", 1, 2, 3, 2, 2, false, false},
      {"?page=2&size=2", 2, 2, 3, 2, 1, false, true},
      {"?page=0&size=2", 0, 2, 3, 2, 2, true, false},
      {"?page=x&size=0", 0, 10, 1, 0, 5, true, true},
      {"?page=7&size=2", 7, 2, 3, 2, 0, false, false},
  };
  for (const auto& tc : cases) {
    json j = GetJson("/embedding/processed" + tc.query);
    EXPECT_EQ(j["total"], 5) << tc.query;
    EXPECT_EQ(j["page"], tc.page) << tc.query;
    EXPECT_EQ(j["size"], tc.size) << tc.query;
    EXPECT_EQ(j["total_pages"], tc.total_pages) << tc.query;
    EXPECT_EQ(j["max_page"], tc.max_page) << tc.query;
    EXPECT_EQ(j["visible"], tc.visible) << tc.query;
    EXPECT_EQ(j["items"].size(), static_cast<size_t>(tc.visible)) << tc.query;
    EXPECT_EQ(j["first"], tc.first) << tc.query;
    EXPECT_EQ(j["last"], tc.last) << tc.query;
  }

  auto paths = [&](const std::string& query) {
    std::vector<std::string> out;
    const json page = GetJson("/embedding/processed" + query);
    for (const auto& item : page["items"]) {
      out.push_back(item["file_metadata"]["path"]);
    }
    return out;
  };
  EXPECT_EQ(paths("?sort=path"), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}));
  EXPECT_EQ(paths("?sort=path&order=DESC&size=2"), (std::vector<std::string>{"e.txt", "d.txt"}));
  // Descending order splits into e,d / c,b / a, so page 2 is a.txt alone.
  EXPECT_EQ(paths("?sort=-path&page=2&size=2"), (std::vector<std::string>{"a.txt"}));
  // "%25d%25" is the URL-encoded pattern %d%.
  EXPECT_EQ(paths(R"(?sort=path&filters=["path","like","%25d%25"])"), (std::vector<std::string>{"d.txt"}));
  // Columns both tables have: the plain name is the file's, "file_embeddings.<name>" the status
  // record's (whose ids run the other way).
  const std::vector<std::string> by_file_id{"c.txt", "a.txt", "e.txt", "b.txt", "d.txt"};
  EXPECT_EQ(paths("?sort=id"), by_file_id);
  EXPECT_EQ(paths("?sort=-file_embeddings.id"), by_file_id);
  // The first status id went to d.txt and the next to b.txt.
  EXPECT_EQ(paths("?sort=file_embeddings.id&size=2"), (std::vector<std::string>{"d.txt", "b.txt"}));
  // %3D is '='. statuses[2] and files[2] both point at e.txt.
  EXPECT_EQ(paths("?sort=path&filters=" + std::string(R"(["file_embeddings.id","%3D",)") +
                  std::to_string(statuses[2]) + "]"),
            (std::vector<std::string>{"e.txt"}));
  EXPECT_EQ(paths("?sort=path&filters=" + std::string(R"(["id","%3D",)") + std::to_string(files[2]) + "]"),
            (std::vector<std::string>{"e.txt"}));

  // Each half carries its own table's header values.
  json items = GetJson("/embedding/processed?sort=path&size=1")["items"];
  ASSERT_EQ(items.size(), 1u);
  // a.txt is files[1]. Its file half shows created_at 1 from AddFile, and its status half shows 10
  // from SetStatus.
  EXPECT_EQ(items[0]["file_metadata"]["id"], files[1]);
  EXPECT_EQ(items[0]["file_metadata"]["createdAt"], 1);
  EXPECT_EQ(items[0]["file_embeddings"]["id"], statuses[1]);
  EXPECT_EQ(items[0]["file_embeddings"]["createdAt"], 10);
  EXPECT_EQ(items[0]["file_embeddings"]["status"], "finish");

  // Nobody's listing is empty.
  json none = GetJson("/embedding/processed", "nobody");
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(none["items"], json::array());
}

// Each bad name yields 400 with an err text naming it. "file_metadata.id" is refused while
// "file_embeddings.id" is accepted. In a compound filter, the unknown column in its last clause is
// the one reported.
TEST_F(ManagementRoutesPgTest, ProcessedAnswersUnknownColumnsWith400) {
  Serve();
  SetStatus(AddFile("alice", "a.txt", 10), "finish");
  struct Case {
    std::string query;
    std::string err;
  };
  const Case cases[] = {
      {"?sort=nope", "unknown column: nope"},
      {"?sort=path,-bogus", "unknown column: bogus"},
      {"?sort=file_metadata.id", "unknown column: file_metadata.id"},
      {R"(?filters=["nope","=",1])", "unknown column: nope"},
      {R"(?sort=path&filters=[["status","=","finish"],["and"],["sizes",">",1]])",
       "unknown column: sizes"},
      {"?filters=not-json", "invalid filters"},
  };
  for (const auto& tc : cases) {
    auto res = Get("/embedding/processed" + tc.query);
    ASSERT_TRUE(res) << tc.query;
    EXPECT_EQ(res->status, 400) << tc.query << ": " << res->body;
    EXPECT_EQ(json::parse(res->body), json({{"err", tc.err}})) << tc.query;
  }
  // Known names still work, the joined table's included.
  EXPECT_EQ(GetJson("/embedding/processed?sort=-file_embeddings.id,status")["total"], 1);
}

// 23 rows over pages 0 to 4 of size 5: whatever the sort, every status id must show up exactly
// once across the pages.
TEST_F(ManagementRoutesPgTest, ProcessedPagesNeverShareARow) {
  Serve();
  // Equal sort keys everywhere, and rows rewritten after insertion (which moves them in the
  // table): only a stable order keeps pages apart.
  std::vector<int64_t> statuses;
  for (int i = 0; i < 23; ++i) {
    statuses.push_back(SetStatus(AddFile("alice", "f" + std::to_string(i) + ".txt", 10), "finish"));
  }
  // The modulo picks scattered rows to rewrite, so touched and untouched rows interleave.
  ASSERT_TRUE(db().Exec("UPDATE file_embeddings SET updated_at = 12 WHERE id % 3 = 0").ok());
  ASSERT_TRUE(db().Exec("UPDATE file_metadata SET size = 11 WHERE id % 2 = 0").ok());
  for (const std::string sort : {"", "&sort=size", "&sort=-status"}) {
    std::vector<int64_t> seen;
    for (int page = 0; page < 5; ++page) {
      json j = GetJson("/embedding/processed?size=5&page=" + std::to_string(page) + sort);
      for (const auto& item : j["items"]) seen.push_back(item["file_embeddings"]["id"]);
    }
    std::vector<int64_t> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, statuses) << "sort" << sort;
    // Without a sort, the pages follow ascending status id, which here matches insertion order.
    if (sort.empty()) EXPECT_EQ(seen, statuses) << "the default order is the status record's id";
  }
}

TEST_F(ManagementRoutesPgTest, ReembedRejectsBadRequests) {
  Serve();
  int64_t bobs = AddFile("bob", "x.txt", 1);
  const std::string required =
      "Key: 'ReembedRequest.FileID' Error:Field validation for 'FileID' failed on the 'required' "
      "tag";
  struct Case {
    std::string body;
    std::string err;
  };
  // Each case fails at a different stage: an empty body, a missing or zero id, a wrong JSON type,
  // a number just past int64, a fraction, another user's file and an unknown id.
  const Case cases[] = {
      {"", "EOF"},
      {"{}", required},
      {R"({"file_id": 0})", required},
      {R"({"file_id": "7"})",
       "json: cannot unmarshal string into Go struct field ReembedRequest.file_id of type int64"},
      {R"({"file_id": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "ReembedRequest.file_id of type int64"},
      {R"({"file_id": 1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field ReembedRequest.file_id of type "
       "int64"},
      {R"({"file_id": )" + std::to_string(bobs) + "}", "record not found"},
      {R"({"file_id": 999999})", "record not found"},
  };
  for (const auto& tc : cases) {
    auto res = Post("/embedding/reembed", tc.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << tc.body;
    EXPECT_EQ(json::parse(res->body), json({{"err", tc.err}})) << tc.body;
  }
  // None of the rejected requests may leave a status record behind.
  EXPECT_EQ(Scalar("SELECT count(*) FROM file_embeddings"), "0");
}

// Re-embeds that race for a file without a status record create one record between them.
TEST_F(ManagementRoutesPgTest, ConcurrentReembedsLeaveOneStatusRecord) {
  Serve();
  const int64_t id = AddFile("alice", "new.txt", 3);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Sends 16 concurrent requests for a file that has no status record. All must succeed, and
  // exactly one record, in processing, must remain.
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      auto res = Post("/embedding/reembed", R"({"file_id": )" + std::to_string(id) + "}");
      if (res && res->status == 200) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(Scalar("SELECT count(*) FROM file_embeddings WHERE file_id = " + std::to_string(id)),
            "1");
  EXPECT_EQ(Scalar("SELECT status FROM file_embeddings WHERE file_id = " + std::to_string(id)),
            "processing");
}

TEST_F(ManagementRoutesPgTest, ReembedMarksFileProcessing) {
  Serve();
  int64_t fresh = AddFile("alice", "new.txt", 1);
  int64_t failed = AddFile("alice", "old.txt", 1);
  // The failed file starts with begin_time 77 and error "boom".
  int64_t status_id = SetStatus(failed, "failed", "boom", 77);

  for (int64_t id : {fresh, failed}) {
    auto res = Post("/embedding/reembed", R"({"file_id": )" + std::to_string(id) + "}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"status":"success","message":"File marked for re-embedding"})");
  }
  // A fresh file gets a new record in processing, with zero times and no error.
  EXPECT_EQ(Scalar("SELECT status || ',' || begin_time || ',' || end_time || ',' || "
                   "COALESCE(error, '<null>') FROM file_embeddings WHERE file_id = " +
                   std::to_string(fresh)),
            "processing,0,0,<null>");
  // The begin time is reset: it is the claim token that a running pass must still hold.
  EXPECT_EQ(Scalar("SELECT id || ',' || status || ',' || begin_time || ',' || error "
                   "FROM file_embeddings WHERE file_id = " + std::to_string(failed)),
            std::to_string(status_id) + ",processing,0,boom");
  // There are two records in all, because the failed file's record was updated in place and kept
  // its id and error.
  EXPECT_EQ(Scalar("SELECT count(*) FROM file_embeddings"), "2");
}

TEST_F(ManagementRoutesPgTest, FailedJsonAndRetryFailed) {
  Serve();
  // Before any file exists, the failed list is [] and a retry reports 0 affected files.
  EXPECT_EQ(GetJson("/embedding/failed.json"), json::array());
  auto retry = Post("/embedding/retry-failed", "");
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->body,
            R"({"status":"success","message":"Failed files marked for retry","affected_files":0})");

  // two.txt is added first, so it has the lower file id and comes first in the list.
  int64_t f2 = AddFile("alice", "two.txt", 20);
  int64_t f1 = AddFile("alice", "one.pdf", 10);
  int64_t e1 = SetStatus(f1, "failed", "bad pdf", 5);
  SetStatus(f2, "failed");
  SetStatus(AddFile("alice", "ok.txt", 1), "finish");
  int64_t bobs = AddFile("bob", "b.txt", 1);
  SetStatus(bobs, "failed", "x");

  json failed = GetJson("/embedding/failed.json");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["file_id"], f2);  // ordered by file id
  EXPECT_EQ(failed[1]["file_id"], f1);
  // The row joins file and status columns. Where names collide (id, created_at, updated_at), the
  // status record's values e1, 10 and 11 appear instead of the file's.
  json want = {{"begin_time", 5},   {"created_at", 10},    {"deleted_at", nullptr},
               {"end_time", 0},     {"error", "bad pdf"}, {"ext", ".pdf"},
               {"file_id", f1},     {"id", e1},            {"mime", "application/octet-stream"},
               {"modify_time", 3},  {"name", "one.pdf"},   {"path", "one.pdf"},
               {"sha256", ""},      {"size", 10},          {"status", "failed"},
               {"uid", "alice"},    {"updated_at", 11}};
  EXPECT_EQ(failed[1], want);
  // two.txt failed without an error text, so its error is null.
  EXPECT_TRUE(failed[0]["error"].is_null());
  // Keys come in alphabetical order.
  auto res = Get("/embedding/failed.json");
  // Position 1 is just after the opening '[', so the first key of the first object is begin_time.
  EXPECT_EQ(res->body.find("{\"begin_time\""), 1u);

  retry = Post("/embedding/retry-failed", "");
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->status, 200);
  // Both of alice's failed files go back to pending. Bob's file stays failed, and updated_at moves
  // off the fixture's 11.
  EXPECT_EQ(retry->body,
            R"({"status":"success","message":"Failed files marked for retry","affected_files":2})");
  EXPECT_EQ(GetJson("/embedding/failed.json"), json::array());
  EXPECT_EQ(Scalar("SELECT string_agg(status, ',' ORDER BY file_id) FROM file_embeddings "
                   "WHERE file_id IN (" + std::to_string(f1) + "," + std::to_string(f2) + ")"),
            "pending,pending");
  EXPECT_EQ(Scalar("SELECT status FROM file_embeddings WHERE file_id = " + std::to_string(bobs)),
            "failed");
  EXPECT_NE(Scalar("SELECT updated_at FROM file_embeddings WHERE file_id = " + std::to_string(f1)),
            "11");
}

// Alice's OCR rows for file 7 are joined in id order. File 8's empty text, a missing file, a
// non-numeric id and another user's request all give an empty 200 text body.
TEST_F(ManagementRoutesPgTest, OcrTextAndCaptionLookups) {
  Serve();
  ASSERT_TRUE(db().Exec("INSERT INTO image_ocrs (file_id, uid, text, confidence) VALUES "
                        "(7, 'alice', 'first line', 0.9), (7, 'alice', 'second', 0.8), "
                        "(8, 'alice', '', 0), (7, 'bob', 'hidden', 1)")
                  .ok());
  struct OcrCase {
    std::string path, uid, body;
  };
  const OcrCase ocr_cases[] = {
      {"/embedding/image/ocr/text/7", "alice", "first line\nsecond"},
      {"/embedding/image/ocr/text/8", "alice", ""},
      {"/embedding/image/ocr/text/9", "alice", ""},
      {"/embedding/image/ocr/text/abc", "alice", ""},
      {"/embedding/image/ocr/text/7", "carol", ""},
  };
  for (const auto& tc : ocr_cases) {
    auto res = Get(tc.path, tc.uid);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << tc.path;
    EXPECT_EQ(res->body, tc.body) << tc.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }

  // Builds an all-zero vector literal of 1024 elements, reused for each caption row's embedding.
  std::string vec = "[0";
  for (int i = 1; i < 1024; ++i) vec += ",0";
  vec += "]";
  ASSERT_TRUE(db().Exec("INSERT INTO video_keyframe_caption_embedding_v3 (file_id, uid, text, "
                        "second, embedding) VALUES (7, 'alice', 'a cat', '12.5', ?), "
                        "(7, 'alice', 'later cat', '12.5', ?), (7, 'bob', 'dog', '3', ?)",
                        vec, vec, vec)
                  .ok());
  struct CaptionCase {
    std::string path, uid;
    int status;
    json body;
  };
  // For file 7 at second 12.5 the first inserted caption wins. "12.50" is a different string and
  // finds nothing. Bob's caption is hidden from alice.
  const CaptionCase caption_cases[] = {
      {"/embedding/video/caption/7/12.5", "alice", 200, {{"text", "a cat"}, {"second", "12.5"}}},
      {"/embedding/video/caption/7/12.50", "alice", 200, {{"text", ""}, {"second", "12.50"}}},
      {"/embedding/video/caption/7/3", "alice", 200, {{"text", ""}, {"second", "3"}}},
      {"/embedding/video/caption/7/3", "bob", 200, {{"text", "dog"}, {"second", "3"}}},
  };
  for (const auto& tc : caption_cases) {
    auto res = Get(tc.path, tc.uid);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status) << tc.path;
    EXPECT_EQ(json::parse(res->body), tc.body) << tc.path;
  }
  auto res = Get("/embedding/video/caption/7/12.5");
  // The raw body checks the serialization order: text comes before second.
  EXPECT_EQ(res->body, R"({"text":"a cat","second":"12.5"})");
  // A file id that is not a number is a database error.
  res = Get("/embedding/video/caption/abc/1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(json::parse(res->body)["err"].get<std::string>().find("invalid input syntax"),
            std::string::npos);
}

TEST_F(ManagementRoutesPgTest, RebuildDiskannTriggersRebuildAndSearchSitsInGroup) {
  Serve();
  auto res = Post("/embedding/rebuild-diskann", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"status":"success","message":"trigger rebuilt success!"})");
  // The callback installed by Serve ran exactly once for the single request.
  EXPECT_EQ(rebuilds_.load(), 1);
  res = Get("/embedding/search");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "search");
  // The identity middleware of the group still applies.
  res = server_->Client().Get("/embedding/progress");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

// Statements of the pool, to see which indexes were rebuilt.
class RebuildPgTest : public store::testing::PgTest {
 protected:
  store::DbOptions Options() const override {
    store::DbOptions o;
    // Info level with parameters inlined puts every statement, values included, into the sink as
    // plain text.
    o.logger.level = store::LogLevel::kInfo;
    o.logger.parameterized = false;
    o.logger.colorful = false;
    // The sink holds its own copy of the shared_ptr, so the log lives as long as the pool keeps
    // the sink.
    auto log = log_;
    o.logger.sink = [log](const std::string& e) {
      std::lock_guard<std::mutex> lock(log->mu);
      log->lines.push_back(e);
    };
    return o;
  }
  struct Log {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

TEST_F(RebuildPgTest, ConcurrentRebuildRequestsRebuildEachIndexOnce) {
  // Each table gets 20 rows of 3-dimension vectors and a diskann index, so every rebuild has a
  // real index to reindex.
  const std::pair<const char*, const char*> indexes[] = {
      {"bgem3_embeddings", "bgem3_embedding_diskann_idx_v3"},
      {"video_keyframe_embedding_v3", "video_keyframe_embedding_v3_diskann"},
      {"video_subtitle_embedding_v3", "video_subtitle_embedding_v3_diskann"},
      {"video_keyframe_caption_embedding_v3", "video_keyframe_caption_embedding_v3_diskann"},
      {"image_embedding_v3", "image_embedding_v3_diskann"},
  };
  for (const auto& [table, index] : indexes) {
    ASSERT_TRUE(db().Exec(store::Sql(std::string("CREATE TABLE ") + table +
                                     " (id bigserial PRIMARY KEY, embedding vector(3))"))
                    .ok());
    ASSERT_TRUE(db().Exec(store::Sql(std::string("INSERT INTO ") + table +
                                     " (embedding) SELECT ('[' || g || ',1,2]')::vector "
                                     "FROM generate_series(1, 20) g"))
                    .ok());
    auto r = db().Exec(store::Sql(std::string("CREATE INDEX ") + index + " ON " + table +
                                  " USING diskann (embedding vector_cosine_ops)"));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  auto pgm = vindex::NewPGIndexManager(db());
  ProgressRecordCache cache;
  DbProgressSource source(db(), cache);
  ManagementRoutes routes(db(), source, [&pgm] { RebuildAllIndexes(*pgm); });
  http::Router router;
  auto group = router.Group("/embedding", {http::AuthMiddleware("/tmp/semsearch-test-home/")});
  routes.Register(group, nullptr);
  http::testing::TestServer server(router);

  // A writer on the first table holds the first rebuild while the requests come in.
  auto writer = db().Begin();
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->Exec("INSERT INTO bgem3_embeddings (embedding) VALUES ('[1,2,3]')").ok());
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  // 20 simultaneous requests must all get the success reply while the first rebuild is held.
  for (int i = 0; i < 20; ++i) {
    callers.emplace_back([&] {
      auto res = server.Client().Post("/embedding/rebuild-diskann", {{"X-Zq-User-Id", "alice"}}, "",
                                      "application/json");
      if (res && res->status == 200 &&
          res->body == R"({"status":"success","message":"trigger rebuilt success!"})") {
        ok++;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 20);
  ASSERT_TRUE(writer->Commit().ok());
  // The commit releases the held rebuild. WaitForBackgroundTasks then lets every scheduled rebuild
  // finish before the log is read.
  pgm->WaitForBackgroundTasks();
  std::lock_guard<std::mutex> lock(log_->mu);
  for (const auto& [table, index] : indexes) {
    int reindexed = 0;
    for (const auto& line : log_->lines) {
      // Counts the REINDEX statements naming the quoted index: exactly one per index, despite 20
      // requests.
      if (line.find(std::string("REINDEX INDEX CONCURRENTLY \"") + index + "\"") != std::string::npos) {
        ++reindexed;
      }
    }
    EXPECT_EQ(reindexed, 1) << index;
  }
  for (const auto& line : log_->lines) {
    // No logged line may mention a deadlock among the concurrent rebuilds.
    EXPECT_EQ(line.find("deadlock"), std::string::npos) << line;
  }
}

TEST_F(RebuildPgTest, RebuildAllIndexesReindexesEveryIndex) {
  // This test creates no tables or indexes and checks only the logged REINDEX statement text.
  auto pgm = vindex::NewPGIndexManager(db());
  RebuildAllIndexes(*pgm);
  pgm->WaitForBackgroundTasks();
  std::vector<std::string> reindexed;
  {
    std::lock_guard<std::mutex> lock(log_->mu);
    for (const auto& line : log_->lines) {
      for (const char* name :
           {"bgem3_embedding_diskann_idx_v3", "video_keyframe_embedding_v3_diskann",
            "video_subtitle_embedding_v3_diskann", "video_keyframe_caption_embedding_v3_diskann",
            "image_embedding_v3_diskann"}) {
        if (line.find("REINDEX INDEX CONCURRENTLY") != std::string::npos &&
            line.find(std::string("\"") + name + "\"") != std::string::npos) {
          reindexed.push_back(name);
        }
      }
    }
  }
  // Sorting makes the check independent of the order in which the statements were logged.
  std::sort(reindexed.begin(), reindexed.end());
  EXPECT_EQ(reindexed, (std::vector<std::string>{
                           "bgem3_embedding_diskann_idx_v3", "image_embedding_v3_diskann",
                           "video_keyframe_caption_embedding_v3_diskann",
                           "video_keyframe_embedding_v3_diskann",
                           "video_subtitle_embedding_v3_diskann"}));
}

}  // namespace
}  // namespace semsearch::embedding
