// The index manager's database tests share this fixture: tables of random vectors with or
// without a diskann index, quiet manager options, readers of an index's file and of the
// server's settings, and an approximate search that misses rows on purpose.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/sql.h"
#include "vindex/pg_index_manager.h"
#include "vindex/pgtest_support.h"

namespace semsearch::vindex::testing {

class PgIndexManagerTest : public IndexPgTest {
 protected:
  // A table `name` with `rows` random 8-dimension vectors and, when `index` is given, a diskann
  // index of that name.
  void MakeTable(const std::string& name, int rows, const std::string& index = "") {
    ASSERT_TRUE(db().Exec(store::Sql("CREATE TABLE " + name +
                                     " (id bigserial PRIMARY KEY, embedding vector(8))"))
                    .ok());
    if (rows > 0) {
      auto r = db().Exec(store::Sql(
          "INSERT INTO " + name +
          " (embedding) SELECT (SELECT array_agg((random() - 0.5)::real) FROM generate_series(1, 8)"
          " WHERE g > 0)::vector FROM generate_series(1, " + std::to_string(rows) + ") g"));
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
    if (!index.empty()) {
      auto r = db().Exec(store::Sql("CREATE INDEX " + index + " ON " + name +
                                    " USING diskann (embedding vector_cosine_ops)"));
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
  }

  PgIndexManagerOptions Quiet(bool gen11 = false) {
    PgIndexManagerOptions o;
    o.is_11gen = [gen11] { return gen11; };
    return o;
  }

  int64_t Filenode(const std::string& index) {
    auto r = db().Query("SELECT pg_relation_filenode(?::regclass)", index);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->Get<int64_t>(0, 0).value_or(-1) : -1;
  }

  std::string FileSetting(const std::string& name) {
    auto r = db().Query(
        "SELECT setting FROM pg_file_settings WHERE name = ? AND sourcefile LIKE "
        "'%postgresql.auto.conf' AND applied",
        name);
    if (!r.ok() || r->empty()) return "";
    return std::string(r->Text(0, 0));
  }
};

// An approximate search whose answers miss `wrong` of the true nearest rows (for tables named in
// `tables`; others are answered as they stand).
inline PgIndexManagerOptions WithMisses(PgIndexManagerOptions o, int wrong,
                                 std::set<std::string> tables = {}) {
  o.approximate_search = [wrong, tables](const store::Db& db, std::string_view table,
                                         const std::vector<float>& v,
                                         int k) -> Result<std::vector<std::string>> {
    auto ids = NearestIds(db, table, v, k);
    if (!ids.ok()) return ids;
    if (!tables.empty() && !tables.count(std::string(table))) return ids;
    int n = std::min<int>(wrong, ids->size());
    for (int i = 0; i < n; ++i) (*ids)[ids->size() - 1 - i] = "-" + std::to_string(i + 1);
    return ids;
  };
  return o;
}

}  // namespace semsearch::vindex::testing
