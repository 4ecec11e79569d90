/*
 * Checks TempDir against the real filesystem: name form, mode, recursive removal, distinct names,
 * failures reported as status values, one-shot Remove and the TMPDIR default. Most tests make
 * their directories inside a parent TempDir, so whatever they leave behind goes when that parent
 * is destroyed.
 */
#include "core/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace semsearch {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, MakesAPrivateDirectoryAndRemovesItWithItsContents) {
  TempDir parent("temp-dir-test-");
  ASSERT_TRUE(parent.ok()) << parent.status().error().message();
  std::string made;
  {
    TempDir dir("work-", parent.path());
    ASSERT_TRUE(dir.ok()) << dir.status().error().message();
    made = dir.path();
    EXPECT_EQ(fs::path(made).parent_path(), fs::path(parent.path()));
    const std::string name = fs::path(made).filename();
    EXPECT_TRUE(name.starts_with("work-")) << name;
    // mkdtemp replaces the six X characters, so the name is the prefix plus six characters.
    EXPECT_EQ(name.size(), std::string("work-").size() + 6) << name;
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(made + "/a/b");
    std::ofstream(made + "/a/b/file") << "x";
    std::ofstream(made + "/top") << "y";
  }
  EXPECT_FALSE(fs::exists(made));
  // Recursive removal leaves the parent empty, with no trace of the nested files.
  EXPECT_TRUE(fs::is_empty(parent.path()));
}

TEST(TempDirTest, TwoDirectoriesWithOnePrefixAreDistinct) {
  // Both go to the system temp dir with the same prefix; mkdtemp still picks different suffixes.
  TempDir a("same-"), b("same-");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.path(), b.path());
}

TEST(TempDirTest, FailureIsReportedAsAValue) {
  TempDir parent("temp-dir-test-");
  ASSERT_TRUE(parent.ok());
  std::ofstream(parent.path() + "/plain") << "not a directory";
  struct Case {
    std::string parent;
    std::string want;
  } cases[] = {
      {parent.path() + "/missing",
       "mkdirtemp " + parent.path() + "/missing/work-*: no such file or directory"},
      {parent.path() + "/plain", "mkdirtemp " + parent.path() + "/plain/work-*: not a directory"},
  };
  // A missing parent and a regular file used as parent both make mkdtemp fail; the message shows
  // the pattern with "*" and the errno text.
  for (const auto& c : cases) {
    TempDir dir("work-", c.parent);
    EXPECT_FALSE(dir.ok()) << c.parent;
    EXPECT_EQ(dir.path(), "") << c.parent;
    ASSERT_FALSE(dir.status().ok()) << c.parent;
    EXPECT_EQ(dir.status().error().message(), c.want);
    // With an empty path, Remove does nothing and reports success.
    EXPECT_TRUE(dir.Remove().ok());  // nothing to remove
  }
}

TEST(TempDirTest, RemoveNowThenNothingMore) {
  TempDir parent("temp-dir-test-");
  ASSERT_TRUE(parent.ok());
  TempDir dir("work-", parent.path());
  ASSERT_TRUE(dir.ok());
  const std::string made = dir.path();
  std::ofstream(made + "/file") << "x";
  EXPECT_TRUE(dir.Remove().ok());
  EXPECT_FALSE(fs::exists(made));
  // A new directory at the same path belongs to someone else now: a second Remove (and the
  // destructor) must leave it alone.
  fs::create_directory(made);
  // The removed flag makes this call a no-op, so the new directory survives.
  EXPECT_TRUE(dir.Remove().ok());
  EXPECT_TRUE(fs::exists(made));
  fs::remove(made);
}

TEST(TempDirTest, DefaultParentIsTheSystemTempDir) {
  TempDir parent("temp-dir-test-");
  ASSERT_TRUE(parent.ok());
  const char* old = ::getenv("TMPDIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", parent.path().c_str(), 1);
  {
    // TMPDIR now names the parent, so the default parent resolves there; the old value is restored
    // afterwards so other tests are unaffected.
    TempDir dir("work-");
    ASSERT_TRUE(dir.ok()) << dir.status().error().message();
    EXPECT_EQ(fs::path(dir.path()).parent_path(), fs::path(parent.path()));
  }
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace semsearch
