/*
 * Tests of the store::Db pool against a live PostgreSQL server, run through the PgTest fixture,
 * which opens db() with the Options() below. Each test drives one behavior: argument encoding and
 * typed reads, list expansion, pgvector values, transactions and savepoints, connection reset and
 * replacement, bulk loading and the statement logger's formats. LogSink captures what the logger
 * writes, and tests call Take() before acting so that only their own entries are checked. Some
 * tests open a private pool with max_open = 1 so that a reused connection can be recognized by its
 * backend pid. The last two tests need no running server.
 */
#include "store/db.h"
#include "store/conninfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>

#include "store/testing/pg_test_db.h"

namespace semsearch::store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Collects what the statement logger writes.
struct LogSink {
  // Held by shared_ptr so that the closures handed out by sink() keep the mutex and list alive on
  // their own, and every copy of a LogSink shares one list.
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> entries = std::make_shared<std::vector<std::string>>();
  StatementLogger::Sink sink() {
    auto m = mu;
    auto e = entries;
    // The lock is needed because the pool's connections may log from several threads at once, as
    // in ConcurrentQueriesShareThePool.
    return [m, e](const std::string& s) {
      std::lock_guard<std::mutex> lock(*m);
      e->push_back(s);
    };
  }
  // Returns a snapshot and clears the list, so each Take sees only the entries written since the
  // previous Take.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(*mu);
    auto out = *entries;
    entries->clear();
    return out;
  }
};

class DbPgTest : public testing::PgTest {
 protected:
  DbOptions Options() const override {
    DbOptions o;
    // Options() is const but sink() is not; sink() only copies the two shared pointers, so casting
    // away const leaves log_ unchanged.
    o.logger.sink = const_cast<LogSink&>(log_).sink();
    // A statement that a busy machine slows down is not logged as slow here, so what a test sees
    // does not depend on timing; the slow format has a test of its own at the usual threshold.
    o.logger.slow_threshold = std::chrono::minutes(1);
    return o;
  }
  LogSink log_;
};

TEST_F(DbPgTest, ScalarsNullsAndTypedReads) {
  // The std::nullopt argument binds SQL NULL to column e; each other value is cast on the server
  // so its type is fixed regardless of how it was encoded.
  auto rows = db().Query("SELECT ?::bigint AS a, ?::text AS b, ?::float8 AS c, ?::bool AS d, "
                         "?::text AS e, ?::real AS f",
                         int64_t{-5}, std::string("x y"), 2.5, true, std::nullopt, 0.1f);
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1);
  EXPECT_EQ(rows->Get<int64_t>(0, "a").value(), -5);
  EXPECT_EQ(rows->Get<std::string>(0, "b").value(), "x y");
  EXPECT_EQ(rows->Get<double>(0, "c").value(), 2.5);
  EXPECT_TRUE(rows->Get<bool>(0, "d").value());
  EXPECT_TRUE(rows->IsNull(0, "e"));
  // A NULL decodes into std::optional as an empty value, while the plain std::string read on the
  // next line must fail.
  EXPECT_FALSE(rows->Get<std::optional<std::string>>(0, "e").value().has_value());
  EXPECT_FALSE(rows->Get<std::string>(0, "e").ok());  // NULL into a plain text is an error
  // Requires the real column's text form to decode back to exactly the same float.
  EXPECT_EQ(rows->Get<float>(0, "f").value(), 0.1f);
  EXPECT_FALSE(rows->Get<int64_t>(0, "missing").ok());
}

TEST_F(DbPgTest, ListArgumentsExpandAndEmptyListMatchesNothing) {
  ASSERT_TRUE(db().Exec("CREATE TABLE t (id bigint, ext text)").ok());
  ASSERT_TRUE(db().Exec("INSERT INTO t VALUES (1,'.mp4'),(2,'.pdf'),(3,'.mov'),(4,NULL)").ok());
  struct Case {
    std::vector<std::string> exts;
    int64_t want;
  };
  // Each case is run with both placeholder spellings, "IN (?)" and a bare "IN ?". The empty list
  // must count 0 instead of being an SQL error, and the row with NULL ext never matches.
  for (const Case& c : {Case{{".mp4", ".mov"}, 2}, Case{{".pdf"}, 1}, Case{{}, 0}}) {
    auto a = db().Query("SELECT count(*) AS n FROM t WHERE ext IN (?)", c.exts);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->Get<int64_t>(0, "n").value(), c.want);
    auto b = db().Query("SELECT count(*) AS n FROM t WHERE ext IN ? AND id > ?", c.exts, 0);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->Get<int64_t>(0, "n").value(), c.want);
  }
  // Ids 1 and 2 exist but 99 does not, so exactly 2 rows are affected.
  auto deleted = db().Exec("DELETE FROM t WHERE id IN ?", std::vector<uint64_t>{1, 2, 99});
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 2);
}

