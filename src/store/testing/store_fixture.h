// The store's database tests share this fixture: a pool with a fixed clock and silent statement
// log, and readers of a table's columns and indexes and of single values.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "core/clock.h"
#include "store/db.h"
#include "store/sql.h"
#include "store/testing/pg_test_db.h"

namespace semsearch::store::testing {

// A Clock whose time is the unix field, read as seconds, and whose sleeps return at once.
class FixedClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(unix));
  }
  void SleepFor(std::chrono::milliseconds) const override {}
  // Seconds since the Unix epoch; tests set this field to move the clock.
  int64_t unix = 1700000000;
};

class StorePgTest : public testing::PgTest {
 protected:
  DbOptions Options() const override {
    DbOptions o;
    // The pool keeps a pointer to clock_; the base TearDown closes the database before this
    // fixture's members are destroyed.
    o.clock = &clock_;
    o.logger.level = LogLevel::kSilent;
    return o;
  }

  std::string Scalar(const std::string& sql) {
    auto r = db().Query(Sql(sql));
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok() || r->empty()) return "<none>";
    return r->IsNull(0, 0) ? "<null>" : std::string(r->Text(0, 0));
  }

  // name -> "col1,col2" of the table's indexes.
  std::map<std::string, std::string> Indexes(const std::string& table) {
    std::map<std::string, std::string> out;
    // Index keys are listed in key order through WITH ORDINALITY; a key that is an expression has
    // attnum 0, matches no column and is left out. Tables are matched by name alone, in any
    // schema.
    auto r = db().Query(
        "SELECT i.relname, string_agg(a.attname, ',' ORDER BY k.n) FROM pg_index x "
        "JOIN pg_class i ON i.oid = x.indexrelid JOIN pg_class t ON t.oid = x.indrelid "
        "CROSS JOIN LATERAL unnest(x.indkey) WITH ORDINALITY AS k(attnum, n) "
        "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum "
        "WHERE t.relname = ? GROUP BY i.relname",
        table);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // The loop does not run when the query failed, so the map is then empty.
    for (int i = 0; r.ok() && i < r->size(); ++i) out[std::string(r->Text(i, 0))] = r->Text(i, 1);
    return out;
  }

  std::map<std::string, std::string> Columns(const std::string& table) {
    std::map<std::string, std::string> out;
    // attnum > 0 leaves out system columns and NOT attisdropped leaves out dropped ones;
    // format_type includes the type modifier, as in "character varying(20)".
    auto r = db().Query(
        "SELECT a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_attribute a "
        "JOIN pg_class c ON c.oid = a.attrelid WHERE c.relname = ? AND a.attnum > 0 "
        "AND NOT a.attisdropped",
        table);
    EXPECT_TRUE(r.ok());
    for (int i = 0; r.ok() && i < r->size(); ++i) out[std::string(r->Text(i, 0))] = r->Text(i, 1);
    return out;
  }

  FixedClock clock_;
};

}  // namespace semsearch::store::testing
