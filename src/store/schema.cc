#include "store/schema.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "core/strings.h"

namespace semsearch::store {
namespace {

// The type used in ALTER COLUMN ... TYPE / ADD COLUMN for a declared type (serials are only
// valid in CREATE TABLE and ADD COLUMN).
std::string AlterType(std::string_view declared) {
  std::string d = Lower(declared);
  if (d == "bigserial") return "bigint";
  if (d == "serial") return "integer";
  return std::string(declared);
}

std::string IndexSql(const std::string& table, const IndexDef& index) {
  std::string cols;
  for (size_t i = 0; i < index.columns.size(); ++i) {
    if (i > 0) cols += ',';
    cols += QuoteIdentifier(index.columns[i]);
  }
  return "CREATE INDEX IF NOT EXISTS " + QuoteIdentifier(index.name) + " ON " +
         QuoteIdentifier(table) + " (" + cols + ")";
}

}  // namespace

std::string CanonicalType(std::string_view declared) {
  std::string d = Lower(declared);
  d.erase(std::remove(d.begin(), d.end(), ' '), d.end());
  static const std::map<std::string, std::string> kNames = {
      {"bigserial", "bigint"},     {"serial8", "bigint"},    {"int8", "bigint"},
      {"serial", "integer"},       {"int", "integer"},       {"int4", "integer"},
      {"decimal", "numeric"},      {"bool", "boolean"},      {"float8", "double precision"},
      {"float4", "real"},          {"varchar", "character varying"},
  };
  if (auto it = kNames.find(d); it != kNames.end()) return it->second;
  if (d.rfind("varchar(", 0) == 0) return "character varying" + d.substr(7);
  if (d.rfind("decimal(", 0) == 0) return "numeric" + d.substr(7);
  return d;
}

Status AutoMigrate(const Querier& q, const TableDef& table) {
  const std::string t = QuoteIdentifier(table.name);
  auto exists = q.Query(
      "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() "
      "AND table_name = ? AND table_type = 'BASE TABLE'",
      table.name);
  if (!exists.ok()) return exists.error();
  if (exists->Text(0, 0) == "0") {
    std::string sql = "CREATE TABLE " + t + " (";
    std::string pk;
    for (size_t i = 0; i < table.columns.size(); ++i) {
      const ColumnDef& c = table.columns[i];
      if (i > 0) sql += ',';
      sql += QuoteIdentifier(c.name) + " " + c.sql_type;
      if (c.primary_key) pk += (pk.empty() ? "" : ",") + QuoteIdentifier(c.name);
    }
    if (!pk.empty()) sql += ",PRIMARY KEY (" + pk + ")";
    sql += ")";
    if (auto r = q.Exec(Sql(sql)); !r.ok()) return r.error();
  } else {
    auto cols = q.Query(
        "SELECT a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_attribute a "
        "JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = current_schema() AND c.relname = ? AND a.attnum > 0 AND NOT a.attisdropped",
        table.name);
    if (!cols.ok()) return cols.error();
    std::map<std::string, std::string> have;
    for (int i = 0; i < cols->size(); ++i) have[std::string(cols->Text(i, 0))] = cols->Text(i, 1);
    for (const ColumnDef& c : table.columns) {
      const std::string col = QuoteIdentifier(c.name);
      auto it = have.find(c.name);
      if (it == have.end()) {
        if (auto r = q.Exec(Sql("ALTER TABLE " + t + " ADD COLUMN " + col + " " + c.sql_type)); !r.ok()) {
          return r.error();
        }
        continue;
      }
      if (CanonicalType(it->second) == CanonicalType(c.sql_type)) continue;
      std::string type = AlterType(c.sql_type);
      if (auto r = q.Exec(Sql("ALTER TABLE " + t + " ALTER COLUMN " + col + " TYPE " + type +
                              " USING " + col + "::" + type));
          !r.ok()) {
        return r.error();
      }
    }
  }
  for (const IndexDef& index : table.indexes) {
    // Index names are unique across the schema, so a name that some relation already holds, on
    // this table or another, would make CREATE INDEX IF NOT EXISTS a no-op. It is not sent then:
    // the statement takes the table's share lock before it finds the name taken, which waits for
    // (or deadlocks with) an index build running on the table.
    auto found = q.Query(
        "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = current_schema() AND c.relname = ?",
        index.name);
    if (!found.ok()) return found.error();
    if (found->Text(0, 0) != "0") continue;
    if (auto r = q.Exec(Sql(IndexSql(table.name, index))); !r.ok()) return r.error();
  }
  return OkStatus();
}

}  // namespace semsearch::store
