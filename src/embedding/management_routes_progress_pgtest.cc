// The progress route: the figures of a user's catalogue, the refresh throttle, and running index
// builds of this database (and not of others).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/testing/fake_steady_clock.h"
#include "embedding/management_routes.h"
#include "embedding/testing/management_routes_fixture.h"
#include "store/testing/pg_test_db.h"

namespace semsearch::embedding {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::ManagementRoutesPgTest;

// Counts refreshes, notes when each began on the given clock, and passes them to the database
// source.
class CountingSource : public ProgressSource {
 public:
  CountingSource(ProgressSource& inner, const SteadyClock& clock) : inner_(inner), clock_(clock) {}
  void RefreshProgress(const std::string& uid) override {
    const auto began = clock_.Now();
    inner_.RefreshProgress(uid);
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
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return refreshes.load() >= n; });
  }
  SteadyClock::TimePoint Began(int i) {
    std::lock_guard<std::mutex> lock(mu_);
    return began_.at(i);
  }
  std::atomic<int> refreshes{0};

 private:
  ProgressSource& inner_;
  const SteadyClock& clock_;
  std::mutex mu_;  // guards began_
  std::condition_variable cv_;
  std::vector<SteadyClock::TimePoint> began_;
};

// A source whose refresh never creates a record.
class EmptySource : public ProgressSource {
 public:
  void RefreshProgress(const std::string&) override {}
  std::optional<nlohmann::ordered_json> ProgressJson(const std::string&) override {
    return std::nullopt;
  }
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

  json p = GetJson("/embedding/progress");
  EXPECT_EQ(p["total_files"], 8);
  EXPECT_EQ(p["total_size"], 31700);
  EXPECT_EQ(p["try_skip_files"], 2);
  EXPECT_EQ(p["try_skip_sizes"], 500);
  EXPECT_EQ(p["processed_files"], 2 + 3);
  EXPECT_EQ(p["processed_size"], 500 + 1000 + 2000 + 16000);
  EXPECT_EQ(p["pending_files"], 1);
  EXPECT_EQ(p["pendinged_size"], 4000);
  EXPECT_EQ(p["failed_files"], 1);
  EXPECT_EQ(p["failed_size"], 2000);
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
  FakeSteadyClock clock;
  DbProgressSource db_source(db(), cache_);
  CountingSource counting(db_source, clock);
  ManagementRoutesOptions options;  // the default interval of 5 seconds
  options.clock = &clock;
  Serve(&counting, options);
  // The routes (and a trailing run a request armed) end before the clock and the counting source,
  // however the test ends.
  struct AtExit {
    std::function<void()> fn;
    ~AtExit() { fn(); }
  } stop_routes{[this] {
    server_.reset();
    routes_.reset();
  }};
  AddFile("alice", "a.txt", 1);

  const auto t0 = clock.Now();
  EXPECT_EQ(GetJson("/embedding/progress")["total_files"], 1);
  EXPECT_EQ(counting.refreshes.load(), 1);

  AddFile("alice", "b.txt", 1);
  clock.Advance(milliseconds(1000));
  EXPECT_EQ(GetJson("/embedding/progress")["total_files"], 1);  // the cached figures
  EXPECT_EQ(counting.refreshes.load(), 1);

  // The trailing refresh comes without another request at the end of the 5-second window that
  // began with the first one, and never before it: a millisecond earlier, the throttle's thread
  // has looked at the time and gone back to waiting.
  clock.Advance(milliseconds(3999));
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(counting.refreshes.load(), 1);
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(counting.WaitForRefreshes(2));
  EXPECT_EQ(counting.Began(1) - t0, milliseconds(5000));
  EXPECT_EQ(cache_.Get("alice")->Counters.TotalFiles, 2);
  // Within the window after the trailing run: the refreshed record, no new refresh.
  EXPECT_EQ(GetJson("/embedding/progress")["total_files"], 2);
  EXPECT_EQ(counting.refreshes.load(), 2);
  // Another user has a throttle of their own.
  EXPECT_EQ(GetJson("/embedding/progress", "bob")["total_files"], 0);
  EXPECT_EQ(counting.refreshes.load(), 3);
}

TEST_F(ManagementRoutesPgTest, ProgressShowsRunningIndexBuild) {
  Serve();
  ASSERT_TRUE(db().Exec("CREATE TABLE build_probe (v int)").ok());
  // An open writing transaction makes CREATE INDEX CONCURRENTLY wait in its first phase.
  auto tx = db().Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Exec("INSERT INTO build_probe VALUES (1)").ok());
  std::thread build([this] {
    EXPECT_TRUE(db().Exec("CREATE INDEX CONCURRENTLY build_probe_idx ON build_probe (v)").ok());
  });
  json p;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    if (Scalar("SELECT count(*) FROM pg_stat_progress_create_index WHERE datid = "
               "(SELECT oid FROM pg_database WHERE datname = current_database())") != "0") {
      break;
    }
  }
  // Direct refresh, so the throttle's window does not matter.
  source_->RefreshProgress("alice");
  p = cache_.GetJson("alice").value();
  ASSERT_TRUE(tx->Commit().ok());
  build.join();

  EXPECT_EQ(p["db_loaded"], false);
  EXPECT_EQ(p["db_load_percent"], 0);
  ASSERT_TRUE(p["db_index_progress"].is_array());
  ASSERT_EQ(p["db_index_progress"].size(), 1u);
  EXPECT_EQ(p["db_index_progress"][0]["command"], "CREATE INDEX CONCURRENTLY");
  EXPECT_NE(p["db_index_progress"][0]["index_def"].get<std::string>().find("build_probe_idx"),
            std::string::npos);

  source_->RefreshProgress("alice");
  p = cache_.GetJson("alice").value();
  EXPECT_EQ(p["db_loaded"], true);
  EXPECT_EQ(p["db_load_percent"], 100);
  EXPECT_TRUE(p["db_index_progress"].is_null());
}

TEST_F(ManagementRoutesPgTest, ProgressIgnoresIndexBuildsOfOtherDatabases) {
  Serve();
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

  ASSERT_TRUE(seen) << "the other database's build never showed";
  EXPECT_EQ(p["db_loaded"], true);
  EXPECT_EQ(p["db_load_percent"], 100);
  EXPECT_TRUE(p["db_index_progress"].is_null()) << p.dump();
}

}  // namespace
}  // namespace semsearch::embedding
