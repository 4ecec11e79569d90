/*
 * Runs SQL on PostgreSQL through libpq and a bounded connection pool shared by Db, Tx and Conn.
 * Db::Open splits the connection string into libpq parameters and session options, builds the Pool
 * and tests one connection. Every statement goes through a Querier's WithLease. Db leases a
 * connection per call, Tx holds one from BEGIN to COMMIT or ROLLBACK, and Conn holds one until
 * Release. Execute runs and traces each statement and marks the lease broken when the connection
 * dropped. Lease's destructor hands the connection to Pool::Put, which closes it instead of idling
 * it when it is broken or inside a transaction.
 */
#include "store/db.h"

#include <libpq-fe.h>

#include <poll.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "store/conninfo.h"

namespace semsearch::store {

semsearch::Error RecordNotFound() { return semsearch::Error(kRecordNotFound, ErrorKind::kRecordNotFound); }

namespace internal {

// The connection pool. Guarded by mu_: idle_, open_.
class Pool {
 public:
  // max_open is clamped to at least 1 so Get can always open a connection eventually, and max_idle
  // to at least 0.
  Pool(std::vector<std::pair<std::string, std::string>> params, int max_open, int max_idle,
       std::chrono::milliseconds acquire_timeout)
      : params_(std::move(params)),
        max_open_(max_open < 1 ? 1 : max_open),
        max_idle_(max_idle < 0 ? 0 : max_idle),
        acquire_timeout_(acquire_timeout) {}

  // Leases hold a shared_ptr to the pool, so by the time this runs every lease has already called
  // Put; only idle connections are left to close.
  ~Pool() {
    for (PGconn* c : idle_) PQfinish(c);
  }

  // A live connection: an idle one that passes the liveness check, or a new one.
  Result<PGconn*> Get() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      while (!idle_.empty()) {
        // Takes the most recently returned connection first.
        PGconn* c = idle_.back();
        idle_.pop_back();
        if (Alive(c)) return c;
        // The server ended this one (restart, termination): drop it and try the next.
        --open_;
        // The lock is released around PQfinish so that closing a dead socket does not stall other
        // callers.
        lock.unlock();
        PQfinish(c);
        lock.lock();
      }
      if (open_ < max_open_) break;
      // For example, with max_open 2 and both connections handed out, a third caller waits up to
      // acquire_timeout_ for a Put to free an idle connection or a slot, then fails with kTimeout.
      if (!cv_.wait_for(lock, acquire_timeout_, [&] { return !idle_.empty() || open_ < max_open_; })) {
        return semsearch::Error("failed to connect to database: connection pool exhausted",
                                ErrorKind::kTimeout);
      }
    }
    // The slot is reserved under the lock before connecting, so concurrent callers count it and
    // open_ never exceeds max_open_.
    ++open_;
    lock.unlock();
    auto c = Connect();
    if (!c.ok()) {
      lock.lock();
      // A failed connect gives its slot back and wakes one waiter, which may then try to connect
      // itself.
      --open_;
      cv_.notify_one();
    }
    return c;
  }

  // Returns a connection; a broken one, or one left inside a transaction, is closed instead.
  void Put(PGconn* c, bool reusable) {
    if (c == nullptr) return;
    // The caller's flag alone is not enough; libpq's own state must also show a usable connection
    // outside any transaction.
    reusable = reusable && PQstatus(c) == CONNECTION_OK &&
               PQtransactionStatus(c) == PQTRANS_IDLE;
    std::unique_lock<std::mutex> lock(mu_);
    // The idle list is capped at max_idle_. A surplus connection is closed and leaves open_.
    if (reusable && static_cast<int>(idle_.size()) < max_idle_) {
      idle_.push_back(c);
      c = nullptr;
    } else {
      --open_;
    }
    // Either outcome, an idle connection or a freed slot, can satisfy a waiter in Get.
    cv_.notify_one();
    lock.unlock();
    if (c != nullptr) PQfinish(c);
  }

