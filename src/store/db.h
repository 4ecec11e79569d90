// The store folder owns the database: the connection pool and transactions (db.h), the record
// schemas and their migrations, the work queue kept by triggers, and the file-kind lists every
// module classifies by.
//
// The database handle: a thread-safe libpq connection pool shared by the whole process.
//
//   auto db = store::Db::Open(settings.DatabaseConnectionString(), options);   // tests a connection
//   if (!db.ok()) ...
//   auto rows = db->Query("SELECT id, path FROM file_metadata WHERE uid = ? AND id IN ?", uid, ids);
//   for (int i = 0; i < rows->size(); ++i) {
//     auto id = rows->Get<int64_t>(i, "id");          // Result<int64_t>
//     std::string_view path = rows->Text(i, "path");
//   }
//   auto n = db->Exec("UPDATE file_embeddings SET status = ? WHERE id = ?", "pending", 7);  // rows
//   auto first = db->QueryFirst("SELECT ... LIMIT 1");   // kRecordNotFound error when empty
//
//   Status s = db->Transaction([&](store::Tx& tx) -> Status {
//     if (auto r = tx.Exec("DELETE ..."); !r.ok()) return r.error();   // error: rolled back
//     return tx.Savepoint([&](store::Tx& tx) -> Status { ... });  // failure undone alone
//   });                                                             // ok: committed
//
//   auto conn = db->Acquire();   // one dedicated connection; SET/RESET stay on it; it is reset with
//   conn->Exec("SET enable_seqscan = on");  // DISCARD ALL before it goes back to the pool
//
//   store::Db logged = db->WithInfoLogging();   // same pool, every statement logged
//
// Arguments: texts, integers, doubles, floats, bools, std::nullopt (NULL), std::optional<T>,
// std::vector<float> (one pgvector value), any std::vector<T> else (a list: one placeholder per
// element), and every type with a ValueCodec (value_codec.h), such as the array types of records.
// A statement without arguments is sent as a simple query and may hold several statements.
//
// Db, Tx and Conn are all a Querier: code that may run inside or outside a transaction takes a
// `const Querier&`. Inside a transaction use the Tx, never the Db (the Db would take another
// connection, outside the transaction).
//
// A connection whose link broke (server restart, pg_terminate_backend) is dropped and replaced,
// never reused: idle connections are checked before each checkout.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "store/sql.h"
#include "store/statement_logger.h"
#include "store/value_codec.h"

typedef struct pg_result PGresult;

namespace semsearch::store {

namespace internal {
class Pool;
class Lease;
}  // namespace internal

// The error of a lookup that matched no row.
inline constexpr const char* kRecordNotFound = "record not found";
semsearch::Error RecordNotFound();

class Rows;

// One row of a result.
class Row {
 public:
  Row(const Rows* rows, int index) : rows_(rows), index_(index) {}
  bool IsNull(std::string_view column) const;
  std::string_view Text(std::string_view column) const;
  template <typename T>
  Result<T> Get(std::string_view column) const;
  int index() const { return index_; }
  const Rows& rows() const { return *rows_; }

 private:
  const Rows* rows_;
  int index_;
};

// A statement's result: returned rows (text format) and the affected row count.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<PGresult> result);

  int size() const;  // returned rows
  bool empty() const { return size() == 0; }
  int columns() const;
  std::string_view ColumnName(int column) const;
  // -1 when there is no such column.
  int ColumnIndex(std::string_view name) const;
  // The table the column was read from (its pg_class oid); 0 when it is not a plain table column.
  uint32_t ColumnTable(int column) const;

  Cell At(int row, int column) const;
  Cell At(int row, std::string_view column) const;
  bool IsNull(int row, int column) const { return At(row, column).null; }
  bool IsNull(int row, std::string_view column) const { return At(row, column).null; }
  std::string_view Text(int row, int column) const { return At(row, column).text; }
  std::string_view Text(int row, std::string_view column) const { return At(row, column).text; }

  template <typename T>
  Result<T> Get(int row, int column) const {
    if (row < 0 || row >= size() || column < 0 || column >= columns()) {
      return semsearch::Error("no such result cell");
    }
    T value{};
    Status s = ValueCodec<T>::Decode(At(row, column), &value);
    if (!s.ok()) return s.error();
    return value;
  }
  template <typename T>
  Result<T> Get(int row, std::string_view column) const {
    int c = ColumnIndex(column);
    if (c < 0) return semsearch::Error("no such column: " + std::string(column));
    return Get<T>(row, c);
  }

  Row operator[](int row) const { return Row(this, row); }

  // Rows affected by INSERT/UPDATE/DELETE (or returned by SELECT); -1 when unknown.
  int64_t RowsAffected() const { return rows_affected_; }

 private:
  std::shared_ptr<PGresult> result_;
  int64_t rows_affected_ = -1;
};

template <typename T>
Result<T> Row::Get(std::string_view column) const {
  return rows_->Get<T>(index_, column);
}

// What statements can run on: the pool (Db), a transaction (Tx) or a dedicated connection (Conn).
class Querier {
 public:
  virtual ~Querier() = default;

