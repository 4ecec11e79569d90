/*
 * Tests BasePathFs against a real tree under the temp directory: a home with one document, a
 * white-listed media directory, and links from the home into /etc, into media and to a file inside
 * the home. A table drives RealPath through root spellings, escapes, links and missing files.
 * Further tests cover an empty white list, the text of Stat and Open errors, and the absolute-path
 * checks in NewBasePathFs.
 */
#include "core/base_path_fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace semsearch {
namespace {

namespace fs = std::filesystem;

class BasePathFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical makes the expected paths match realpath output when the temp directory is itself
    // reached through a link; the pid keeps concurrent test processes apart.
    top_ = fs::canonical(fs::temp_directory_path()) / ("bpfs-" + std::to_string(::getpid()));
    home_ = (top_ / "home" / "alice").string();
    media_ = (top_ / "media").string();
    fs::create_directories(home_ + "/Documents");
    fs::create_directories(media_ + "/films");
    std::ofstream(home_ + "/Documents/a.pdf") << "pdf";
    std::ofstream(media_ + "/films/f.mp4") << "mp4";
    // /etc/passwd is outside both the home and the white list, so this link must be refused.
    fs::create_symlink("/etc/passwd", home_ + "/passwd-link");
    fs::create_symlink(media_ + "/films", home_ + "/films-link");
    fs::create_symlink(media_, home_ + "/media-link");
    fs::create_symlink(home_ + "/Documents/a.pdf", home_ + "/inner-link");
    // media_ is the only white-list entry, the one outside place links may reach.
    auto view = BasePathFs::NewBasePathFs(home_, {media_});
    ASSERT_TRUE(view.ok());
    view_ = std::make_unique<BasePathFs>(std::move(view).value());
  }
  // remove_all deletes links, not their targets, so /etc/passwd and the other targets are left
  // alone.
  void TearDown() override { fs::remove_all(top_); }

  fs::path top_;
  std::string home_, media_;
  std::unique_ptr<BasePathFs> view_;
};

TEST_F(BasePathFsTest, RealPathCases) {
  struct Case {
    std::string name;
    std::string want;   // expected path when ok
    std::string error;  // expected error text otherwise
  };
  // The missing-file rows return cleaned paths: realpath fails with ENOENT for "missing.txt" and
  // ENOTDIR for "a.pdf/more", and Resolve passes the target through.
  const std::vector<Case> cases = {
      {home_, home_, ""},
      {".", home_, ""},
      {"", home_, ""},
      {"/", home_, ""},
      {"Documents/a.pdf", home_ + "/Documents/a.pdf", ""},
      {"/Documents/a.pdf", home_ + "/Documents/a.pdf", ""},
      {home_ + "/Documents/a.pdf", home_ + "/Documents/a.pdf", ""},
      {"../other-user/file.txt", "", "file does not exist"},
      {"/../../etc/passwd", "", "file does not exist"},  // joined under the root, then cleaned
      {"Documents/../../bob/x", "", "file does not exist"},
      {"passwd-link", "", "permission denied"},
      {"films-link/f.mp4", media_ + "/films/f.mp4", ""},
      {"media-link", media_, ""},
      {"inner-link", home_ + "/Documents/a.pdf", ""},
      {"Documents/missing.txt", home_ + "/Documents/missing.txt", ""},
      {"Documents/a.pdf/more", home_ + "/Documents/a.pdf/more", ""},
  };
  for (const auto& c : cases) {
    auto got = view_->RealPath(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(BasePathFsTest, WhiteListIsNeededToLeaveTheRoot) {
  auto strict = BasePathFs::NewBasePathFs(home_, {});
  ASSERT_TRUE(strict.ok());
  // The link itself lies in the home, but its target in media is allowed only by a white list, and
  // this view has none.
  auto got = strict->RealPath("films-link/f.mp4");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "permission denied");
}

TEST_F(BasePathFsTest, StatAndOpenWrapErrors) {
  auto missing = view_->Stat("Documents/missing.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "stat " + home_ + "/Documents/missing.txt: no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));

  auto escape = view_->Open("../bob/notes.txt");
  ASSERT_FALSE(escape.ok());
  // An escape is reported with the name as given, not the joined path.
  EXPECT_EQ(escape.error().message(), "open ../bob/notes.txt: file does not exist");

  auto refused = view_->Stat("passwd-link");
  ASSERT_FALSE(refused.ok());
  // Nothing follows "stat " because Resolve clears the failed path when it refuses a link.
  EXPECT_EQ(refused.error().message(), "stat : permission denied");

  auto file = view_->Open("/Documents/a.pdf");
  ASSERT_TRUE(file.ok());
  char buf[8] = {};
  // The document holds the three bytes "pdf".
  EXPECT_EQ(::read(file->get(), buf, sizeof buf), 3);
  EXPECT_TRUE(view_->Stat("Documents/a.pdf").ok());
}

TEST(BasePathFsNewTest, RootsMustBeAbsolute) {
  auto relative = BasePathFs::NewBasePathFs("home/alice", {});
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().message(), "SafeFileSystem prefix path must is absolute path.");
  auto empty = BasePathFs::NewBasePathFs("", {});
  EXPECT_FALSE(empty.ok());
  auto bad_list = BasePathFs::NewBasePathFs("/home/alice", {"media"});
  ASSERT_FALSE(bad_list.ok());
  EXPECT_EQ(bad_list.error().message(), "whileList prefix path must is absolute path.");
}

}  // namespace
}  // namespace semsearch
