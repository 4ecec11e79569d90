/*
 * Table-driven and example checks of the lexical path helpers.
 */
#include "core/path.h"

#include <gtest/gtest.h>

namespace semsearch {
namespace {

TEST(PathTest, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {".", "."},           {"/", "/"},           {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},   {"a/../b", "b"},      {"/../a", "/a"},      {"../a", "../a"},
      {"a/b/../..", "."}, {"a/../../b", "../b"}, {"/home/u/../v", "/home/v"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathTest, JoinBaseExtension) {
  EXPECT_EQ(JoinPath("/kstapp/run/mnt/home/", "alice"), "/kstapp/run/mnt/home/alice");
  // Joining happens before cleaning, so the ".." climbs out of the first element.
  EXPECT_EQ(JoinPath("/home/", "../etc"), "/etc");
  EXPECT_EQ(BaseName("/a/b.txt"), "b.txt");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  // Extension keeps the case and ignores a dot in a directory name, so README has no extension.
  EXPECT_EQ(Extension("dir.d/Report.PDF"), ".PDF");
  EXPECT_EQ(Extension("dir.d/README"), "");
}

}  // namespace
}  // namespace semsearch
