/*
 * Runs FilesHandler and DebugLogHandler behind the router on a TestServer, over a temporary tree
 * with a home for alice and a media mount. The home holds plain files, a name with non-ASCII
 * bytes, a name with quotes, a site directory with index.html, a link out to /etc/passwd and a
 * link into the media mount. Get adds the X-Zq-User-Id header for alice. Requests without it get
 * 401 from AuthMiddleware. Each test builds the tree in SetUp and removes it in TearDown, after
 * the server is gone.
 */
#include "http/file_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "http/middleware.h"
#include "http/testing/test_server.h"

namespace semsearch::http {
namespace {

namespace fs = std::filesystem;

class FilesRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical resolves the temp directory itself, which may be a link. This keeps the roots in
    // the same form as the fully resolved paths the view compares against them.
    top_ = fs::canonical(fs::temp_directory_path()) / ("files-" + std::to_string(::getpid()));
    // The trailing slash matters: AuthMiddleware receives home_root_, and the home becomes
    // home_root_ + "alice".
    home_root_ = (top_ / "home").string() + "/";
    media_ = (top_ / "media").string();
    const std::string home = home_root_ + "alice";
    fs::create_directories(home + "/Documents/site");
    fs::create_directories(home + "/Documents/empty");
    fs::create_directories(media_ + "/films");
    std::ofstream(home + "/Documents/a.txt") << "hello world";
    std::ofstream(home + "/Documents/\xE6\x8A\xA5\xE5\x91\x8A 1.txt") << "report";
    std::ofstream(home + "/Documents/say \"hi\".txt") << "quoted";
    std::ofstream(home + "/Documents/site/index.html") << "<h1>site</h1>";
    std::ofstream(home + "/Documents/empty/z.txt") << "z";
    std::ofstream(media_ + "/films/f.txt") << "from media";
    fs::create_symlink("/etc/passwd", home + "/passwd");
    // home/films is a link into media/films, so paths under it resolve into the allowed mount.
    fs::create_symlink(media_ + "/films", home + "/films");
    router_.GET("/files/*path", {AuthMiddleware(home_root_), FilesHandler(media_)});
    router_.GET("/debug/log", {DebugLogHandler});
    server_ = std::make_unique<testing::TestServer>(router_);
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(top_);
  }
  httplib::Result Get(const std::string& path, httplib::Headers headers = {}) {
    headers.emplace("X-Zq-User-Id", "alice");
    return server_->Client().Get(path, headers);
  }

  fs::path top_;
  std::string home_root_, media_;
  Router router_;
  std::unique_ptr<testing::TestServer> server_;
};

TEST_F(FilesRouteTest, ServesAnAttachment) {
  auto res = Get("/files/Documents/a.txt");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello world");
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"a.txt\"");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(res->get_header_value("Last-Modified").empty());
}

TEST_F(FilesRouteTest, RefusalsAndMisses) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // Both the plain and the percent-encoded "..", the link out to /etc/passwd, and an empty
  // wildcard path each end in a 400 with Err400's JSON body. A missing file inside the home
  // reaches ServeFile and gets the plain-text 404.
  const Case cases[] = {
      {"/files/../bob/notes.txt", 400, "{\"err\":\"file does not exist\"}"},
      {"/files/%2e%2e/bob/notes.txt", 400, "{\"err\":\"file does not exist\"}"},
      {"/files/passwd", 400, "{\"err\":\"permission denied\"}"},
      {"/files", 400, "{\"err\":\"invalid path argument.\"}"},
      {"/files/Documents/missing.txt", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto res = Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
  }
  // No X-Zq-User-Id header: 401 with an empty body.
  auto anonymous = server_->Client().Get("/files/Documents/a.txt");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(anonymous->body, "");
}

TEST_F(FilesRouteTest, LinkIntoTheMediaMountIsServed) {
  auto res = Get("/files/films/f.txt");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "from media");
}

TEST_F(FilesRouteTest, DispositionForms) {
  // The name contains non-ASCII bytes and a space, so the filename* form is used. The space
  // becomes '+'.
  auto res = Get("/files/Documents/%E6%8A%A5%E5%91%8A%201.txt");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The client decodes escapes in header values, so the wire form is checked on the function.
  EXPECT_EQ(res->get_header_value("Content-Disposition"),
            "attachment; filename*=UTF-8''\xE6\x8A\xA5\xE5\x91\x8A+1.txt");
  EXPECT_EQ(AttachmentDisposition("\xE6\x8A\xA5\xE5\x91\x8A 1.txt"),
            "attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A+1.txt");
  // The ASCII form escapes each quote and the backslash with a backslash, inside the quotes.
  EXPECT_EQ(AttachmentDisposition("say \"hi\"\\.txt"), "attachment; filename=\"say \\\"hi\\\"\\\\.txt\"");
}

