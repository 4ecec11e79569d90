/*
 * Unit tests of IgnorePatternCache. Each test builds a cache with the two special directory names,
 * feeds it records through Refresh, then checks the stored pattern texts and the match answer for
 * each path. Config assembles a record from a uid, a pattern list and the two optional switches,
 * so a test states only what it varies. The cases cover the order of the list and what drops out
 * of it, the directory rule below a pattern, users without an entry, whole-list replacement, and a
 * reader thread racing a writer.
 */
#include "userconfig/ignore_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/log.h"

namespace semsearch::userconfig {
namespace {

using Patterns = std::vector<std::string>;

// IgnorePatterns is always set here, even for an empty vector, while both switches default to
// unset, which the cache treats like false, so both special directories are appended.
UserConfig Config(const std::string& uid, std::vector<UserConfigIgnorePattern> patterns,
                  std::optional<bool> external = std::nullopt,
                  std::optional<bool> local_sync = std::nullopt) {
  UserConfig c;
  c.UID = uid;
  c.IgnorePatterns = UserConfigIgnorePatternList{std::move(patterns)};
  c.EnableExternalMedia = external;
  c.EnableLocalSync = local_sync;
  return c;
}

TEST(IgnorePatternCacheTest, ListHoldsEnabledValidPatternsThenTheSpecialDirectories) {
  IgnorePatternCache cache(".media", ".oneway-sync");
  logging::Capture capture;
  // Disable false and unset both keep a pattern in force, and only true drops it; the pattern that
  // fails to compile is skipped without stopping the ones after it.
  cache.Refresh(Config("alice", {{"*.tmp", std::nullopt},
                                 {"Photos/2020", false},
                                 {"Private", true},   // switched off
                                 {"[abc", std::nullopt},  // does not compile
                                 {"{a,b}/*", std::nullopt}}));
  EXPECT_EQ(cache.GetUserIgnorePatterns("alice"),
            (Patterns{"*.tmp", "Photos/2020", "{a,b}/*", ".media/*", ".oneway-sync/*"}));
  // One log line per bad pattern, carrying the error text, the pattern and the userconfig tag.
  EXPECT_EQ(capture.Count("parse glob pattern error"), 1) << capture.Text();
  EXPECT_EQ(capture.Count("pattern=[abc"), 1) << capture.Text();
  EXPECT_EQ(capture.Count("[userconfig]"), 1) << capture.Text();

  struct Case {
    const char* path;
    bool ignored;
  };
  // A glob must match the whole relative path ("a.tmpx" misses "*.tmp"); a path below the
  // pattern's cleaned text also matches, so "Photos/2020/trip/b.jpg" hits through the prefix
  // "/Photos/2020/" while the trailing slash keeps "Photos/20201/a.jpg" out, and the special
  // directories count only at the top of the home.
  const Case cases[] = {
      {"a.tmp", true},
      {"dir/sub/a.tmp", true},  // "*" crosses "/"
      {"a.tmpx", false},
      {"Photos/2020", true},
      {"Photos/2020/a.jpg", true},  // below the directory
      {"Photos/2020/trip/b.jpg", true},
      {"Photos/2021/a.jpg", false},
      {"Photos/20201/a.jpg", false},
      {"Private/secret.txt", false},  // disabled pattern
      {"[abc/x", false},              // the bad pattern has no effect, not even as a directory
      {"a/x.txt", true},
      {"c/x.txt", false},
      {".media/disk1/movie.mp4", true},
      {".oneway-sync/phone/img.jpg", true},
      {"Documents/.media/x", false},
      {"Documents/report.pdf", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cache.IgnoreMatch("alice", c.path), c.ignored);
  }
}

// With no entry there are no rules at all, not even the special directories, because those are
// only added by Refresh.
TEST(IgnorePatternCacheTest, UsersWithoutAnEntryIgnoreNothing) {
  IgnorePatternCache cache(".media", ".oneway-sync");
  cache.Refresh(Config("alice", {{"*", std::nullopt}}));
  EXPECT_TRUE(cache.IgnoreMatch("alice", "anything"));
  EXPECT_TRUE(cache.GetUserIgnorePatterns("bob").empty());
  EXPECT_FALSE(cache.IgnoreMatch("bob", "anything"));
  EXPECT_FALSE(cache.IgnoreMatch("bob", ".media/disk1/movie.mp4"));
}

// One cache is reused, and each Refresh replaces the whole list, so every case sees only its own
// switches.
TEST(IgnorePatternCacheTest, EnabledSpecialDirectoriesAreNotIgnored) {
  IgnorePatternCache cache(".media", ".oneway-sync");
  struct Case {
    std::optional<bool> external, local_sync;
    Patterns patterns;
    bool media_ignored, sync_ignored;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {".media/*", ".oneway-sync/*"}, true, true},
      {false, false, {".media/*", ".oneway-sync/*"}, true, true},
      {true, std::nullopt, {".oneway-sync/*"}, false, true},
      {std::nullopt, true, {".media/*"}, true, false},
      {true, true, {}, false, false},
  };
  for (const Case& c : cases) {
    cache.Refresh(Config("alice", {}, c.external, c.local_sync));
    EXPECT_EQ(cache.GetUserIgnorePatterns("alice"), c.patterns);
    EXPECT_EQ(cache.IgnoreMatch("alice", ".media/disk1/movie.mp4"), c.media_ignored);
    EXPECT_EQ(cache.IgnoreMatch("alice", ".oneway-sync/a.jpg"), c.sync_ignored);
  }
}

// The second record has no IgnorePatterns and both switches on, so its list is empty and the
// earlier "*.tmp" must not survive.
TEST(IgnorePatternCacheTest, RefreshReplacesTheWholeList) {
  IgnorePatternCache cache(".media", ".oneway-sync");
  cache.Refresh(Config("alice", {{"*.tmp", std::nullopt}}, true, true));
  EXPECT_TRUE(cache.IgnoreMatch("alice", "a.tmp"));
  UserConfig cleared;  // no patterns at all: an empty list is stored too
  cleared.UID = "alice";
  cleared.EnableExternalMedia = true;
  cleared.EnableLocalSync = true;
  cache.Refresh(cleared);
  EXPECT_FALSE(cache.IgnoreMatch("alice", "a.tmp"));
  EXPECT_TRUE(cache.GetUserIgnorePatterns("alice").empty());
}

// The directory rule works on the cleaned pattern text, wildcards taken literally.
TEST(IgnorePatternCacheTest, DirectoryRuleCleansBothSides) {
  // Pattern and path are both cleaned before the directory test: "Music//Live/" yields the prefix
  // "/Music/Live/" and "./Books/../Docs" yields "/Docs/", so "Books/x.txt" stays visible; "/" and
  // "" yield no directory prefix.
  IgnorePatternCache cache(".media", ".oneway-sync");
  cache.Refresh(Config("alice", {{"Music//Live/", std::nullopt},
                                 {"./Books/../Docs", std::nullopt},
                                 {"/", std::nullopt},
                                 {"", std::nullopt},
                                 {"Lit[1]", std::nullopt}},
                       true, true));
  struct Case {
    const char* path;
    bool ignored;
  };
  // "Lit[1]" acts twice: as a glob it matches "Lit1", while as a directory its text is literal, so
  // "Lit[1]/x" is ignored but "Lit1/x" is not.
  const Case cases[] = {
      {"Music/Live/a.mp3", true},
      {"Music//Live/./b.mp3", true},
      {"Music/Lively/a.mp3", false},
      {"Docs/x.txt", true},
      {"Books/x.txt", false},
      {"Lit1", true},              // the glob
      {"Lit[1]/x", true},          // the literal directory
      {"Lit1/x", false},
      {"top.txt", false},          // "/" and "" name no directory
      {"", true},                  // "" matches the empty path as a glob
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cache.IgnoreMatch("alice", c.path), c.ignored);
  }
}

// Readers and a writer at once: every answer is one of the two lists' answers.
TEST(IgnorePatternCacheTest, ConcurrentRefreshAndMatch) {
  // The writer replaces the list 2000 times while the reader keeps asking; a stored list is never
  // modified, so whichever list a reader holds starts with "*.tmp", and any half-built list would
  // raise wrong.
  IgnorePatternCache cache(".media", ".oneway-sync");
  cache.Refresh(Config("alice", {{"*.tmp", std::nullopt}}));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!stop) {
      if (!cache.IgnoreMatch("alice", "x.tmp")) ++wrong;  // *.tmp is in both lists
      auto p = cache.GetUserIgnorePatterns("alice");
      if (p.empty() || p.front() != "*.tmp") ++wrong;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    cache.Refresh(Config("alice", {{"*.tmp", std::nullopt}, {"b" + std::to_string(i), std::nullopt}}));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace semsearch::userconfig