TEST_F(DbPgTest, VectorsRoundTripInTextForm) {
  ASSERT_TRUE(db().Exec("CREATE TABLE v (id bigserial, embedding vector(3))").ok());
  // The tiny 3.0e-7f value checks that the text form keeps enough digits for exact equality on the
  // way back.
  std::vector<float> e{0.1f, -1.5f, 3.0e-7f};
  ASSERT_TRUE(db().Exec("INSERT INTO v (embedding) VALUES (?)", e).ok());
  auto rows = db().Query("SELECT embedding FROM v");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows->Get<std::vector<float>>(0, 0).value(), e);
  // A std::vector<float> is one pgvector argument, not a list, so `<=>` compares against a single
  // vector.
  auto nearest = db().Query("SELECT id FROM v ORDER BY embedding <=> ? LIMIT ?", e, 1);
  ASSERT_TRUE(nearest.ok()) << nearest.error().message();
  EXPECT_EQ(nearest->size(), 1);
}

TEST_F(DbPgTest, TimeZoneFromConnectionStringIsASessionSetting) {
  auto rows = db().Query("SHOW TimeZone");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  EXPECT_EQ(rows->Text(0, 0), "Asia/Shanghai");
}

TEST_F(DbPgTest, TransactionCommitsOnSuccessAndRollsBackOnError) {
  ASSERT_TRUE(db().Exec("CREATE TABLE t (id int)").ok());
  Status ok = db().Transaction([](Tx& tx) -> Status {
    if (auto r = tx.Exec("INSERT INTO t VALUES (?)", 1); !r.ok()) return r.error();
    return OkStatus();
  });
  ASSERT_TRUE(ok.ok());
  // Row 2 is inserted but rolled back, and fn's own error "stop" comes back unchanged, so only row
  // 1 remains afterwards.
  Status failed = db().Transaction([](Tx& tx) -> Status {
    if (auto r = tx.Exec("INSERT INTO t VALUES (?)", 2); !r.ok()) return r.error();
    return Error("stop");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "stop");
  auto rows = db().Query("SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1);
  EXPECT_EQ(rows->Text(0, 0), "1");
  // Every connection went back to the pool outside a transaction.
  EXPECT_EQ(db().OpenConnections(), db().IdleConnections());
}

TEST_F(DbPgTest, SavepointIsolatesOneFailingStatement) {
  ASSERT_TRUE(db().Exec("CREATE TABLE t (id int PRIMARY KEY)").ok());
  Status s = db().Transaction([](Tx& tx) -> Status {
    for (int id : {1, 1, 2}) {  // the second insert violates the key
      // Each insert runs in its own savepoint, so the duplicate key undoes only that insert and
      // the outer transaction can still commit ids 1 and 2.
      Status one = tx.Savepoint([&](Tx& t) -> Status {
        auto r = t.Exec("INSERT INTO t VALUES (?)", id);
        return r.ok() ? OkStatus() : Status(r.error());
      });
      (void)one;
    }
    return OkStatus();
  });
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto rows = db().Query("SELECT count(*) FROM t");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->Text(0, 0), "2");
}

TEST_F(DbPgTest, BeginWithoutCommitRollsBackOnDestruction) {
  ASSERT_TRUE(db().Exec("CREATE TABLE t (id int)").ok());
  {
    // The Tx leaves scope without Commit, so its destructor rolls back and the count stays 0.
    auto tx = db().Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)").ok());
  }
  auto rows = db().Query("SELECT count(*) FROM t");
  EXPECT_EQ(rows->Text(0, 0), "0");
}