TEST_F(FilesRouteTest, RangesAndConditionalRequests) {
  // "hello world" is 11 bytes, so bytes=6-10 is "world", with Content-Range "bytes 6-10/11".
  auto range = Get("/files/Documents/a.txt", {{"Range", "bytes=6-10"}});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "world");
  EXPECT_EQ(range->get_header_value("Content-Range"), "bytes 6-10/11");

  auto full = Get("/files/Documents/a.txt");
  ASSERT_TRUE(full);
  // Sending back the file's own Last-Modified gives modified <= since, so 304. An earlier date in
  // 2001 gives 200.
  auto since = Get("/files/Documents/a.txt", {{"If-Modified-Since", full->get_header_value("Last-Modified")}});
  ASSERT_TRUE(since);
  EXPECT_EQ(since->status, 304);
  EXPECT_EQ(since->body, "");
  auto older = Get("/files/Documents/a.txt", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(older->status, 200);
  auto etag = Get("/files/Documents/a.txt", {{"If-None-Match", full->get_header_value("ETag")}});
  EXPECT_EQ(etag->status, 304);
  // A tag not contained in the header does not match, so the full 200 reply is sent.
  auto other_etag = Get("/files/Documents/a.txt", {{"If-None-Match", "\"nope\""}});
  EXPECT_EQ(other_etag->status, 200);
}

TEST_F(FilesRouteTest, Directories) {
  auto redirect = Get("/files/Documents/empty");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 301);
  // The Location is relative: the last segment plus "/".
  EXPECT_EQ(redirect->get_header_value("Location"), "empty/");
  auto listing = Get("/files/Documents/empty/");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 200);
  EXPECT_EQ(listing->body, "<pre>\n<a href=\"z.txt\">z.txt</a>\n</pre>\n");
  auto index = Get("/files/Documents/site/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, "<h1>site</h1>");
}

TEST_F(FilesRouteTest, DirectoryIndexThatLinksOutIsNotServed) {
  const std::string home = home_root_ + "alice";
  fs::create_directories(home + "/out");
  fs::create_directories(home + "/in");
  // Created through the home/films link, so site and its index.html land in media/films.
  fs::create_directories(home + "/films/site");
  std::ofstream(media_ + "/films/site/index.html") << "<h1>media</h1>";
  std::ofstream(home + "/in/page.html") << "<h1>in</h1>";
  fs::create_symlink("/etc/passwd", home + "/out/index.html");
  fs::create_symlink(home + "/in/page.html", home + "/in/index.html");
  struct Case {
    std::string path;
    std::string body;
  };
  // out/index.html resolves to /etc/passwd, outside both roots, so its directory is listed. It
  // shows without a slash because stat follows the link to a regular file.
  const Case cases[] = {
      // A link out of the home and the mount: the directory is listed instead.
      {"/files/out/", "<pre>\n<a href=\"index.html\">index.html</a>\n</pre>\n"},
      {"/files/in/", "<h1>in</h1>"},          // a link inside the home
      {"/files/films/site/", "<h1>media</h1>"},  // a directory in the allowed mount
  };
  for (const auto& c : cases) {
    auto res = Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
  }
}

TEST_F(FilesRouteTest, DebugLogLevels) {
  auto client = server_->Client();
  // The cases run in order, and each expected level depends on the one before. "DEBUG" and
  // "verbose" do not match and keep debug and warn. The empty value keeps the info set just before
  // it.
  const std::pair<const char*, spdlog::level::level_enum> cases[] = {
      {"debug", spdlog::level::debug}, {"DEBUG", spdlog::level::debug}, {"warn", spdlog::level::warn},
      {"verbose", spdlog::level::warn}, {"info", spdlog::level::info},   {"", spdlog::level::info},
  };
  for (const auto& [level, want] : cases) {
    auto res = client.Get(std::string("/debug/log?level=") + level);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    for (const auto& name : logging::Names()) EXPECT_EQ(logging::Get(name).level(), want) << level;
  }
}

}  // namespace
}  // namespace semsearch::http
