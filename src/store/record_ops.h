// Generic record operations over a Db or a Tx (any Querier), for every record type with a
// Schema() (records.h). A condition is a Where: condition text with "?" placeholders and its
// arguments; Where{} is no condition.
//
//   Status s = Update(db, FileEmbedding{.Status = "finish"}, Where("file_id = ?", id));
//   auto id = UpdateOrCreateBy(db, rec, Where("file_id = ?", id));      // Result<uint64_t>
//   auto cfg = FirstWithDefault<UserConfig>(db, Where("uid = ?", uid));  // empty record if none
//   auto all = List<UserConfig>(db);                                     // Result<vector<R>>
//   auto yes = Exist<ImageOcr>(db, Where("file_id = ?", id));            // Result<bool>
//   auto id2 = Create(db, rec);                      // INSERT ... RETURNING id
//   auto n = CreateInBatches(db, std::span(recs), 100);  // multi-row INSERTs of 100
//
// "Non-empty" fields (those Update writes) are the ones whose value is not the zero value of
// their type; an absent optional or NullBool is empty, a present one is not.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/schema.h"

namespace semsearch::store {

inline constexpr const char* kWhereConditionsRequired = "WHERE conditions required";

struct Where {
  Where() = default;
  template <typename... A>
  explicit Where(std::string condition, const A&... args)
      : sql(std::move(condition)), args{Arg(args)...} {}

  bool empty() const { return sql.empty(); }