TEST_F(DbPgTest, AcquiredConnectionIsResetBeforeReuse) {
  DbOptions one;
  // A pool of one forces the later Query onto the very connection Acquire held, which the pid
  // comparison confirms.
  one.max_open = 1;
  auto small = Db::Open(database().conninfo(), one);
  ASSERT_TRUE(small.ok()) << small.error().message();
  std::string pid;
  {
    auto conn = small->Acquire();
    ASSERT_TRUE(conn.ok());
    // Two statements without arguments are sent as one simple query.
    ASSERT_TRUE(conn->Exec("SET enable_seqscan = off; SET work_mem = '77MB';").ok());
    auto inside = conn->Query("SHOW work_mem");
    EXPECT_EQ(inside->Text(0, 0), "77MB");
    pid = std::string(conn->Query("SELECT pg_backend_pid()")->Text(0, 0));
  }
  auto rows = small->Query("SELECT pg_backend_pid(), current_setting('work_mem'), "
                           "current_setting('enable_seqscan'), current_setting('TimeZone')");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->Text(0, 0), pid);  // the same connection (pool of one)
  // DISCARD ALL reverts work_mem and enable_seqscan, but TimeZone survives because it is sent as a
  // startup setting of the connection.
  EXPECT_NE(rows->Text(0, 1), "77MB");
  EXPECT_EQ(rows->Text(0, 2), "on");
  EXPECT_EQ(rows->Text(0, 3), "Asia/Shanghai");  // startup settings survive DISCARD ALL
}

TEST_F(DbPgTest, TerminatedConnectionIsReplaced) {
  DbOptions one;
  one.max_open = 1;
  one.logger.level = LogLevel::kSilent;
  auto small = Db::Open(database().conninfo(), one);
  ASSERT_TRUE(small.ok());
  auto pid = small->Query("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid.ok());
  std::string old_pid(pid->Text(0, 0));
  // Terminated through the fixture's pool, since the only connection of `small` is the target. The
  // pid arrives as text, hence the ::int cast.
  auto killed = db().Query("SELECT pg_terminate_backend(?::int)", old_pid);
  ASSERT_TRUE(killed.ok()) << killed.error().message();
  ASSERT_EQ(killed->Text(0, 0), "t");
  // Wait until the backend is gone so the idle connection has been closed by the server.
  for (int i = 0; i < 100; ++i) {
    // Polls up to 100 times at 20 ms intervals, about 2 s in all; if the backend still shows, the
    // test goes on anyway.
    auto alive = db().Query("SELECT count(*) FROM pg_stat_activity WHERE pid = ?::int", old_pid);
    if (alive.ok() && alive->Text(0, 0) == "0") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The checkout must notice that the idle connection is dead and open a new one. The pid differs,
  // and the count stays 1 because the dead connection was dropped.
  auto again = small->Query("SELECT pg_backend_pid()");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_NE(again->Text(0, 0), old_pid);
  EXPECT_EQ(small->OpenConnections(), 1);
}

// Restarts the whole cluster, so it only runs when SEMSEARCH_STORE_RESTART_DIR names the cluster
// directory of the test server (scripts/pg layout), e.g. a private development cluster.
TEST_F(DbPgTest, PoolRecoversAfterServerRestart) {
  const char* dir = std::getenv("SEMSEARCH_STORE_RESTART_DIR");
  const char* port = std::getenv("SEMSEARCH_TEST_PGPORT");
  if (dir == nullptr || port == nullptr) GTEST_SKIP() << "SEMSEARCH_STORE_RESTART_DIR not set";
  // The scripts/pg path is built from this source file's path, cut at its last "/src/".
  std::string pg = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/src/")) + "/scripts/pg";
  // Several idle connections, all of which the restart ends.
  {
    // Three Tx held at once force three connections. Leaving the block rolls each back and returns
    // it idle, and the default max_idle of 8 keeps all three.
    std::vector<Tx> open;
    for (int i = 0; i < 3; ++i) {
      auto tx = db().Begin();
      ASSERT_TRUE(tx.ok());
      open.push_back(std::move(*tx));
    }
  }
  ASSERT_GE(db().IdleConnections(), 3);
  ASSERT_EQ(std::system((pg + " stop " + dir).c_str()), 0);
  // With the server stopped, the query must fail rather than hang.
  auto down = db().Query("SELECT 1");
  EXPECT_FALSE(down.ok());
  ASSERT_EQ(std::system((pg + " start " + dir + " " + port).c_str()), 0);
  // After the restart every idle connection is dead. The queries must replace them, and because
  // they run one after another they end up reusing a single fresh connection.
  for (int i = 0; i < 5; ++i) {
    auto r = db().Query("SELECT ?::int", i);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Text(0, 0), std::to_string(i));
  }
  EXPECT_EQ(db().OpenConnections(), 1);
}

TEST_F(DbPgTest, InsertRowsAndCopyFrom) {
  ASSERT_TRUE(db().Exec("CREATE TABLE t (id bigserial, name text, e vector(2))").ok());
  std::vector<std::string> cols{"name", "e"};
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (int i = 0; i < 250; ++i) {
    // Odd rows carry a tab, a backslash and a quote to exercise both parameter and COPY escaping,
    // and even rows carry NULL. That gives 125 of each per load, so after both loads there are 250
    // of each and 500 rows in all.
    rows.push_back({i % 2 ? std::optional<std::string>("tab\there\\ 'q'") : std::nullopt,
                    FormatVector({float(i), 1.0f})});
  }
  std::vector<Rows> returned;
  // 250 rows of 2 columns make 500 parameters, few enough for one statement, so `returned` holds a
  // single Rows with 250 ids.
  auto n = db().InsertRows("t", cols, rows, "RETURNING id", &returned);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 250);
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].size(), 250);
  auto c = db().CopyFrom("t", cols, rows);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(*c, 250);
  auto check = db().Query(
      "SELECT count(*) FILTER (WHERE name = ?), count(*) FILTER (WHERE name IS NULL), count(*) "
      "FROM t", std::string("tab\there\\ 'q'"));
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check->Text(0, 0), "250");
  EXPECT_EQ(check->Text(0, 1), "250");
  EXPECT_EQ(check->Text(0, 2), "500");
  // A bad row fails the whole COPY.
  std::vector<std::vector<std::optional<std::string>>> bad{{"x", "[1,2,3]"}};
  // Three elements do not fit the vector(2) column, so the COPY fails. The next query shows the
  // pool stays usable afterwards.
  EXPECT_FALSE(db().CopyFrom("t", cols, bad).ok());
  EXPECT_TRUE(db().Query("SELECT 1").ok());
}

