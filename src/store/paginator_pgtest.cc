/*
 * Tests Paginate against a live PostgreSQL table f of six rows. Five rows belong to "u", with
 * sizes 10 to 50, and one belongs to "other", which the query's bound uid excludes. The cases
 * cover the envelope figures, defaults for bad parameters, sorting with order and "-" prefixes,
 * and filter expressions. They also cover hostile input, unknown columns, the stable tie-breaking
 * order, and joins whose tables share a column name.
 */
#include "store/paginator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "store/testing/pg_test_db.h"

namespace semsearch::store {
namespace {

class PaginatorPgTest : public testing::PgTest {
 protected:
  void SetUp() override {
    testing::PgTest::SetUp();
    // A skipped test (no database) or a failed base setup must stop here, before the table is
    // created.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db().Exec("CREATE TABLE f (id bigint, uid text, status text, size bigint)").ok());
    ASSERT_TRUE(db().Exec("INSERT INTO f VALUES (1,'u','failed',10),(2,'u','finish',20),"
                          "(3,'u','failed',30),(4,'u','finish',40),(5,'u','pending',50),"
                          "(6,'other','failed',60)")
                    .ok());
  }

  Result<Page> Run(std::map<std::string, std::string> params) {
    PageRequest req = PageRequest::FromQuery([&](std::string_view k) {
      auto it = params.find(std::string(k));
      return it == params.end() ? std::string() : it->second;
    });
    // The query's own placeholder is bound first; filter values and LIMIT/OFFSET follow it.
    std::vector<Arg> args{Arg("u")};
    return Paginate(db(), "SELECT * FROM f WHERE uid = ?", args, req);
  }