  int open() const {
    std::lock_guard<std::mutex> lock(mu_);
    return open_;
  }
  int idle() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(idle_.size());
  }

 private:
  // Reads whatever the server sent while the connection was idle (never blocks: libpq sockets are
  // non-blocking). A terminated backend shows up here as a closed connection.
  // An idle connection has nothing to read: we never LISTEN, so data or a hang-up on its socket
  // is the server's termination notice (restart, pg_terminate_backend).
  static bool Alive(PGconn* c) {
    if (PQstatus(c) != CONNECTION_OK || PQtransactionStatus(c) != PQTRANS_IDLE) return false;
    pollfd p{PQsocket(c), POLLIN, 0};
    if (p.fd < 0) return false;
    // A zero timeout makes this a pure check. A return of 0 means nothing is pending, so the
    // connection is treated as alive; a readable socket, a hang-up or a poll error counts as dead.
    int n = ::poll(&p, 1, 0);
    return n == 0;
  }

  Result<PGconn*> Connect() {
    std::vector<const char*> keys, values;
    // The pointers refer to strings in params_, which is const for the pool's lifetime. Both
    // arrays end in nullptr as libpq requires.
    for (const auto& [k, v] : params_) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // With expand_dbname 0, a dbname value is taken literally and not parsed as another connection
    // string.
    PGconn* c = PQconnectdbParams(keys.data(), values.data(), 0);
    if (c == nullptr) return semsearch::Error("failed to connect to database: out of memory");
    if (PQstatus(c) != CONNECTION_OK) {
      std::string msg = PQerrorMessage(c);
      while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
      PQfinish(c);
      return semsearch::Error("failed to connect to database: " + msg);
    }
    // Server notices (NOTICE, WARNING) are not errors; libpq would print them on stderr.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    return c;
  }

  const std::vector<std::pair<std::string, std::string>> params_;
  const int max_open_;
  const int max_idle_;
  const std::chrono::milliseconds acquire_timeout_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PGconn*> idle_;  // guarded by mu_
  int open_ = 0;               // connections handed out or idle; guarded by mu_
};

// One checked-out connection; goes back to the pool (or is closed when broken) on destruction.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, PGconn* conn) : pool_(std::move(pool)), conn_(conn) {}
  // A lease not marked broken is offered back for reuse; Put still checks the connection state
  // itself.
  ~Lease() { pool_->Put(conn_, !broken_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  PGconn* conn() const { return conn_; }
  void MarkBroken() { broken_ = true; }

 private:
  std::shared_ptr<Pool> pool_;
  PGconn* conn_;
  bool broken_ = false;
};

}  // namespace internal

// Copied by WithLogger, so Db values made from one another share the same pool and clock but may
// log differently.
struct Querier::Shared {
  std::shared_ptr<internal::Pool> pool;
  StatementLogger logger;
  const Clock* clock;
};

