// The server configuration step: settings and extensions written, failures reported, and the
// index kinds an 11th-generation machine keeps or drops.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "store/migrations.h"
#include "vindex/pg_index_manager.h"
#include "vindex/pg_index_manager_fixture.h"

namespace semsearch::vindex {
namespace {

using testing::PgIndexManagerTest;

TEST_F(PgIndexManagerTest, SystemConfigWritesSettingsAndExtensions) {
  logging::Capture capture;
  // Start from a configuration without the diskann settings.
  ASSERT_TRUE(db().Exec("ALTER SYSTEM RESET diskann.query_search_list_size").ok());
  ASSERT_TRUE(db().Exec("ALTER SYSTEM RESET diskann.query_rescore").ok());
  ASSERT_TRUE(db().Exec("DROP EXTENSION IF EXISTS pg_prewarm").ok());
  auto pgm = NewPGIndexManager(logged(), Quiet(false));
  Status s = pgm->PgSystemConfig();
  ASSERT_TRUE(s.ok()) << s.error().message();

  EXPECT_EQ(statements().Count("ALTER SYSTEM SET diskann.query_search_list_size = 400;"), 1);
  EXPECT_EQ(statements().Count("ALTER SYSTEM SET diskann.query_rescore = 400;"), 1);
  EXPECT_EQ(statements().Count("SELECT pg_reload_conf();"), 1);
  EXPECT_EQ(FileSetting("diskann.query_search_list_size"), "400");
  EXPECT_EQ(FileSetting("diskann.query_rescore"), "400");
  EXPECT_EQ(FileSetting("maintenance_work_mem"), "2GB");
  EXPECT_EQ(FileSetting("work_mem"), "256MB");
  EXPECT_EQ(FileSetting("max_parallel_maintenance_workers"), "6");
  // The reload made them take effect in new sessions.
  EXPECT_TRUE(Eventually([&] {
    auto r = db().Query("SELECT current_setting('diskann.query_search_list_size')");
    return r.ok() && r->Text(0, 0) == "400";
  }));
  EXPECT_EQ(Count("SELECT count(*) FROM pg_extension WHERE extname IN "
                  "('pg_prewarm', 'vector', 'vectorscale')"),
            3);
  // No 11th-gen migration ran on another CPU.
  EXPECT_EQ(Count("SELECT count(*) FROM pg_tables WHERE tablename = 'migrations'"), 0);
  EXPECT_EQ(capture.Count("diskann use default argument"), 0);
  EXPECT_EQ(capture.Count("Failed to set"), 0) << capture.Text();
}

TEST_F(PgIndexManagerTest, SystemConfigLogsSettingFailuresAndReturnsExtensionFailures) {
  // A role that may neither change the server's settings nor create pg_prewarm.
  const std::string role = "vindex_limited_" + std::to_string(::getpid());
  ASSERT_TRUE(db().Exec(store::Sql("DROP ROLE IF EXISTS " + role)).ok());
  ASSERT_TRUE(db().Exec(store::Sql("CREATE ROLE " + role + " LOGIN")).ok());
  ASSERT_TRUE(db().Exec("DROP EXTENSION IF EXISTS pg_prewarm").ok());
  store::DbOptions quiet;
  quiet.logger.level = store::LogLevel::kSilent;
  {
    auto limited = store::Db::Open(database().conninfo() + " user=" + role, quiet);
    ASSERT_TRUE(limited.ok()) << limited.error().message();
    logging::Capture capture;
    auto pgm = NewPGIndexManager(*limited, Quiet(false));
    Status s = pgm->PgSystemConfig();
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find("permission denied"), std::string::npos)
        << s.error().message();
    for (const char* warning :
         {"Failed to set diskann.query_search_list_size", "Failed to set diskann.query_rescore",
          "Failed to set maintenance_work_mem", "Failed to set work_mem",
          "Failed to set max parallel worker", "Failed to reload PostgreSQL configuration"}) {
      EXPECT_EQ(capture.Count(std::string("warning [backend] ") + warning + " err="), 1)
          << warning << "\n" << capture.Text();
    }
    EXPECT_EQ(capture.Count("error [backend] Failed to load pg_prewarm extension. err="), 1)
        << capture.Text();
  }
  (void)db().Exec(store::Sql("DROP ROLE IF EXISTS " + role));
}

TEST_F(PgIndexManagerTest, SystemConfigOn11GenKeepsDiskannDefaultsAndDropsHnswAndIvfflat) {
  logging::Capture capture;
  ASSERT_TRUE(db().Exec("CREATE TABLE t (x int, y int)").ok());
  // Index definitions that mention the retired kinds (through their names here), one of them
  // with a name that needs quoting.
  ASSERT_TRUE(db().Exec("CREATE INDEX t_hnsw_idx ON t (x)").ok());
  ASSERT_TRUE(db().Exec("CREATE INDEX \"Odd IVFFlat; name\" ON t (y)").ok());
  ASSERT_TRUE(db().Exec("CREATE INDEX t_keep_idx ON t (x, y)").ok());

  auto pgm = NewPGIndexManager(logged(), Quiet(true));
  Status s = pgm->PgSystemConfig();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(capture.Count("diskann use default argument"), 1);
  // (Read from the statements, not the server's file: other test binaries share the cluster.)
  EXPECT_EQ(statements().Count("diskann.query"), 0) << statements().Text();
  EXPECT_EQ(FileSetting("work_mem"), "256MB");
  EXPECT_EQ(IndexNames("t"), std::vector<std::string>{"t_keep_idx"});
  EXPECT_EQ(statements().Count("DROP INDEX CONCURRENTLY IF EXISTS"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM migrations WHERE id IN "
                  "('remove_hnsw_idx_20250730101536', 'remove_ivfflat_idx_20250730101536')"),
            2);

  // Recorded: a later start drops nothing.
  ASSERT_TRUE(db().Exec("CREATE INDEX t2_hnsw_idx ON t (y)").ok());
  ASSERT_TRUE(pgm->PgSystemConfig().ok());
  EXPECT_EQ(IndexNames("t"), (std::vector<std::string>{"t2_hnsw_idx", "t_keep_idx"}));
  // Settings are written again at every start.
  EXPECT_EQ(statements().Count("ALTER SYSTEM SET work_mem"), 2);
}

TEST_F(PgIndexManagerTest, SystemConfigOn11GenDropsTheMatchingIndexNotItsNamesake) {
  // An index whose definition mentions hnsw lives in another schema under the same name as a
  // plain index of the current schema: only the first goes.
  ASSERT_TRUE(db().Exec("CREATE TABLE t (x int)").ok());
  ASSERT_TRUE(db().Exec("CREATE INDEX shared_idx ON t (x)").ok());
  ASSERT_TRUE(db().Exec("CREATE SCHEMA elsewhere").ok());
  ASSERT_TRUE(db().Exec("CREATE TABLE elsewhere.e (hnsw_col int)").ok());
  ASSERT_TRUE(db().Exec("CREATE INDEX shared_idx ON elsewhere.e (hnsw_col)").ok());

  auto pgm = NewPGIndexManager(logged(), Quiet(true));
  Status s = pgm->PgSystemConfig();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(IndexNames("t"), std::vector<std::string>{"shared_idx"});
  EXPECT_EQ(Count("SELECT count(*) FROM pg_indexes WHERE schemaname = 'elsewhere'"), 0);
}

}  // namespace
}  // namespace semsearch::vindex
