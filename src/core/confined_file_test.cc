/*
 * Tests PresenceOfErrno, ProbeFile and OpenConfined against a real tree: a home with a document, a
 * white-listed media directory and a secret directory outside both. One table maps error numbers
 * to presence. Another maps paths (plain files, inner and outer links, dangling and looping links,
 * directories, a FIFO, an overlong name) to the expected presence, outside flag and the content
 * read through the descriptor. A last test swaps the opened path for a link and checks SameAs
 * while the descriptor still reads the original.
 */
#include "core/confined_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace semsearch {
namespace {

namespace fs = std::filesystem;

class ConfinedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("confined-" + std::to_string(::getpid()));
    // Clears anything left under the same pid by an earlier run, so the symlinks and the FIFO
    // below can be created.
    fs::remove_all(dir_);
    fs::create_directories(home() + "/docs");
    fs::create_directories(dir_ / "media");
    fs::create_directories(dir_ / "secret");
    Write(home() + "/docs/a.txt", "inside");
    Write((dir_ / "secret" / "s.txt").string(), "outside");
    Write((dir_ / "media" / "m.txt").string(), "allowed");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  std::string home() const { return (dir_ / "home" / "u").string(); }
  BasePathFs View() const {
    // Only media is white-listed, so secret stays outside the view.
    return BasePathFs::NewBasePathFs(home(), {(dir_ / "media").string()}).value();
  }

  fs::path dir_;
};

TEST(FilePresenceTest, OnlyNotFoundErrorsMeanGone) {
  struct Case {
    int err;
    FilePresence want;
  } cases[] = {{ENOENT, FilePresence::kGone},         {ENOTDIR, FilePresence::kGone},
               {EACCES, FilePresence::kUnknown},      {EIO, FilePresence::kUnknown},
               {ELOOP, FilePresence::kUnknown},       {ENAMETOOLONG, FilePresence::kUnknown},
               {EPERM, FilePresence::kUnknown},       {ESTALE, FilePresence::kUnknown}};
  for (const auto& c : cases) EXPECT_EQ(PresenceOfErrno(c.err), c.want) << c.err;

  auto failing = [](int err) {
    return [err](const std::string&, struct stat*) { return err; };
  };
  FileProbe eio = ProbeFile("/x/y", failing(EIO));
  EXPECT_EQ(eio.presence, FilePresence::kUnknown);
  EXPECT_EQ(eio.error_number, EIO);
  // The reason is "stat <path>: " followed by ErrnoText of the error number.
  EXPECT_EQ(eio.reason, "stat /x/y: input/output error");
  EXPECT_EQ(ProbeFile("/x/y", failing(ENOENT)).presence, FilePresence::kGone);
  // A directory counts as gone, as it does for OpenConfined.
  EXPECT_EQ(ProbeFile("/").presence, FilePresence::kGone);  // a directory
}

TEST_F(ConfinedFileTest, ClassifiesWhatThePathLeadsTo) {
  fs::create_symlink(home() + "/docs/a.txt", home() + "/docs/inner-link.txt");
  fs::create_symlink(dir_ / "secret" / "s.txt", home() + "/docs/out-link.txt");
  fs::create_symlink(dir_ / "media" / "m.txt", home() + "/docs/media-link.txt");
  fs::create_symlink(home() + "/docs/missing.txt", home() + "/docs/dangling.txt");
  // Two links naming each other make resolution fail with ELOOP, which is kUnknown rather than
  // gone.
  fs::create_symlink(home() + "/docs/loop-b", home() + "/docs/loop-a");
  fs::create_symlink(home() + "/docs/loop-a", home() + "/docs/loop-b");
  // A directory link leading into secret: realpath ends outside the view, so files below it are
  // outside too.
  fs::create_symlink(dir_ / "secret", home() + "/outdir");
  // O_NONBLOCK keeps the open of this FIFO from blocking; it then fails the regular-file check and
  // gives kUnknown.
  ASSERT_EQ(::mkfifo((home() + "/docs/fifo").c_str(), 0600), 0);

  // "../../other/x.txt" cleans to a path outside the view and is refused before realpath, so it is
  // outside although it does not exist. The 300-character name exceeds the usual name limit and
  // gives ENAMETOOLONG.
  struct Case {
    std::string path;
    FilePresence want;
    bool outside;
    std::string content;  // read through the descriptor when present
  } cases[] = {
      {home() + "/docs/a.txt", FilePresence::kPresent, false, "inside"},
      {home() + "/docs/inner-link.txt", FilePresence::kPresent, false, "inside"},
      {home() + "/docs/media-link.txt", FilePresence::kPresent, false, "allowed"},
      {home() + "/docs/out-link.txt", FilePresence::kGone, true, ""},
      {home() + "/outdir/s.txt", FilePresence::kGone, true, ""},
      {home() + "/docs/../../other/x.txt", FilePresence::kGone, true, ""},
      {home() + "/docs/missing.txt", FilePresence::kGone, false, ""},
      {home() + "/docs/a.txt/below", FilePresence::kGone, false, ""},  // ENOTDIR
      {home() + "/docs/dangling.txt", FilePresence::kGone, false, ""},
      {home() + "/docs", FilePresence::kGone, false, ""},  // a directory
      {home() + "/docs/loop-a", FilePresence::kUnknown, false, ""},
      {home() + "/docs/loop-a/x.txt", FilePresence::kUnknown, false, ""},
      {home() + "/docs/" + std::string(300, 'n') + ".txt", FilePresence::kUnknown, false, ""},
      {home() + "/docs/fifo", FilePresence::kUnknown, false, ""},
  };
  BasePathFs view = View();
  for (const auto& c : cases) {
    ConfinedFile f = OpenConfined(view, c.path);
    EXPECT_EQ(f.presence, c.want) << c.path << ": " << f.reason;
    EXPECT_EQ(f.outside, c.outside) << c.path;
    // The descriptor is open exactly when the file is present.
    EXPECT_EQ(f.fd.valid(), c.want == FilePresence::kPresent) << c.path;
    if (c.want == FilePresence::kPresent) {
      char buf[64];
      // pread at offset 0 reads from the start whatever the descriptor's current position.
      ssize_t n = ::pread(f.fd.get(), buf, sizeof buf, 0);
      EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), c.content) << c.path;
      EXPECT_TRUE(f.reason.empty());
    } else {
      EXPECT_FALSE(f.reason.empty()) << c.path;
    }
  }
}

TEST_F(ConfinedFileTest, SameAsNoticesASwappedPath) {
  const std::string path = home() + "/docs/a.txt";
  ConfinedFile f = OpenConfined(View(), path);
  ASSERT_EQ(f.presence, FilePresence::kPresent) << f.reason;
  EXPECT_TRUE(f.SameAs(path));
  // Swapped for a link to a file outside: the path now names another file.
  fs::remove(path);
  // The same path now names a file outside the view through a link.
  fs::create_symlink(dir_ / "secret" / "s.txt", path);
  EXPECT_FALSE(f.SameAs(path));
  // The descriptor still reads the file that was checked.
  char buf[16];
  // The descriptor still refers to the inode that was checked, even though its name was removed.
  ssize_t n = ::pread(f.fd.get(), buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "inside");
  fs::remove(path);
  // With nothing left at the path, the probe finds no file and SameAs is false.
  EXPECT_FALSE(f.SameAs(path));
}

}  // namespace
}  // namespace semsearch
