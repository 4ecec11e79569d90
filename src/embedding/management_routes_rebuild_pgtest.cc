// The index rebuild route: requests trigger the rebuild, concurrent requests rebuild each index
// once, and a rebuild of all reindexes every vector index.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "embedding/management_routes.h"
#include "embedding/testing/management_routes_fixture.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/testing/test_server.h"
#include "store/testing/pg_test_db.h"
#include "vindex/embedding_schema.h"
#include "vindex/pg_index_manager.h"

namespace semsearch::embedding {
namespace {

using testing::ManagementRoutesPgTest;

// POSTing to the rebuild route answers with the fixed success body and runs the rebuild callback
// exactly once, as the fixture's counter shows. The search route is answered from the same group.
// A request sent straight from the test client, instead of through the fixture's `Get` helper, is
// stopped with 401.
TEST_F(ManagementRoutesPgTest, RebuildDiskannTriggersRebuildAndSearchSitsInGroup) {
  Serve();
  auto res = Post("/embedding/rebuild-diskann", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"status":"success","message":"trigger rebuilt success!"})");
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
  // Statements are logged at info level with their values written inline and without colour, so
  // the test can find them by plain substring match on the index name.
  store::DbOptions Options() const override {
    store::DbOptions o;
    o.logger.level = store::LogLevel::kInfo;
    o.logger.parameterized = false;
    o.logger.colorful = false;
    // The sink captures its own copy of the shared pointer, so the `Log` it writes to lives as
    // long as the sink does. The mutex is needed because pool threads can log at the same time.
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

// Twenty rebuild requests arrive at once while the first rebuild is held back. Each of the five
// diskann indexes must still appear in exactly one `REINDEX` statement, and no logged line may
// mention a deadlock.
TEST_F(RebuildPgTest, ConcurrentRebuildRequestsRebuildEachIndexOnce) {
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
    // This fills each table with 20 rows, `[1,1,2]` through `[20,1,2]`, so every index is built
    // over data that is not empty.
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
  // The route's rebuild callback rebuilds every index through the manager.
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
  // All twenty callers are joined before the writer commits. So each request must return while the
  // rebuild is still blocked, which means the route does not wait for the rebuild to finish.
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
  // Committing releases the held rebuild. Waiting for the manager's background tasks lets every
  // reindex finish before the log is read.
  ASSERT_TRUE(writer->Commit().ok());
  pgm->WaitForBackgroundTasks();
  std::lock_guard<std::mutex> lock(log_->mu);
  for (const auto& [table, index] : indexes) {
    int reindexed = 0;
    for (const auto& line : log_->lines) {
      // The quotes on both sides of the name stop one index name from matching inside a longer
      // name.
      if (line.find(std::string("REINDEX INDEX CONCURRENTLY \"") + index + "\"") != std::string::npos) {
        ++reindexed;
      }
    }
    EXPECT_EQ(reindexed, 1) << index;
  }
  for (const auto& line : log_->lines) {
    EXPECT_EQ(line.find("deadlock"), std::string::npos) << line;
  }
}

// `RebuildAllIndexes` runs on the test database, which this test does not set up. It must produce
// exactly one `REINDEX` line for each of the five vector index names, no more and no fewer.
TEST_F(RebuildPgTest, RebuildAllIndexesReindexesEveryIndex) {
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
        // Both checks apply to the same line, so a statement only counts if it is a reindex and
        // names that exact index.
        if (line.find("REINDEX INDEX CONCURRENTLY") != std::string::npos &&
            line.find(std::string("\"") + name + "\"") != std::string::npos) {
          reindexed.push_back(name);
        }
      }
    }
  }
  // Sorting removes any dependence on the order in which the background tasks ran. Duplicates are
  // kept, so a repeated reindex still fails the comparison.
  std::sort(reindexed.begin(), reindexed.end());
  EXPECT_EQ(reindexed, (std::vector<std::string>{
                           "bgem3_embedding_diskann_idx_v3", "image_embedding_v3_diskann",
                           "video_keyframe_caption_embedding_v3_diskann",
                           "video_keyframe_embedding_v3_diskann",
                           "video_subtitle_embedding_v3_diskann"}));
}

}  // namespace
}  // namespace semsearch::embedding
