/*
 * Tests fd.h: the default excludes' count and chosen positions, the argument order for each mix of
 * optional search paths, output parsing, agreement of the streaming and whole parsers for every
 * piece size, and LookPath's skipping of non-executables.
 */
#include "catalog/fd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "catalog/testing/test_util.h"

namespace semsearch::catalog {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(FdArgsTest, DefaultPatternsInOrder) {
  const auto& p = DefaultIgnorePatterns();
  ASSERT_EQ(p.size(), 29u);
  EXPECT_EQ(p.front(), ".git");
  EXPECT_EQ(p[9], "*.tmp");
  EXPECT_EQ(p[19], ".cache");
  EXPECT_EQ(p[26], ".Trash");
  EXPECT_EQ(p[27], ".media/snapshot");
  EXPECT_EQ(p[28], ".media/RemoteFS");
}

TEST(FdArgsTest, ArgumentOrder) {
  struct Case {
    bool sync, media;
    std::vector<std::string> tail;
  };
  const std::vector<Case> cases = {
      {false, false, {"--search-path", "."}},
      {true, false, {"--search-path", ".", "--search-path", ".oneway-sync"}},
      {false, true, {"--search-path", ".", "--search-path", ".media"}},
      {true, true, {"--search-path", ".", "--search-path", ".oneway-sync", "--search-path", ".media"}},
  };
  for (const auto& c : cases) {
    FdSearch s;
    s.default_excludes = {".git", "*.tmp"};
    // Patterns starting with "-" check that each stays the value of its "--exclude=" argument.
    s.user_excludes = {"Photos/2020", "-x", "--exec=rm"};
    s.enable_local_sync = c.sync;
    s.enable_external_media = c.media;
    std::vector<std::string> want = {"--type", "f", "--exclude=.git", "--exclude=*.tmp",
                                     "--exclude=Photos/2020", "--exclude=-x", "--exclude=--exec=rm"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_THAT(BuildFdArgs(s), ElementsAreArray(want));
  }
}

TEST(FdOutputTest, Parse) {
  EXPECT_THAT(ParseFdOutput("./Documents/a.txt\n.media/disk1/m.mp4\n\n./b c.txt\n  \n"),
              ElementsAre("Documents/a.txt", ".media/disk1/m.mp4", "b c.txt"));
  EXPECT_THAT(ParseFdOutput(""), ElementsAre());
  EXPECT_THAT(ParseFdOutput("\n\n"), ElementsAre());
  // Only one leading "./" is removed, so the repeated prefix stays.
  EXPECT_THAT(ParseFdOutput("./././x"), ElementsAre("././x"));  // one "./" only
}

TEST(FdOutputTest, PiecesGiveTheSameAsTheWhole) {
  const std::vector<std::string> outputs = {
      "./Documents/a.txt\n.media/disk1/m.mp4\n\n./b c.txt\n  \n",
      "\n\n  ./lead.txt\n./x\n \n./y \n\n",
      " \n\t\n",
      "",
      "./no-newline-at-end",
      "./a\n \n./b\n",
  };
  for (const auto& out : outputs) {
    const auto whole = ParseFdOutput(out);
    // Piece sizes run from 1 to one past the length, so every split point is tried and the largest
    // size feeds the whole output at once; for "" there is no Feed at all and Finish alone must
    // give nothing.
    for (size_t piece = 1; piece <= out.size() + 1; ++piece) {
      std::vector<std::string> got;
      FdOutputParser parser([&](std::string p) { got.push_back(std::move(p)); });
      for (size_t i = 0; i < out.size(); i += piece) parser.Feed(std::string_view(out).substr(i, piece));
      parser.Finish();
      EXPECT_EQ(got, whole) << "output \"" << out << "\" in pieces of " << piece;
    }
  }
}

TEST(LookPathTest, FindsExecutablesOnly) {
  testing::TempTree a, b;
  // Directory a comes first in the search path, so its non-executable copy must be passed over.
  a.Write("tool", "#!/bin/sh\n");  // not executable
  std::string exe = b.Write("tool", "#!/bin/sh\n");
  ::chmod(exe.c_str(), 0755);
  auto found = LookPath("tool", a.path() + ":" + b.path());
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, exe);
  // With only directory a searched, the lookup fails with this exact message.
  auto missing = LookPath("fdfind", a.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "exec: \"fdfind\": executable file not found in $PATH");
}

}  // namespace
}  // namespace semsearch::catalog