// Removes the date and time after the "\r\n" prefix.
std::string WithoutDate(const std::string& entry) {
  // Anchored at the start: each entry must begin with "\r\n" and a date and time, and the EXPECT
  // reports any entry that does not.
  static const std::regex date("^\r\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  EXPECT_TRUE(std::regex_search(entry, date)) << entry;
  return std::regex_replace(entry, date, "");
}

TEST_F(DbPgTest, StatementLoggerAtWarningLevel) {
  StatementLogger::Options usual;  // warning level, slow from 200 ms on
  usual.sink = log_.sink();
  Db warn = db().WithLogger(StatementLogger(usual));
  // Discards the entries written by earlier statements.
  log_.Take();
  // Fast and successful: nothing. (On a busy machine even these may take longer than the slow
  // threshold; then all that may show is the slow format.)
  const auto fast_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(warn.Query("SELECT 1").ok());
  // Empty lookup: never logged.
  auto none = warn.QueryFirst("SELECT 1 WHERE false");
  // If the two fast statements together took 200 ms or more, slow-format entries are tolerated;
  // otherwise any entry fails the test.
  const bool were_fast = std::chrono::steady_clock::now() - fast_start < std::chrono::milliseconds(200);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrorKind::kRecordNotFound));
  EXPECT_EQ(none.error().message(), "record not found");
  for (const auto& entry : log_.Take()) {
    EXPECT_FALSE(were_fast) << entry;
    EXPECT_THAT(entry, HasSubstr("SLOW SQL >= 200ms")) << entry;
  }

  // Slow: the slow format with the threshold tag and the time taken (at least the sleep's).
  int line = __LINE__ + 1;
  // The logger reports the caller's file and line, so the expected location is the line of this
  // call, recorded just above.
  ASSERT_TRUE(warn.Query("SELECT pg_sleep(0.25)").ok());
  auto slow = log_.Take();
  ASSERT_EQ(slow.size(), 1u);
  std::string loc = std::string(__FILE__) + ":" + std::to_string(line);
  // The duration pattern accepts 250 ms or more with three decimals: 250 to 299, 300 to 999, or
  // four or more digits.
  std::regex want("\033\\[32m" + std::regex_replace(loc, std::regex("[.]"), "\\.") +
                  " \033\\[33mSLOW SQL >= 200ms\n\033\\[0m\033\\[31;1m\\[(2[5-9][0-9]|[3-9][0-9]{2}|[1-9][0-9]{3,})\\.[0-9]{3}ms\\] "
                  "\033\\[33m\\[rows:1\\]\033\\[35m SELECT pg_sleep\\(0\\.25\\)\033\\[0m\n");
  EXPECT_TRUE(std::regex_match(WithoutDate(slow[0]), want)) << slow[0];

  // Failing: the failed format with the error text.
  ASSERT_FALSE(warn.Query("SELECT * FROM no_such_table WHERE id = ?", 5).ok());
  auto failed = log_.Take();
  ASSERT_EQ(failed.size(), 1u);
  std::string f = WithoutDate(failed[0]);
  // rfind at position 0 only matches a prefix, so the failed entry must start with the caller's
  // location.
  EXPECT_EQ(f.rfind("\033[31;1m" + std::string(__FILE__) + ":", 0), 0u) << f;
  EXPECT_THAT(f, HasSubstr(" \033[35;1mERROR: relation \"no_such_table\" does not exist (SQLSTATE "
                           "42P01)\n\033[0m\033[33m["));
  // In parameterized logging the statement shows placeholders as $1 and not the value 5.
  EXPECT_THAT(f, HasSubstr("ms] \033[34;1m[rows:-]\033[0m SELECT * FROM no_such_table WHERE id = $1\n"));
}

