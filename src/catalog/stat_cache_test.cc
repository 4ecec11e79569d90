/*
 * Checks that DirStatCache gives the same stat and open results, and the same error texts, as the
 * BasePathFs it wraps. One tree mixes plain files, nested files, links to directories and files
 * inside and outside the home, a white-listed tree and missing paths; a second test roots the view
 * at a link and asks only that both agree.
 */
#include "catalog/stat_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "catalog/testing/test_util.h"

namespace semsearch::catalog {
namespace {

// The cache must answer exactly as the view does, for files, links and refusals.
TEST(DirStatCacheTest, AgreesWithTheView) {
  testing::TempTree outside, allowed, home;
  home.Write("a.txt", "12345");
  home.Write("Documents/deep/b.txt", "1");
  outside.Write("secret.txt", "s");
  allowed.Write("disk1/movie.mp4", "mm");
  std::filesystem::create_symlink(outside.path(), home / "out");            // dir link outside
  std::filesystem::create_symlink(allowed.path(), home / ".media");        // dir link allowed
  std::filesystem::create_symlink(outside / "secret.txt", home / "leak.txt");  // file link outside
  std::filesystem::create_symlink(home / "a.txt", home / "Documents/alias.txt");  // file link inside
  std::filesystem::create_directories(home / "Documents/deep");

  // The second tree is the view's white list, so ".media" leads somewhere allowed while "out"
  // leads outside.
  auto bfs = BasePathFs::NewBasePathFs(home.path(), {allowed.path()}).value();
  DirStatCache cache(bfs);
  // Covers a plain file, a nested one, a directory link outside, one into the white list, file
  // links outside and inside, a missing leaf, a missing directory and a file used as a directory.
  for (std::string path : {"a.txt", "Documents/deep/b.txt", "out/secret.txt", ".media/disk1/movie.mp4",
                           "leak.txt", "Documents/alias.txt", "missing.txt", "Documents/missing/x",
                           "a.txt/x"}) {
    auto want = bfs.Stat(path);
    auto got = cache.Stat(path);
    ASSERT_EQ(got.ok(), want.ok()) << path;
    if (want.ok()) {
      EXPECT_EQ(got->st_ino, want->st_ino) << path;
      EXPECT_EQ(got->st_size, want->st_size) << path;
    } else {
      // Failures must match by message too, since the cache hands refused cases to the view.
      EXPECT_EQ(got.error().message(), want.error().message()) << path;
    }
    auto want_fd = bfs.Open(path);
    auto got_fd = cache.Open(path);
    ASSERT_EQ(got_fd.ok(), want_fd.ok()) << path;
    if (want_fd.ok()) {
      struct stat a {}, b {};
      ASSERT_EQ(::fstat(want_fd->get(), &a), 0);
      ASSERT_EQ(::fstat(got_fd->get(), &b), 0);
      // Opened files are compared by inode, as the descriptors themselves differ.
      EXPECT_EQ(a.st_ino, b.st_ino) << path;
    } else {
      EXPECT_EQ(got_fd.error().message(), want_fd.error().message()) << path;
    }
  }
  // Besides agreement, the outside link must fail and the white-listed one succeed.
  EXPECT_FALSE(cache.Stat("out/secret.txt").ok());
  EXPECT_TRUE(cache.Stat(".media/disk1/movie.mp4").ok());
}

TEST(DirStatCacheTest, RootThatIsALinkIsRefusedLikeTheView) {
  testing::TempTree real, links;
  real.Write("f.txt", "x");
  std::filesystem::create_symlink(real.path(), links / "home");
  // Whatever the view decides for a root that is a link, the cache must decide the same.
  auto bfs = BasePathFs::NewBasePathFs(links / "home", {}).value();
  DirStatCache cache(bfs);
  auto want = bfs.Stat("f.txt");
  auto got = cache.Stat("f.txt");
  ASSERT_EQ(got.ok(), want.ok());
  if (!want.ok()) {
    EXPECT_EQ(got.error().message(), want.error().message());
  }
}

}  // namespace
}  // namespace semsearch::catalog
