/*
 * Checks the in-memory Catalogue: records keep their values as its table grows many times, lookups
 * match paths exactly, the first row added for a path wins, and additions are marked only on
 * stored paths.
 */
#include "catalog/catalogue_store.h"

#include <gtest/gtest.h>

#include <string>

namespace semsearch::catalog {
namespace {

// Paths are distinct through i but spread over 97 directories, so many share prefixes; i=100 gives
// "dir3/file-100.txt".
std::string PathOf(int i) { return "dir" + std::to_string(i % 97) + "/file-" + std::to_string(i) + ".txt"; }

// Enough records for the table to grow many times over; every one stays findable with its values.
TEST(CatalogueTest, FindsEveryRecordAcrossGrowth) {
  constexpr int kFiles = 50000;
  Catalogue cat;
  for (int i = 0; i < kFiles; ++i) {
    // Every third record has the empty MIME type and every even one an addition, so both are
    // checked per record.
    cat.Add(PathOf(i), CatalogRow{i + 1, 1000 + i, 2000 + i, i % 3 == 0 ? "" : "text/plain"},
            i % 2 == 0);
  }
  EXPECT_EQ(cat.size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i) {
    bool has_addition = false;
    auto row = cat.Find(PathOf(i), &has_addition);
    ASSERT_TRUE(row.has_value()) << PathOf(i);
    EXPECT_EQ(row->id, i + 1);
    EXPECT_EQ(row->size, 1000 + i);
    EXPECT_EQ(row->modify_time, 2000 + i);
    EXPECT_EQ(row->mime, i % 3 == 0 ? "" : "text/plain");
    EXPECT_EQ(has_addition, i % 2 == 0);
  }
}

TEST(CatalogueTest, AbsentPathsAndFirstRowWins) {
  Catalogue cat;
  cat.Add("a/b.txt", CatalogRow{7, 1, 2, "text/plain"});
  cat.Add("a/b.txt", CatalogRow{9, 5, 6, "image/png"}, true);  // a later row of the same path
  cat.Add("", CatalogRow{3, 0, 0, ""});
  struct Case {
    std::string path;
    bool found;
  };
  for (const Case& c : {Case{"a/b.txt", true}, Case{"a/b.tx", false}, Case{"a/b.txt ", false},
                        Case{"A/b.txt", false}, Case{"a", false}, Case{"", true}}) {
    EXPECT_EQ(cat.Contains(c.path), c.found) << "'" << c.path << "'";
    EXPECT_EQ(cat.Find(c.path).has_value(), c.found) << "'" << c.path << "'";
  }
  // Starting at true shows that Find writes false instead of leaving the flag untouched.
  bool has_addition = true;
  auto row = cat.Find("a/b.txt", &has_addition);
  EXPECT_EQ(row->id, 7);
  EXPECT_EQ(row->mime, "text/plain");
  EXPECT_FALSE(has_addition);
  cat.MarkAddition("a/b.txt");
  // Marking an absent path adds no record, so the size stays 2.
  cat.MarkAddition("not/there.txt");
  cat.Find("a/b.txt", &has_addition);
  EXPECT_TRUE(has_addition);
  EXPECT_EQ(cat.size(), 2u);
}

}  // namespace
}  // namespace semsearch::catalog
