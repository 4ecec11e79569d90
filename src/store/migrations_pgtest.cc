// The migration runner: each migration runs once, a failed one stays unrecorded, and a list with
// reserved or repeated ids runs nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "store/migrations.h"
#include "store/testing/store_fixture.h"

namespace semsearch::store {
namespace {

using ::testing::HasSubstr;
using testing::StorePgTest;

TEST_F(StorePgTest, MigrationsRunOnceAndFailuresStayUnrecorded) {
  int a = 0, b = 0;
  bool fail_b = true;
  // a_1 always succeeds. b_2 creates a table first and then fails while fail_b is true, so the
  // first run records only a_1.
  std::vector<Migration> list = {
      {"a_1", [&](const Db&) -> Status { ++a; return OkStatus(); }, nullptr},
      {"b_2",
       [&](const Db& d) -> Status {
         ++b;
         // Not in a transaction: this statement stays even when the step fails.
         if (auto r = d.Exec("CREATE TABLE IF NOT EXISTS side_effect (x int)"); !r.ok()) return r.error();
         return fail_b ? Status(Error("boom")) : OkStatus();
       },
       nullptr},
  };
  Status s = RunMigrations(db(), list);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "boom");
  EXPECT_EQ(Scalar("SELECT string_agg(id, ',' ORDER BY id) FROM migrations"), "a_1");
  // The table created before the failure is still there, because no transaction encloses a step.
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_class WHERE relname = 'side_effect'"), "1");
  fail_b = false;
  // The second run skips a_1 and reruns b_2, which now succeeds. The third run finds both ids
  // recorded and runs nothing, which is why a ends at 1 and b at 2.
  ASSERT_TRUE(RunMigrations(db(), list).ok());
  ASSERT_TRUE(RunMigrations(db(), list).ok());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(Scalar("SELECT string_agg(id, ',' ORDER BY id) FROM migrations"), "a_1,b_2");
  EXPECT_EQ(Columns("migrations")["id"], "character varying(255)");
}

TEST_F(StorePgTest, MigrationListsWithReservedOrDuplicateIdsRunNothing) {
  int runs = 0;
  auto step = [&](const Db&) -> Status { ++runs; return OkStatus(); };
  // SCHEMA_INIT comes second, after a valid id, yet ok_1 does not run, because the whole list is
  // checked first.
  Status reserved = RunMigrations(db(), {{"ok_1", step, nullptr}, {"SCHEMA_INIT", step, nullptr}});
  ASSERT_FALSE(reserved.ok());
  EXPECT_THAT(reserved.error().message(), HasSubstr("SCHEMA_INIT"));
  Status dup = RunMigrations(db(), {{"x", step, nullptr}, {"y", step, nullptr}, {"x", step, nullptr}});
  ASSERT_FALSE(dup.ok());
  EXPECT_THAT(dup.error().message(), HasSubstr("\"x\""));
  EXPECT_EQ(runs, 0);
  // Validation fails before the CREATE TABLE, so not even the migrations table exists.
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_class WHERE relname = 'migrations'"), "0");
}

}  // namespace
}  // namespace semsearch::store