namespace {

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// "ERROR: relation \"x\" does not exist (SQLSTATE 42P01)"; connection failures as libpq says them.
semsearch::Error ResultError(PGconn* conn, const PGresult* res) {
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (primary != nullptr) {
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    std::string msg = std::string(severity ? severity : "ERROR") + ": " + primary;
    if (state != nullptr) msg += std::string(" (SQLSTATE ") + state + ")";
    return semsearch::Error(msg);
  }
  std::string msg = TrimRight(res ? PQresultErrorMessage(res) : "");
  if (msg.empty()) msg = TrimRight(PQerrorMessage(conn));
  if (msg.empty()) msg = "database statement failed";
  return semsearch::Error(msg);
}


// Runs one statement on `lease` and logs it. `params` empty: simple query (may hold several).
Result<Rows> Execute(internal::Lease& lease, const StatementLogger& logger, std::source_location loc,
                     const BoundSql& bound, bool send_params, bool need_row) {
  PGconn* conn = lease.conn();
  auto start = std::chrono::steady_clock::now();
  PGresult* raw;
  if (send_params) {
    std::vector<const char*> values;
    values.reserve(bound.params.size());
    // An absent parameter is passed as a null pointer, which libpq sends as SQL NULL.
    for (const auto& p : bound.params) values.push_back(p ? p->c_str() : nullptr);
    // Parameter types and formats are null, so every value is sent as text and the server infers
    // the types; results are requested as text.
    raw = PQexecParams(conn, bound.text.c_str(), static_cast<int>(values.size()), nullptr,
                       values.data(), nullptr, nullptr, 0);
  } else {
    raw = PQexec(conn, bound.text.c_str());
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The shared_ptr lets Rows and its copies share the result, which is cleared when the last one
  // is gone.
  std::shared_ptr<PGresult> res(raw, [](PGresult* r) {
    if (r) PQclear(r);
  });
  // A lost connection is marked broken even when the statement reported success, so Put closes it.
  if (PQstatus(conn) != CONNECTION_OK) lease.MarkBroken();

  auto statement = [&]() { return logger.parameterized() ? bound.text : Explain(bound); };
  // A null result from libpq is handled as a fatal error.
  ExecStatusType st = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
    semsearch::Error err = ResultError(conn, raw);
    logger.Trace(loc, elapsed, statement(), -1, &err);
    return err;
  }
  Rows rows(res);
  // For example, a lookup that needs a row and gets zero returns RecordNotFound and is traced with
  // 0 rows.
  if (need_row && rows.empty()) {
    semsearch::Error err = RecordNotFound();
    logger.Trace(loc, elapsed, statement(), 0, &err);
    return err;
  }
  logger.Trace(loc, elapsed, statement(), rows.RowsAffected(), nullptr);
  return rows;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Querier

const StatementLogger& Querier::logger() const { return shared_->logger; }
const Clock& Querier::clock() const { return *shared_->clock; }

Result<Rows> Querier::Run(const Sql& sql, std::span<const Arg> args, bool need_row) const {
  // Bind errors are logged and returned before any connection is leased.
  auto bound = Bind(sql.text, args);
  if (!bound.ok()) {
    logger().Error(sql.location, bound.error().message());
    return bound.error();
  }
  Result<Rows> out = semsearch::Error("statement not run");
  // The callback always returns OK, so s only reports failure to get or hold a connection;
  // statement errors come back in out.
  Status s = WithLease([&](internal::Lease& lease) -> Status {
    // Parameters are sent only when args is non-empty. Without them the text goes through PQexec
    // and may hold several statements.
    out = Execute(lease, shared_->logger, sql.location, *bound, !args.empty(), need_row);
    return OkStatus();
  });
  if (!s.ok()) {
    logger().Error(sql.location, s.error().message());
    return s.error();
  }
  return out;
}

Result<int64_t> Querier::InsertRows(std::string_view table, std::span<const std::string> columns,
                                    std::span<const std::vector<std::optional<std::string>>> rows,
                                    std::string_view suffix, std::vector<Rows>* returned,
                                    std::source_location loc) const {
  if (columns.empty()) return semsearch::Error("insert without columns", ErrorKind::kInvalidArgument);
  // Zero rows sends no statement and reports 0 affected.
  if (rows.empty()) return int64_t{0};
  std::string head = "INSERT INTO " + QuoteIdentifier(table) + " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) head += ',';
    head += QuoteIdentifier(columns[i]);
  }
  head += ") VALUES ";
  // This keeps each statement at or below 65535 parameters. For example, 7 columns give 9362 rows,
  // or 65534 parameters, per statement.
  const size_t per_statement = std::max<size_t>(1, 65535 / columns.size());
  int64_t affected = 0;
  for (size_t first = 0; first < rows.size(); first += per_statement) {
    size_t last = std::min(rows.size(), first + per_statement);
    BoundSql bound;
    bound.text = head;
    for (size_t r = first; r < last; ++r) {
      // The check runs chunk by chunk, so chunks before a short row have already been executed
      // when this error returns.
      if (rows[r].size() != columns.size()) {
        return semsearch::Error("insert row has " + std::to_string(rows[r].size()) +
                                    " values for " + std::to_string(columns.size()) + " columns",
                                ErrorKind::kInvalidArgument);
      }
      if (r > first) bound.text += ',';
      bound.text += '(';
      for (size_t c = 0; c < columns.size(); ++c) {
        if (c > 0) bound.text += ',';
        bound.params.push_back(rows[r][c]);
        // Placeholders number on across the rows of one chunk and restart with each chunk. With 3
        // columns, the second row gets $4, $5 and $6.
        bound.text += '$' + std::to_string(bound.params.size());
      }
      bound.text += ')';
    }
    if (!suffix.empty()) {
      bound.text += ' ';
      // The suffix is appended after the VALUES list of every chunk.
      bound.text += suffix;
    }
    Result<Rows> out = semsearch::Error("statement not run");
    // Each chunk calls WithLease separately. On a Db that can mean a different connection per
    // chunk; on a Tx or Conn it is the same one.
    Status s = WithLease([&](internal::Lease& lease) -> Status {
      out = Execute(lease, shared_->logger, loc, bound, true, false);
      return OkStatus();
    });
    if (!s.ok()) return s.error();
    if (!out.ok()) return out.error();
    // A negative RowsAffected is counted as 0.
    affected += std::max<int64_t>(0, out->RowsAffected());
    if (returned != nullptr) returned->push_back(*out);
  }
  return affected;
}

namespace {

// COPY text format: backslash escapes, \N for NULL.
void AppendCopyValue(std::string& out, const std::optional<std::string>& v) {
  // \N marks NULL. Doubling every backslash keeps a real value "\N" distinct from it.
  if (!v) {
    out += "\\N";
    return;
  }
  for (char c : *v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
}

}  // namespace

Result<int64_t> Querier::CopyFrom(std::string_view table, std::span<const std::string> columns,
                                  std::span<const std::vector<std::optional<std::string>>> rows,
                                  std::source_location loc) const {
  std::string sql = "COPY " + QuoteIdentifier(table) + " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ',';
    sql += QuoteIdentifier(columns[i]);
  }
  sql += ") FROM STDIN";
  Result<int64_t> out = int64_t{0};
  // Row lengths are not checked against columns here; the server rejects rows that do not match.
  Status s = WithLease([&](internal::Lease& lease) -> Status {
    PGconn* conn = lease.conn();
    auto start = std::chrono::steady_clock::now();
    auto finish = [&](const semsearch::Error* err, int64_t n) {
      logger().Trace(loc, std::chrono::steady_clock::now() - start, sql, n, err);
    };
    PGresult* res = PQexec(conn, sql.c_str());
    // Only PGRES_COPY_IN lets data be sent. PQresultStatus of a null result reports a fatal error,
    // which lands on this path.
    if (PQresultStatus(res) != PGRES_COPY_IN) {
      semsearch::Error err = ResultError(conn, res);
      PQclear(res);
      if (PQstatus(conn) != CONNECTION_OK) lease.MarkBroken();
      finish(&err, -1);
      out = err;
      return OkStatus();
    }
    PQclear(res);
    std::string buf;
    bool send_failed = false;
    for (const auto& row : rows) {
      for (size_t c = 0; c < row.size(); ++c) {
        if (c > 0) buf += '\t';
        AppendCopyValue(buf, row[c]);
      }
      buf += '\n';
      // Data goes out in chunks of about 1 MiB so a large input is never buffered whole.
      if (buf.size() >= (1 << 20)) {
        if (PQputCopyData(conn, buf.data(), static_cast<int>(buf.size())) != 1) send_failed = true;
        buf.clear();
        if (send_failed) break;
      }
    }
    if (!send_failed && !buf.empty() &&
        PQputCopyData(conn, buf.data(), static_cast<int>(buf.size())) != 1) {
      send_failed = true;
    }
    // A non-null message makes the server abort the COPY, so a partial send loads no rows.
    PQputCopyEnd(conn, send_failed ? "copy data could not be sent" : nullptr);
    int64_t n = -1;
    semsearch::Error err;
    bool failed = false;
    // libpq needs every result read before the connection can run another command. The first error
    // is kept and the rest are drained.
    while (PGresult* r = PQgetResult(conn)) {
      if (PQresultStatus(r) == PGRES_COMMAND_OK) {
        const char* t = PQcmdTuples(r);
        // PQcmdTuples gives the row count as text, for example "3" for "COPY 3".
        if (t && *t) n = std::strtoll(t, nullptr, 10);
      } else if (!failed) {
        err = ResultError(conn, r);
        failed = true;
      }
      PQclear(r);
    }
    if (PQstatus(conn) != CONNECTION_OK) lease.MarkBroken();
    if (failed) {
      finish(&err, -1);
      out = err;
    } else {
      finish(nullptr, n);
      out = n;
    }
    return OkStatus();
  });
  if (!s.ok()) return s.error();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Db

Result<Db> Db::Open(std::string_view conninfo, DbOptions options) {
  auto parsed = ParseConnInfo(conninfo);
  if (!parsed.ok()) return parsed.error();
  auto known = LibpqKeywords();
  std::vector<std::pair<std::string, std::string>> params;
  std::string session;
  for (auto& [k, v] : *parsed) {
    if (known.count(k) > 0) {
      // An options value given in the string is passed on unchanged. Unknown keys are escaped into
      // "-c" settings, and all of them are joined into one options parameter.
      if (k == "options") {
        session += (session.empty() ? "" : " ") + v;
      } else {
        params.emplace_back(k, v);
      }
    } else {
      session += (session.empty() ? "" : " ") + SessionOption(k, v);
    }
  }
  if (!session.empty()) params.emplace_back("options", session);
  // A zero-valued log level means the caller left it unset, and it becomes kWarn.
  if (options.logger.level == LogLevel{}) options.logger.level = LogLevel::kWarn;

  auto shared = std::make_shared<Shared>();
  shared->pool = std::make_shared<internal::Pool>(std::move(params), options.max_open,
                                                  options.max_idle, options.acquire_timeout);
  shared->logger = StatementLogger(options.logger);
  shared->clock = options.clock != nullptr ? options.clock : &SystemClock::Instance();
  Db db(shared);
  // The connection test; the connection stays in the pool.
  auto conn = shared->pool->Get();
  if (!conn.ok()) return conn.error();
  PGresult* r = PQexec(*conn, "SELECT 1");
  bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  semsearch::Error err = ok ? semsearch::Error() : ResultError(*conn, r);
  PQclear(r);
  // The tested connection is kept idle when the test passed and closed otherwise.
  shared->pool->Put(*conn, ok);
  if (!ok) return err;
  return db;
}

Db Db::WithLogLevel(LogLevel level) const { return WithLogger(shared_->logger.WithLevel(level)); }

// A fresh Shared is copied from this one, so the original Db's logger stays unchanged.
Db Db::WithLogger(StatementLogger logger) const {
  auto shared = std::make_shared<Shared>(*shared_);
  shared->logger = std::move(logger);
  return Db(shared);
}

int Db::OpenConnections() const { return shared_->pool->open(); }
int Db::IdleConnections() const { return shared_->pool->idle(); }

// Each call checks out a connection and returns it when the lease leaves scope.
Status Db::WithLease(const std::function<Status(internal::Lease&)>& fn) const {
  auto conn = shared_->pool->Get();
  if (!conn.ok()) return conn.error();
  internal::Lease lease(shared_->pool, *conn);
  Status s = fn(lease);
  // A plain statement must not leave its connection inside a transaction.
  if (PQtransactionStatus(lease.conn()) != PQTRANS_IDLE) lease.MarkBroken();
  return s;
}

Result<Tx> Db::Begin(std::source_location loc) const {
  auto conn = shared_->pool->Get();
  if (!conn.ok()) return conn.error();
  // The lease stays with the Tx, so every statement of the transaction runs on this one
  // connection.
  auto lease = std::make_unique<internal::Lease>(shared_->pool, *conn);
  BoundSql begin{"BEGIN", {}};
  auto r = Execute(*lease, shared_->logger, loc, begin, false, false);
  if (!r.ok()) {
    // On a failed BEGIN the connection is closed rather than reused in an unknown state.
    lease->MarkBroken();
    return r.error();
  }
  return Tx(shared_, std::move(lease));
}

Status Db::Transaction(const std::function<Status(Tx&)>& fn) const {
  auto tx = Begin();
  if (!tx.ok()) return tx.error();
  Status s = fn(*tx);
  if (!s.ok()) {
    (void)tx->Rollback();
    return s;
  }
  if (!tx->active()) return OkStatus();  // fn ended it itself
  return tx->Commit();
}

Result<Conn> Db::Acquire() const {
  auto conn = shared_->pool->Get();
  if (!conn.ok()) return conn.error();
  return Conn(shared_, std::make_unique<internal::Lease>(shared_->pool, *conn));
}

// ---------------------------------------------------------------------------------------------
// Tx

Tx::Tx(std::shared_ptr<const Shared> shared, std::unique_ptr<internal::Lease> lease)
    : Querier(std::move(shared)), lease_(std::move(lease)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    // A transaction still open in this object is rolled back before it takes over the other's.
    if (lease_) (void)Rollback();
    shared_ = std::move(other.shared_);
    lease_ = std::move(other.lease_);
    savepoints_ = other.savepoints_;
  }
  return *this;
}
Tx::~Tx() {
  // A transaction dropped without Commit or Rollback is rolled back here.
  if (lease_) (void)Rollback();
}

Status Tx::End(const char* statement, std::source_location loc) {
  if (!lease_) return semsearch::Error("transaction has already been committed or rolled back");
  // The lease is moved out first, so the Tx is inactive even if the statement fails. The
  // connection returns to the pool when this local goes out of scope.
  std::unique_ptr<internal::Lease> lease = std::move(lease_);
  BoundSql sql{statement, {}};
  auto r = Execute(*lease, shared_->logger, loc, sql, false, false);
  if (!r.ok()) {
    // After a failed COMMIT or ROLLBACK the connection state is unknown, so it is closed.
    lease->MarkBroken();
    return r.error();
  }
  return OkStatus();
}

Status Tx::Commit(std::source_location loc) { return End("COMMIT", loc); }
Status Tx::Rollback(std::source_location loc) { return End("ROLLBACK", loc); }

Status Tx::WithLease(const std::function<Status(internal::Lease&)>& fn) const {
  if (!lease_) return semsearch::Error("transaction has already been committed or rolled back");
  return fn(*lease_);
}

Status Tx::Savepoint(const std::function<Status(Tx&)>& fn) {
  if (!lease_) return semsearch::Error("transaction has already been committed or rolled back");
  // The counter grows for the whole Tx, so nested and later savepoints get distinct names such as
  // sp_1 and sp_2.
  std::string name = "sp_" + std::to_string(++savepoints_);
  if (auto r = Exec(Sql("SAVEPOINT " + name)); !r.ok()) return r.error();
  Status s = fn(*this);
  if (!lease_) return s;  // fn ended the transaction
  if (s.ok()) {
    if (auto r = Exec(Sql("RELEASE SAVEPOINT " + name)); !r.ok()) return r.error();
    return s;
  }
  // After rolling back to the savepoint it is released too, so it does not linger in the
  // transaction; a failed release is ignored.
  if (auto r = Exec(Sql("ROLLBACK TO SAVEPOINT " + name)); !r.ok()) return r.error();
  (void)Exec(Sql("RELEASE SAVEPOINT " + name));
  return s;
}

// ---------------------------------------------------------------------------------------------
// Conn

Conn::Conn(std::shared_ptr<const Shared> shared, std::unique_ptr<internal::Lease> lease)
    : Querier(std::move(shared)), lease_(std::move(lease)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Release();
    shared_ = std::move(other.shared_);
    lease_ = std::move(other.lease_);
  }
  return *this;
}
Conn::~Conn() { Release(); }

void Conn::Release() {
  if (!lease_) return;
  PGconn* c = lease_->conn();
  // Session settings made on this connection must not reach the next user of it.
  if (PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_IDLE) {
    PGresult* r = PQexec(c, "DISCARD ALL");
    if (PQresultStatus(r) != PGRES_COMMAND_OK) lease_->MarkBroken();
    PQclear(r);
  } else {
    lease_->MarkBroken();
  }
  // Resetting the lease puts the connection back through Pool::Put and makes later WithLease calls
  // fail.
  lease_.reset();
}

Status Conn::WithLease(const std::function<Status(internal::Lease&)>& fn) const {
  if (!lease_) return semsearch::Error("connection has been released");
  return fn(*lease_);
}

}  // namespace semsearch::store