  std::string sql;
  std::vector<Arg> args;
};

namespace internal {

// " WHERE (cond)" and its arguments appended to `args`; empty for no condition.
inline std::string WhereClause(const Where& where, std::vector<Arg>* args) {
  if (where.empty()) return "";
  for (const auto& a : where.args) args->push_back(a);
  return " WHERE (" + where.sql + ")";
}

template <typename R>
std::string SelectColumns() {
  std::string cols;
  for (const auto& f : R::Schema().fields) {
    if (f.column.empty()) continue;
    if (!cols.empty()) cols += ',';
    cols += QuoteIdentifier(f.column);
  }
  return cols;
}

// Column names and values of an insert of `r`: every column, `id` only when set; created_at and
// updated_at filled with `now` when zero.
template <typename R>
void InsertValues(const R& r, int64_t now, std::vector<std::string>* columns,
                  std::vector<std::optional<std::string>>* values) {
  for (const auto& f : R::Schema().fields) {
    if (f.column.empty()) continue;
    if (f.primary_key && f.is_zero(r)) continue;
    std::optional<std::string> v = f.encode(r);
    if ((f.column == "created_at" || f.column == "updated_at") && f.is_zero(r)) {
      v = std::to_string(now);
    }
    if (columns != nullptr) columns->push_back(f.column);
    values->push_back(std::move(v));
  }
}

}  // namespace internal

// INSERT of all fields; returns the id the database assigned (or the record's own id).
template <typename R>
Result<uint64_t> Create(const Querier& q, const R& r, std::source_location loc = std::source_location::current()) {
  std::vector<std::string> columns;
  std::vector<std::optional<std::string>> values;
  internal::InsertValues(r, q.clock().NowUnix(), &columns, &values);
  std::vector<std::vector<std::optional<std::string>>> rows{std::move(values)};
  std::vector<Rows> returned;
  auto n = q.InsertRows(R::Schema().table.name, columns, rows, "RETURNING \"id\"", &returned,
                        loc);
  if (!n.ok()) return n.error();
  if (returned.empty() || returned[0].empty()) return semsearch::Error("insert returned no id");
  return returned[0].template Get<uint64_t>(0, 0);
}

// Multi-row INSERTs of `batch` records each. Returns the rows inserted; groups already written
// stay when a later one fails.
template <typename R>
Result<int64_t> CreateInBatches(const Querier& q, std::span<const R> records, size_t batch = 100,
                                std::source_location loc = std::source_location::current()) {
  if (records.empty()) return int64_t{0};
  if (batch == 0) batch = records.size();
  const int64_t now = q.clock().NowUnix();
  int64_t total = 0;
  for (size_t first = 0; first < records.size(); first += batch) {
    size_t last = std::min(records.size(), first + batch);
    // Records with and without an id cannot share a column list: write all ids or none.
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;
    for (size_t i = first; i < last; ++i) {
      std::vector<std::optional<std::string>> values;
      R copy = records[i];
      if (i != first && columns.size() != 0 && columns.front() != "id") copy.ID = 0;
      internal::InsertValues(copy, now, i == first ? &columns : nullptr, &values);
      if (values.size() != columns.size()) {
        return semsearch::Error("records in one batch must all have an id or none",
                                ErrorKind::kInvalidArgument);
      }
      rows.push_back(std::move(values));
    }
    auto n = q.InsertRows(R::Schema().table.name, columns, rows, {}, nullptr, loc);
    if (!n.ok()) return n.error();
    total += *n;
  }
  return total;
}

// Sets every non-empty field of `r` and updated_at on the rows matching `where` (and id = r.ID
// when set). Neither a condition nor an id: "WHERE conditions required", nothing updated.
template <typename R>
Status Update(const Querier& q, const R& r, const Where& where = Where(), std::source_location loc = std::source_location::current()) {
  if (where.empty() && r.ID == 0) {
    return semsearch::Error(kWhereConditionsRequired, ErrorKind::kInvalidArgument);
  }
  std::string sql = "UPDATE " + QuoteIdentifier(R::Schema().table.name) + " SET ";
  std::vector<Arg> args;
  bool first = true;
  for (const auto& f : R::Schema().fields) {
    if (f.column.empty() || f.primary_key || f.column == "updated_at" || f.is_zero(r)) continue;
    sql += (first ? "" : ",") + QuoteIdentifier(f.column) + "=?";
    args.push_back(Arg(f.encode(r)));
    first = false;
  }
  sql += std::string(first ? "" : ",") + "\"updated_at\"=?";
  args.push_back(Arg(q.clock().NowUnix()));
  std::string cond;
  if (!where.empty()) {
    cond = "(" + where.sql + ")";
    for (const auto& a : where.args) args.push_back(a);
  }
  if (r.ID != 0) {
    cond += std::string(cond.empty() ? "" : " AND ") + "\"id\" = ?";
    args.push_back(Arg(r.ID));
  }
  sql += " WHERE " + cond;
  auto res = q.QueryArgs(Sql(sql, loc), args);
  if (!res.ok()) return res.error();
  return OkStatus();
}

// Lowest id matching `where`; no row: insert `r` (its id returned); found: Update of that row.
template <typename R>
Result<uint64_t> UpdateOrCreateBy(const Querier& q, const R& r, const Where& where = Where(),
                                  std::source_location loc = std::source_location::current()) {
  std::vector<Arg> args;
  std::string sql = "SELECT \"id\" FROM " + QuoteIdentifier(R::Schema().table.name) +
                    internal::WhereClause(where, &args) + " ORDER BY \"id\" LIMIT 1";
  auto found = q.QueryArgs(Sql(sql, loc), args);
  if (!found.ok()) return found.error();
  if (found->empty()) return Create(q, r, loc);
  auto id = found->template Get<uint64_t>(0, 0);
  if (!id.ok()) return id.error();
  Status s = Update(q, r, Where("\"id\" = ?", *id), loc);
  if (!s.ok()) return semsearch::Result<uint64_t>(s.error());
  return *id;
}

// The first matching record (lowest id); an empty record when none matches.
template <typename R>
Result<R> FirstWithDefault(const Querier& q, const Where& where = Where(), std::source_location loc = std::source_location::current()) {
  std::vector<Arg> args;
  std::string sql = "SELECT " + internal::SelectColumns<R>() + " FROM " +
                    QuoteIdentifier(R::Schema().table.name) + internal::WhereClause(where, &args) +
                    " ORDER BY \"id\" LIMIT 1";
  auto rows = q.QueryArgs(Sql(sql, loc), args);
  if (!rows.ok()) return rows.error();
  R out{};
  if (rows->empty()) return out;
  if (Status s = ReadRecord(*rows, 0, &out); !s.ok()) return s.error();
  return out;
}

// All matching records (all records without a condition), in the database's order.
template <typename R>
Result<std::vector<R>> List(const Querier& q, const Where& where = Where(), std::source_location loc = std::source_location::current()) {
  std::vector<Arg> args;
  std::string sql = "SELECT " + internal::SelectColumns<R>() + " FROM " +
                    QuoteIdentifier(R::Schema().table.name) + internal::WhereClause(where, &args);
  auto rows = q.QueryArgs(Sql(sql, loc), args);
  if (!rows.ok()) return rows.error();
  return ReadRecords<R>(*rows, 100);
}

// Whether a record matches; reads only the id of the first match.
template <typename R>
Result<bool> Exist(const Querier& q, const Where& where = Where(), std::source_location loc = std::source_location::current()) {
  std::vector<Arg> args;
  std::string sql = "SELECT \"id\" FROM " + QuoteIdentifier(R::Schema().table.name) +
                    internal::WhereClause(where, &args) + " ORDER BY \"id\" LIMIT 1";
  auto rows = q.QueryArgs(Sql(sql, loc), args);
  if (!rows.ok()) return rows.error();
  return !rows->empty();
}

}  // namespace semsearch::store
