// A fresh database per test, on the cluster named by SEMSEARCH_TEST_PGHOST, SEMSEARCH_TEST_PGPORT
// and SEMSEARCH_TEST_PGUSER (tests are skipped when they are unset).
//
//   class MyPgTest : public store::testing::PgTest {};
//   TEST_F(MyPgTest, Works) {
//     ASSERT_TRUE(db().Exec("CREATE TABLE t (v vector(3))").ok());
//   }
//
// Each database is named test_<binary>_<pid>_<n>, has the `vector` extension (and `vectorscale`
// and `pg_prewarm` when the cluster offers them), and is dropped when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "store/db.h"

namespace semsearch::store::testing {

// Connection string of the test cluster's maintenance database, or nullopt when the environment
// does not name a cluster.
std::optional<std::string> ClusterConnInfo(const std::string& dbname = "postgres");

class PgTestDatabase {
 public:
  // Creates the database and opens a pool on it.
  static Result<std::unique_ptr<PgTestDatabase>> Create(DbOptions options = {});
  ~PgTestDatabase();
  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;

  const Db& db() const { return *db_; }
  const std::string& name() const { return name_; }
  // Connection string of this database (for opening further pools).
  const std::string& conninfo() const { return conninfo_; }

 private:
  PgTestDatabase() = default;
  std::string name_;
  std::string conninfo_;
  std::optional<Db> db_;
};

// Fixture: a fresh database for every test; skips when no cluster is configured.
class PgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { database_.reset(); }
  // Options for the test's pool (override to change the statement logger and so on).
  virtual DbOptions Options() const { return DbOptions{}; }

  const Db& db() const { return database_->db(); }
  PgTestDatabase& database() { return *database_; }

 private:
  std::unique_ptr<PgTestDatabase> database_;
};

}  // namespace semsearch::store::testing