TEST_F(DbPgTest, InfoViewLogsEveryStatementAndSharesThePool) {
  Db info = db().WithInfoLogging();
  log_.Take();
  ASSERT_TRUE(info.Exec("SELECT ? WHERE ? = 'x'", 1, "x").ok());
  // Only the info-level view logs a successful fast statement, so exactly one entry is expected.
  ASSERT_TRUE(db().Exec("SELECT 2").ok());  // the original handle stays at warning level
  auto entries = log_.Take();
  ASSERT_EQ(entries.size(), 1u);
  std::string e = WithoutDate(entries[0]);
  EXPECT_EQ(e.rfind("\033[32m" + std::string(__FILE__) + ":", 0), 0u) << e;
  EXPECT_THAT(e, HasSubstr("\n\033[0m\033[33m["));
  EXPECT_THAT(e, HasSubstr("ms] \033[34;1m[rows:1]\033[0m SELECT $1 WHERE $2 = 'x'\n"));
  // A record-not-found lookup at info level appears as a plain statement, not as a failure.
  ASSERT_FALSE(info.QueryFirst("SELECT 1 WHERE false").ok());
  auto nf = log_.Take();
  ASSERT_EQ(nf.size(), 1u);
  EXPECT_THAT(nf[0], Not(HasSubstr("record not found")));
  EXPECT_THAT(nf[0], HasSubstr("[rows:0]"));
}

TEST_F(DbPgTest, DevelopmentLoggingWritesValuesIntoTheStatement) {
  StatementLogger::Options o;
  o.level = LogLevel::kInfo;
  // With parameterized off, values are written into the statement as quoted literals: the quote in
  // it's is doubled, and the integer 3 becomes '3'.
  o.parameterized = false;
  o.slow_threshold = std::chrono::milliseconds(0);  // timing plays no part here
  o.sink = log_.sink();
  Db dev = db().WithLogger(StatementLogger(o));
  log_.Take();
  ASSERT_TRUE(dev.Exec("SELECT ?::text, ?::int", "it's", 3).ok());
  auto entries = log_.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0], HasSubstr("SELECT 'it''s'::text, '3'::int\n"));
}

TEST_F(DbPgTest, ConcurrentQueriesShareThePool) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Eight threads run 20 queries each, 160 in all. value_or(-1) counts a failed decode as a
  // failure too.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto r = db().Query("SELECT ?::int + 1", i);
        if (!r.ok() || r->Get<int>(0, 0).value_or(-1) != i + 1) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 32 is the default max_open, which the fixture's options leave unchanged.
  EXPECT_LE(db().OpenConnections(), 32);
}

TEST(DbOpen, UnreachableServerFails) {
  // Nothing listens on port 1, and connect_timeout=2 bounds how long Open may wait.
  auto db = Db::Open("host=127.0.0.1 port=1 user=postgres dbname=postgres sslmode=disable "
                     "connect_timeout=2");
  ASSERT_FALSE(db.ok());
  EXPECT_THAT(db.error().message(), HasSubstr("failed to connect to database"));
}

TEST(ConnInfo, ParsesQuotedValues) {
  // Inside single quotes a backslash escapes the quote. A key without '=' and an unterminated
  // quote are errors.
  auto p = ParseConnInfo("host=h password='a b\\'c' TimeZone=Asia/Shanghai");
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->size(), 3u);
  EXPECT_EQ((*p)[1].second, "a b'c");
  EXPECT_EQ((*p)[2].first, "TimeZone");
  EXPECT_FALSE(ParseConnInfo("host").ok());
  EXPECT_FALSE(ParseConnInfo("password='abc").ok());
}

}  // namespace
}  // namespace semsearch::store
