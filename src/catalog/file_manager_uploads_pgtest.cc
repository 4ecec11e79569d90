// The upload route: the file stored under a fresh name and catalogued at once, refused requests,
// and a large upload streamed to disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>

#include "catalog/file_manager.h"
#include "catalog/testing/file_manager_fixture.h"
#include "catalog/testing/sample_pdf.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/testing/test_server.h"

namespace semsearch::catalog {
namespace {

using testing::FileManagerTest;
using testing::MakePdf;
using testing::PdfPage;

namespace fs = std::filesystem;

// The manager's routes are mounted under /file behind the auth middleware and served on a test
// server. Upload posts a multipart form whose user header names the uid.
class UploadTest : public FileManagerTest {
 protected:
  void SetUp() override {
    FileManagerTest::SetUp();
    // When the base fixture skips, no routes are registered and no server is started.
    if (IsSkipped()) return;
    auto group = router_.Group("/file", {http::AuthMiddleware(settings_.user_home_dir)});
    fm_->Register(group);
    server_ = std::make_unique<http::testing::TestServer>(router_);
  }
  void TearDown() override {
    // The server is stopped before the base fixture's teardown runs.
    server_.reset();
    FileManagerTest::TearDown();
  }
  httplib::Result Upload(const std::string& uid, httplib::MultipartFormDataItems items) {
    auto client = server_->Client();
    return client.Post("/file/upload", {{http::kUserHeader, uid}}, items);
  }
  // Lists only the top level of the home directory, by file name.
  std::vector<std::string> HomeFiles(const std::string& uid) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Home(uid))) out.push_back(e.path().filename().string());
    return out;
  }

  http::Router router_;
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(UploadTest, StoresAndCataloguesAtOnce) {
  fs::create_directories(Home("alice"));
  // The stored name is a lowercase hex UUID of 36 characters, followed by the client's extension
  // exactly as sent.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  struct Case {
    std::string client_name;
    std::string content;
    std::string want_suffix;  // after the UUID
    std::string want_ext, want_mime, want_encode;
    std::optional<bool> want_scan;
  };
  // Directory parts of the client name, Unix or Windows style, are dropped. The extension keeps
  // its case in the stored name but is lowercased in the catalogue. Only the PDF gets scan_pdf
  // set, and the text uploads get ascii encoding.
  const std::vector<Case> cases = {
      {"Report.PDF", MakePdf({PdfPage::kImageOnly}), ".PDF", ".pdf", "application/pdf", "", true},
      {"notes.txt", "uploaded plain text\n", ".txt", ".txt", "text/plain", "ascii", std::nullopt},
      {"../../../etc/evil.sh", "#!/bin/sh\necho hi\n", ".sh", ".sh", "text/x-shellscript", "ascii",
       std::nullopt},
      {"C:\\Users\\x\\photo.JPG", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0", 11), ".JPG", ".jpg",
       "image/jpeg", "", std::nullopt},
      {"README", "no extension\n", "", "", "text/plain", "ascii", std::nullopt},
  };
  for (const auto& c : cases) {
    auto before = HomeFiles("alice");
    // The extra "other" field is ignored; only the field named file is stored.
    auto res = Upload("alice", {{"other", "value", "", ""}, {"file", c.content, c.client_name, "application/octet-stream"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << c.client_name << ": " << res->body;
    EXPECT_EQ(res->body, "");
    auto after = HomeFiles("alice");
    ASSERT_EQ(after.size(), before.size() + 1) << c.client_name;
    std::string stored;
    // The one name absent from the earlier listing is the stored upload.
    for (const auto& f : after) {
      if (std::find(before.begin(), before.end(), f) == before.end()) stored = f;
    }
    ASSERT_EQ(stored.size(), 36 + c.want_suffix.size()) << stored;
    EXPECT_TRUE(std::regex_match(stored.substr(0, 36), uuid)) << stored;
    EXPECT_EQ(stored.substr(36), c.want_suffix);
    std::ifstream in(Home("alice") + "/" + stored, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);

    auto cat = Catalogue("alice");
    ASSERT_TRUE(cat.contains(stored)) << stored;
    EXPECT_EQ(cat[stored].ext, c.want_ext);
    EXPECT_EQ(cat[stored].mime, c.want_mime) << c.client_name;
    EXPECT_EQ(cat[stored].size, static_cast<int64_t>(c.content.size()));
    auto add = AdditionOf("alice", stored);
    EXPECT_EQ(add.text_encode, c.want_encode) << c.client_name;
    EXPECT_EQ(add.scan_pdf, c.want_scan) << c.client_name;
  }
  // A ../ in a client name never places a file outside the home directory.
  EXPECT_FALSE(fs::exists(homes_.path() + "/etc"));
  ExpectSingleRows();
}

TEST_F(UploadTest, Failures) {
  fs::create_directories(Home("alice"));
  auto client = server_->Client();
  struct Case {
    std::string what;
    std::function<httplib::Result()> send;
    std::string body;
  };
  // Each refused request gets 400 with a non-empty body. The missing-home case pins only that, not
  // the body's text.
  const std::vector<Case> cases = {
      {"no file field", [&] { return Upload("alice", {{"other", "x", "", ""}}); }, "http: no such file"},
      {"file field without a file name",
       [&] { return Upload("alice", {{"file", "x", "", ""}}); }, "http: no such file"},
      {"not multipart",
       [&] { return client.Post("/file/upload", {{http::kUserHeader, "alice"}}, "x", "text/plain"); },
       "request Content-Type isn't multipart/form-data"},
      {"home directory missing", [&] { return Upload("nobody", {{"file", "x", "a.txt", ""}}); }, ""},
  };
  for (const auto& c : cases) {
    auto res = c.send();
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, 400) << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(res->body, c.body) << c.what;
    }
    EXPECT_FALSE(res->body.empty()) << c.what;
  }
  // No refused request leaves a file or a catalogue row behind.
  EXPECT_TRUE(HomeFiles("alice").empty());
  EXPECT_EQ(Count("SELECT count(*) FROM file_metadata"), 0);
}

TEST_F(UploadTest, LargeUploadIsStreamed) {
  fs::create_directories(Home("alice"));
  // 8 << 20 is 8,388,608 bytes, with a newline written every 4096 bytes.
  std::string big(8 << 20, 'a');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
  auto res = Upload("alice", {{"file", big, "big.txt", "text/plain"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  auto files = HomeFiles("alice");
  ASSERT_EQ(files.size(), 1u);
  // The one stored file has the full byte count, so nothing was cut short.
  EXPECT_EQ(fs::file_size(Home("alice") + "/" + files[0]), big.size());
}

}  // namespace
}  // namespace semsearch::catalog