  static std::string Ids(const Page& p) {
    std::string out;
    // Rows are read by name. After a join the second id is renamed "g.id", so "id" reads the first
    // table's id.
    for (int i = 0; i < p.rows.size(); ++i) out += (out.empty() ? "" : ",") + std::string(p.rows.Text(i, "id"));
    return out;
  }
};

TEST_F(PaginatorPgTest, EnvelopeOfMiddleAndLastPage) {
  auto p1 = Run({{"page", "1"}, {"size", "2"}, {"sort", "id"}});
  ASSERT_TRUE(p1.ok()) << p1.error().message();
  // Five rows at size 2 give total_pages 3 and max_page 2. Page 1 skips ids 1 and 2, so it is
  // neither first nor last.
  EXPECT_EQ(p1->Envelope(Json::array()).dump(),
            "{\"items\":[],\"page\":1,\"size\":2,\"max_page\":2,\"total_pages\":3,\"total\":5,"
            "\"last\":false,\"first\":false,\"visible\":2}");
  EXPECT_EQ(Ids(*p1), "3,4");
  auto p2 = Run({{"page", "2"}, {"size", "2"}, {"sort", "id"}});
  ASSERT_TRUE(p2.ok());
  EXPECT_EQ(p2->visible, 1);
  EXPECT_TRUE(p2->last);
  EXPECT_EQ(Ids(*p2), "5");
}

TEST_F(PaginatorPgTest, DefaultsAndBadParameters) {
  struct Case {
    std::map<std::string, std::string> params;
    int64_t page, size;
    bool first, last;
  };
  // In the last case the offset saturates. The page number stays as given, but no row comes back
  // and the page is neither first nor last.
  for (const Case& c : {Case{{}, 0, 10, true, true}, Case{{{"page", "x"}, {"size", "0"}}, 0, 10, true, true},
                        Case{{{"page", "-3"}, {"size", "abc"}}, 0, 10, true, true},
                        Case{{{"page", "9223372036854775807"}, {"size", "1000"}}, 9223372036854775807, 1000, false, false}}) {
    auto p = Run(c.params);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->page, c.page);
    EXPECT_EQ(p->size, c.size);
    EXPECT_EQ(p->first, c.first);
    EXPECT_EQ(p->last, c.last);
  }
  // No rows at all: max_page 0, last and first.
  std::vector<Arg> args{Arg("nobody")};
  // PageRequest{} gives page 0 and size 10 without going through FromQuery.
  auto empty = Paginate(db(), "SELECT * FROM f WHERE uid = ?", args, PageRequest{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Envelope(Json::array()).dump(),
            "{\"items\":[],\"page\":0,\"size\":10,\"max_page\":0,\"total_pages\":0,\"total\":0,"
            "\"last\":true,\"first\":true,\"visible\":0}");
}

TEST_F(PaginatorPgTest, SortOrderAndFilters) {
  struct Case {
    std::map<std::string, std::string> params;
    std::string want;
  };
  for (const Case& c : {
           // In the second case status DESC orders pending, finish, failed, and id DESC within
           // each gives 5,4,2,3,1. In the "or" case, failed gives 1,3 and size >= 40 adds 4,5.
           Case{{{"sort", "-size"}}, "5,4,3,2,1"},
           Case{{{"sort", "status,id"}, {"order", "DESC"}}, "5,4,2,3,1"},
           Case{{{"sort", "status,-id"}}, "3,1,4,2,5"},
           Case{{{"sort", "id"}, {"filters", "[\"status\",\"=\",\"failed\"]"}}, "1,3"},
           Case{{{"sort", "id"}, {"filters", "[[\"status\",\"=\",\"failed\"],[\"or\"],[\"size\",\">=\",40]]"}}, "1,3,4,5"},
           Case{{{"sort", "id"}, {"filters", "[\"status\",\"in\",[\"finish\",\"pending\"]]"}}, "2,4,5"},
           Case{{{"sort", "id"}, {"filters", "[\"status\",\"like\",\"fin%\"]"}}, "2,4"},
       }) {
    auto p = Run(c.params);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(Ids(*p), c.want);
  }
  // Hostile names and values stay names and values.
  for (const char* bad_sort : {"id; DROP TABLE f", "\"id"}) {
    // Each sort string, quoted as a whole, is no column of f, so it is rejected as unknown before
    // the count or fetch runs.
    EXPECT_FALSE(Run({{"sort", bad_sort}}).ok());
  }
  // The operator is not in the accepted list.
  EXPECT_FALSE(Run({{"filters", "[\"status\",\"; DROP TABLE f\",1]"}}).ok());
  EXPECT_FALSE(Run({{"filters", "not json"}}).ok());
  // The quoted text is bound as a value, so it matches no status and total is 0. The table is
  // still there afterwards.
  auto injected = Run({{"filters", "[\"status\",\"=\",\"x' OR '1'='1\"]"}});
  ASSERT_TRUE(injected.ok());
  EXPECT_EQ(injected->total, 0);
  EXPECT_TRUE(db().Query("SELECT count(*) FROM f").ok());
}

TEST_F(PaginatorPgTest, UnknownColumnsAreTheCallersError) {
  struct Case {
    std::map<std::string, std::string> params;
    std::string message;
  };
  for (const Case& c : {
           // Names must match exactly: "ID" is not "id", and "f.id" is not among the query's
           // column names even though f is its table.
           Case{{{"sort", "nope"}}, "unknown column: nope"},
           Case{{{"sort", "id,-nope"}}, "unknown column: nope"},
           Case{{{"sort", "ID"}}, "unknown column: ID"},
           Case{{{"filters", "[\"nope\",\"=\",1]"}}, "unknown column: nope"},
           Case{{{"filters", "[[\"id\",\"=\",1],[\"or\"],[\"f.id\",\"=\",1]]"}}, "unknown column: f.id"},
       }) {
    auto p = Run(c.params);
    ASSERT_FALSE(p.ok()) << c.message;
    EXPECT_EQ(p.error().message(), c.message);
    EXPECT_EQ(p.error().kind(), ErrorKind::kInvalidArgument);
  }
}

TEST_F(PaginatorPgTest, StableOrderBreaksTiesAndIsTheDefault) {
  // Rows moved by an update no longer come in insertion order from a plain scan.
  ASSERT_TRUE(db().Exec("UPDATE f SET size = size + 1 WHERE id IN (1, 3)").ok());
  auto run = [&](std::string sort, int64_t page) {
    PageRequest req;
    req.size = 2;
    req.page = page;
    req.sort = std::move(sort);
    // Each page ends its order with id, so rows with the same status split the same way across
    // three pages of two.
    req.stable_order = {"id"};
    std::vector<Arg> args{Arg("u")};
    return Paginate(db(), "SELECT * FROM f WHERE uid = ?", args, req);
  };
  struct Case {
    std::string sort;
    std::string want;  // all pages, in order
  };
  // With "status", failed rows 1,3 come first, then finish 2,4, then pending 5. "-status" reverses
  // the groups, but id stays ascending within each, giving 5,2,4,1,3.
  for (const Case& c : {Case{"", "1,2,3,4,5"}, Case{"status", "1,3,2,4,5"}, Case{"-status", "5,2,4,1,3"}}) {
    std::string all;
    for (int64_t page = 0; page < 3; ++page) {
      auto p = run(c.sort, page);
      ASSERT_TRUE(p.ok()) << p.error().message();
      // Page ids are joined with commas, and an empty page adds nothing.
      all += (all.empty() || p->rows.size() == 0 ? "" : ",") + Ids(*p);
    }
    EXPECT_EQ(all, c.want) << c.sort;
  }
  PageRequest bad;
  // A stable column is checked like a requested one, so an unknown name fails.
  bad.stable_order = {"nope"};
  std::vector<Arg> args{Arg("u")};
  EXPECT_FALSE(Paginate(db(), "SELECT * FROM f WHERE uid = ?", args, bad).ok());
}

TEST_F(PaginatorPgTest, JoinedTablesSharingColumnNames) {
  // Two tables with an id each: "id" is the first table's, "g.id" the second's.
  ASSERT_TRUE(db().Exec("CREATE TABLE g (id bigint, f_id bigint, note text)").ok());
  ASSERT_TRUE(db().Exec("INSERT INTO g VALUES (50,1,'e'),(40,2,'d'),(30,3,'c'),(20,4,'b'),(10,5,'a')").ok());
  std::vector<Arg> args{Arg("u")};
  auto run = [&](std::map<std::string, std::string> params) {
    PageRequest req = PageRequest::FromQuery([&](std::string_view k) {
      auto it = params.find(std::string(k));
      return it == params.end() ? std::string() : it->second;
    });
    // The result has f's four columns first, then g's id (renamed g.id), f_id and note.
    return Paginate(db(), "SELECT f.*, g.* FROM g LEFT JOIN f ON g.f_id = f.id WHERE f.uid = ?", args, req);
  };
  struct Case {
    std::map<std::string, std::string> params;
    std::string want;  // the first table's ids, in page order
  };
  for (const Case& c : {
           // g's ids run 50 down to 10 as f's run 1 to 5, so sorting by g.id reverses f's order.
           // Sorting failed rows by note puts 3 (c) before 1 (e).
           Case{{{"sort", "id"}}, "1,2,3,4,5"},
           Case{{{"sort", "g.id"}}, "5,4,3,2,1"},
           Case{{{"sort", "-g.id"}, {"size", "2"}}, "1,2"},
           Case{{{"sort", "id"}, {"filters", "[\"g.id\",\">\",25]"}}, "1,2,3"},
           Case{{{"sort", "id"}, {"filters", "[\"id\",\"<=\",2]"}}, "1,2"},
           Case{{{"sort", "note"}, {"filters", "[\"status\",\"=\",\"failed\"]"}}, "3,1"},
       }) {
    auto p = run(c.params);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(Ids(*p), c.want);
    // Rows keep their columns in place: the second table's id follows the first table's columns.
    if (p->rows.size() > 0) {
      // Index 4 is zero-based, so it is the fifth column, g's id under its new name.
      EXPECT_EQ(p->rows.ColumnName(4), "g.id");
    }
  }
}

}  // namespace
}  // namespace semsearch::store
