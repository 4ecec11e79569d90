/*
 * Creates and drops one scratch PostgreSQL database per test, on the cluster named by environment
 * variables. Create connects to the cluster's maintenance database, removes any leftover database
 * with the generated name and creates it afresh. It then opens a pool on it with the caller's
 * options and installs extensions. The destructor closes that pool and drops the database through
 * a new admin connection. PgTest::SetUp skips the test when no cluster is configured.
 */
#include "store/testing/pg_test_db.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>

#include "core/settings.h"

namespace semsearch::store::testing {
namespace {

// Connection string values are single-quoted, with a backslash before any quote or backslash, so
// spaces or quotes in a value cannot split the string.
std::string ConnValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The running binary's name, reduced to characters fit for a database name.
std::string BinaryName() {
  std::string name = "test";
  std::ifstream comm("/proc/self/comm");
  std::string line;
  // /proc/self/comm exists on Linux; when it cannot be read or is empty, the name stays "test".
  if (std::getline(comm, line) && !line.empty()) name = line;
  std::string out;
  for (char c : name) {
    out += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
  }
  // Capped at 30 characters before the pid and counter are appended.
  return out.substr(0, 30);
}

// Process-wide and atomic, so each database a process creates, from any thread, gets its own
// suffix.
std::atomic<int> counter{0};

}  // namespace

std::optional<std::string> ClusterConnInfo(const std::string& dbname) {
  std::string host = Getenv("SEMSEARCH_TEST_PGHOST");
  std::string port = Getenv("SEMSEARCH_TEST_PGPORT");
  std::string user = Getenv("SEMSEARCH_TEST_PGUSER");
  if (host.empty() || port.empty()) return std::nullopt;
  if (user.empty()) user = "postgres";
  return "host=" + ConnValue(host) + " port=" + ConnValue(port) + " user=" + ConnValue(user) +
         " dbname=" + ConnValue(dbname) + " sslmode=disable";
}

Result<std::unique_ptr<PgTestDatabase>> PgTestDatabase::Create(DbOptions options) {
  auto admin_info = ClusterConnInfo();
  if (!admin_info) return Error("SEMSEARCH_TEST_PGHOST/SEMSEARCH_TEST_PGPORT are not set");
  DbOptions quiet;
  // The admin pool opens at most two connections and logs nothing.
  quiet.max_open = 2;
  quiet.logger.level = LogLevel::kSilent;
  auto admin = Db::Open(*admin_info, quiet);
  if (!admin.ok()) return Error::Wrap("cannot reach the test cluster", admin.error());

  std::unique_ptr<PgTestDatabase> t(new PgTestDatabase());
  // For example, binary "store_test" with pid 4242 creating its first database gives
  // "store_test_4242_0", which does not start with "test" and so becomes "test_store_test_4242_0".
  t->name_ = BinaryName() + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  if (t->name_.rfind("test", 0) != 0) t->name_ = "test_" + t->name_;
  // Left over from a crashed run with the same pid.
  (void)admin->Exec(Sql("DROP DATABASE IF EXISTS " + QuoteIdentifier(t->name_) + " WITH (FORCE)"));
  // From here on t carries a name, so any early return destroys t, and its destructor drops the
  // database again.
  if (auto r = admin->Exec(Sql("CREATE DATABASE " + QuoteIdentifier(t->name_))); !r.ok()) {
    return Error::Wrap("cannot create test database", r.error());
  }
  // The stored string also serves conninfo(), so further pools opened from it get the same time
  // zone setting.
  t->conninfo_ = *ClusterConnInfo(t->name_) + " TimeZone=Asia/Shanghai";
  auto db = Db::Open(t->conninfo_, options);
  if (!db.ok()) return Error::Wrap("cannot open test database", db.error());
  t->db_ = *db;
  auto setup = t->db_->WithLogLevel(LogLevel::kSilent);
  // The vector extension is required; if it cannot be created, Create fails.
  if (auto r = setup.Exec("CREATE EXTENSION IF NOT EXISTS vector"); !r.ok()) {
    return Error::Wrap("cannot create extension vector", r.error());
  }
  // If this lookup fails, the optional extensions are simply not installed.
  auto available = setup.Query(
      "SELECT name FROM pg_available_extensions WHERE name IN ('vectorscale', 'pg_prewarm')");
  if (available.ok()) {
    for (int i = 0; i < available->size(); ++i) {
      std::string ext(available->Text(i, 0));
      // vectorscale needs its library preloaded on some builds; a failure here is not fatal.
      (void)setup.Exec(Sql("CREATE EXTENSION IF NOT EXISTS " + QuoteIdentifier(ext) + " CASCADE"));
    }
  }
  return t;
}

PgTestDatabase::~PgTestDatabase() {
  // Closes this object's pool first, so its own connections are gone before the drop.
  db_.reset();
  if (name_.empty()) return;
  auto admin_info = ClusterConnInfo();
  // Without the environment variables the database cannot be reached and is left in place.
  if (!admin_info) return;
  DbOptions quiet;
  quiet.max_open = 1;
  quiet.logger.level = LogLevel::kSilent;
  auto admin = Db::Open(*admin_info, quiet);
  if (!admin.ok()) return;
  (void)admin->Exec(Sql("DROP DATABASE IF EXISTS " + QuoteIdentifier(name_) + " WITH (FORCE)"));
}

void PgTest::SetUp() {
  // GTEST_SKIP returns from SetUp, so no database is created and the test body does not run.
  if (!ClusterConnInfo()) {
    GTEST_SKIP() << "no test PostgreSQL: set SEMSEARCH_TEST_PGHOST, SEMSEARCH_TEST_PGPORT and "
                    "SEMSEARCH_TEST_PGUSER";
  }
  // Options() is virtual, so derived fixtures can change the pool's settings, such as its clock or
  // logger.
  auto created = PgTestDatabase::Create(Options());
  ASSERT_TRUE(created.ok()) << created.error().message();
  database_ = std::move(*created);
}

}  // namespace semsearch::store::testing