  template <typename... A>
  Result<Rows> Query(Sql sql, const A&... args) const {
    const Arg list[] = {Arg(args)..., Arg(std::nullopt)};
    return Run(sql, std::span<const Arg>(list, sizeof...(A)), false);
  }
  // Rows affected.
  template <typename... A>
  Result<int64_t> Exec(Sql sql, const A&... args) const {
    auto r = Query(std::move(sql), args...);
    if (!r.ok()) return r.error();
    return r->RowsAffected();
  }
  // At least one row, else the kRecordNotFound error "record not found" (never logged).
  template <typename... A>
  Result<Rows> QueryFirst(Sql sql, const A&... args) const {
    const Arg list[] = {Arg(args)..., Arg(std::nullopt)};
    return Run(sql, std::span<const Arg>(list, sizeof...(A)), true);
  }
  Result<Rows> QueryArgs(const Sql& sql, std::span<const Arg> args) const {
    return Run(sql, args, false);
  }

  // One multi-row INSERT: INSERT INTO table (columns) VALUES (...),(...) [suffix]. Each row holds
  // one encoded value per column. Statements are split when the server's parameter limit would be
  // passed. Returns the rows affected; with a suffix like "RETURNING id", `returned` (if given)
  // receives the results.
  Result<int64_t> InsertRows(std::string_view table, std::span<const std::string> columns,
                             std::span<const std::vector<std::optional<std::string>>> rows,
                             std::string_view suffix = {}, std::vector<Rows>* returned = nullptr,
                             std::source_location loc = std::source_location::current()) const;

  // COPY table (columns) FROM STDIN with the rows' encoded values. Returns the rows loaded.
  Result<int64_t> CopyFrom(std::string_view table, std::span<const std::string> columns,
                           std::span<const std::vector<std::optional<std::string>>> rows,
                           std::source_location loc = std::source_location::current()) const;

  const StatementLogger& logger() const;
  const Clock& clock() const;

 protected:
  struct Shared;
  explicit Querier(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  // Runs `fn` with the libpq connection this querier stands for.
  virtual Status WithLease(const std::function<Status(internal::Lease&)>& fn) const = 0;

  Result<Rows> Run(const Sql& sql, std::span<const Arg> args, bool need_row) const;

  std::shared_ptr<const Shared> shared_;

  friend class Db;
  friend class Tx;
  friend class Conn;
};

class Tx;
class Conn;

struct DbOptions {
  StatementLogger::Options logger;
  int max_open = 32;  // connections open at once; checkouts wait beyond this
  int max_idle = 8;   // idle connections kept
  std::chrono::milliseconds acquire_timeout{60000};
  const Clock* clock = nullptr;  // time source of the record operations; null: the system clock
};

class Db final : public Querier {
 public:
  // Opens the pool and tests one connection. `conninfo` is a libpq key=value string; keys libpq
  // does not know (such as TimeZone) are sent as session settings of every connection.
  static Result<Db> Open(std::string_view conninfo, DbOptions options = {});

  // The same pool, with the statement logger raised to the info level.
  Db WithInfoLogging() const { return WithLogLevel(LogLevel::kInfo); }
  Db WithLogLevel(LogLevel level) const;
  // The same pool with another statement logger.
  Db WithLogger(StatementLogger logger) const;

  // BEGIN; fn; COMMIT when fn succeeds (the commit's error is returned), ROLLBACK otherwise.
  Status Transaction(const std::function<Status(Tx&)>& fn) const;
  // An open transaction; rolled back on destruction unless committed.
  Result<Tx> Begin(std::source_location loc = std::source_location::current()) const;
  // A dedicated connection; reset (DISCARD ALL) when released.
  Result<Conn> Acquire() const;

  // Pool state, for tests and diagnostics.
  int OpenConnections() const;
  int IdleConnections() const;

 protected:
  Status WithLease(const std::function<Status(internal::Lease&)>& fn) const override;

 private:
  explicit Db(std::shared_ptr<const Shared> shared) : Querier(std::move(shared)) {}
};

// A transaction on one connection.
class Tx final : public Querier {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  Status Commit(std::source_location loc = std::source_location::current());
  Status Rollback(std::source_location loc = std::source_location::current());
  bool active() const { return lease_ != nullptr; }

  // SAVEPOINT; fn; RELEASE when fn succeeds, ROLLBACK TO SAVEPOINT otherwise (the transaction
  // stays usable). Returns fn's error.
  Status Savepoint(const std::function<Status(Tx&)>& fn);

 protected:
  Status WithLease(const std::function<Status(internal::Lease&)>& fn) const override;

 private:
  friend class Db;
  Tx(std::shared_ptr<const Shared> shared, std::unique_ptr<internal::Lease> lease);
  Status End(const char* statement, std::source_location loc);

  std::unique_ptr<internal::Lease> lease_;
  int savepoints_ = 0;
};

// A dedicated connection, reset and returned to the pool on destruction.
class Conn final : public Querier {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn() override;

 protected:
  Status WithLease(const std::function<Status(internal::Lease&)>& fn) const override;

 private:
  friend class Db;
  Conn(std::shared_ptr<const Shared> shared, std::unique_ptr<internal::Lease> lease);
  void Release();

  std::unique_ptr<internal::Lease> lease_;
};

}  // namespace semsearch::store
