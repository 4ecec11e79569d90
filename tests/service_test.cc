// The whole service end to end: real binary, real database, stand-in gateway and model services.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "shared_stack.h"
#include "stack.h"

namespace semsearch::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ServiceTest shares one Stack across all its tests through SharedStackTest. The files written by
// PrepareHomes therefore exist before the service first starts, and whatever one test leaves
// behind (uploads, settings, embeddings) is visible to the tests that run after it.
class ServiceTest : public SharedStackTest<ServiceTest> {
 public:
  // Runs once, before Start, from SetUpTestSuite. Alice gets a text file and a video and bob gets
  // one text file; the scanner, search, subtitle and files-route tests below depend on these exact
  // paths and contents.
  static void PrepareHomes(Stack& stack) {
    fs::create_directories(stack.home("alice") + "/Documents");
    fs::create_directories(stack.home("alice") + "/Videos");
    fs::create_directories(stack.home("bob") + "/Documents");
    std::ofstream(stack.home("alice") + "/Documents/notes.txt") << "solar panels on the garage roof";
    std::ofstream(stack.home("alice") + "/Videos/holiday.mp4") << "not really a video";
    std::ofstream(stack.home("bob") + "/Documents/garden.txt") << "tomatoes and basil";
  }
};

// The users file written by Start makes alice admin and bob normal, so disableRAG is expected to
// be false for alice and true for bob.
TEST_F(ServiceTest, UserSettingsFollowAdministratorStatus) {
  auto client = stack_->Client();
  auto alice = client.Get("/user/config", Stack::As("alice"));
  ASSERT_TRUE(alice);
  ASSERT_EQ(alice->status, 200) << alice->body;
  EXPECT_EQ(json::parse(alice->body)["disableRAG"], false);
  auto bob = client.Get("/user/config", Stack::As("bob"));
  ASSERT_TRUE(bob);
  EXPECT_EQ(json::parse(bob->body)["disableRAG"], true);

  auto update = client.Put("/user/update", Stack::As("bob"),
                           R"({"ignorePatterns":[{"pattern":"/tmp/*","disable":false}]})", "application/json");
  ASSERT_TRUE(update);
  ASSERT_EQ(update->status, 200) << update->body;
  auto again = client.Get("/user/config", Stack::As("bob"));
  auto body = json::parse(again->body);
  EXPECT_EQ(body["disableRAG"], true);
  EXPECT_EQ(body["ignorePatterns"][0]["pattern"], "tmp/*");

  // Malformed JSON must give 400. A request without the X-Zq-User-Id header that Stack::As adds
  // must give 401.
  auto bad = client.Put("/user/update", Stack::As("bob"), "{not json", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(client.Get("/user/config")->status, 401);
}

// The scanner works in the background after start-up, so the check polls for up to 60 s and prints
// the service output if it times out.
TEST_F(ServiceTest, ScannerCataloguesTheAdministratorsHomeOnly) {
  // alice is an administrator without a settings record at start: her files are catalogued.
  ASSERT_TRUE(Stack::Eventually(
      [&] { return stack_->Sql("SELECT count(*) FROM file_metadata WHERE uid = 'alice' AND path = 'Documents/notes.txt'") == "1"; },
      std::chrono::seconds(60)))
      << stack_->ServiceOutput();
  // Beyond the metadata row, exactly one file_additions row must point at the same file id.
  ASSERT_TRUE(Stack::Eventually(
      [&] {
        return stack_->Sql("SELECT count(*) FROM file_additions a JOIN file_metadata m ON m.id = a.file_id "
                           "WHERE m.uid = 'alice' AND m.path = 'Documents/notes.txt'") == "1";
      },
      std::chrono::seconds(60)));
  // Checked after alice's file appears, so a zero here means bob's home was skipped rather than
  // not yet reached.
  EXPECT_EQ(stack_->Sql("SELECT count(*) FROM file_metadata WHERE uid = 'bob'"), "0");
}

TEST_F(ServiceTest, UploadIsStoredAndCatalogued) {
  auto client = stack_->Client();
  // The file name tries to climb two directories out of the home. The checks below require the
  // stored path to contain no slash, so the upload lands directly in alice's home with the given
  // bytes.
  httplib::MultipartFormDataItems items = {{"file", "quarterly report", "../../Report.PDF", "application/pdf"}};
  auto res = client.Post("/file/upload", Stack::As("alice"), items);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // LIKE '%.PDF' finds the record whatever base name the service chose, as long as the upper-case
  // extension is kept.
  std::string stored = stack_->Sql("SELECT path FROM file_metadata WHERE uid = 'alice' AND path LIKE '%.PDF'");
  ASSERT_FALSE(stored.empty()) << res->body;
  EXPECT_EQ(stored.find('/'), std::string::npos) << stored;
  std::ifstream in(stack_->home("alice") + "/" + stored);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "quarterly report");
}

// Waits up to 120 s for exactly five indexes whose definition uses diskann; on failure it lists
// the diskann index names that do exist.
TEST_F(ServiceTest, EmbeddingIndexesAreBuilt) {
  ASSERT_TRUE(Stack::Eventually(
      [&] { return stack_->Sql("SELECT count(*) FROM pg_indexes WHERE indexdef LIKE '%USING diskann%'") == "5"; },
      std::chrono::seconds(120)))
      << stack_->Sql("SELECT indexname FROM pg_indexes WHERE indexdef LIKE '%diskann%'");
}

TEST_F(ServiceTest, SubtitleProxyReachesTheVideoService) {
  auto client = stack_->Client();
  auto missing = client.Post("/video/get_video_subtitle", Stack::As("alice"), R"({})", "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  // The relative path points into bob's home. It must be refused with "file is not found", so
  // paths are resolved against alice's home only.
  auto escape = client.Post("/video/get_video_subtitle", Stack::As("alice"), R"({"path":"../bob/Documents/garden.txt"})",
                            "application/json");
  ASSERT_TRUE(escape);
  EXPECT_EQ(escape->status, 400);
  EXPECT_NE(escape->body.find("file is not found"), std::string::npos) << escape->body;
  auto res = client.Post("/video/get_video_subtitle", Stack::As("alice"), R"({"path":"Videos/holiday.mp4"})",
                         "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
}

TEST_F(ServiceTest, TextBecomesAPdf) {
  auto client = stack_->Client();
  // No user header is sent here. rfind("%PDF", 0) == 0 is a prefix test on the body, so it passes
  // only when the body starts with the PDF signature.
  auto res = client.Post("/v1/tools/generate/pdf", R"({"text":"Hello from the service test"})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body.rfind("%PDF", 0), 0u);
}

TEST_F(ServiceTest, CataloguedTextIsEmbeddedAndFound) {
  // Waits until the embedding row for notes.txt reaches status "finish". A search for words from
  // that file must then return it first, with its whole text as the first chunk.
  ASSERT_TRUE(Stack::Eventually(
      [&] {
        return stack_->Sql("SELECT e.status FROM file_embeddings e JOIN file_metadata m ON m.id = e.file_id "
                           "WHERE m.uid = 'alice' AND m.path = 'Documents/notes.txt'") == "finish";
      },
      std::chrono::seconds(120)))
      << stack_->Sql("SELECT m.path, e.status, e.error FROM file_embeddings e JOIN file_metadata m ON m.id = e.file_id");
  auto client = stack_->Client();
  auto res = client.Get("/embedding/search?q=solar%20panels%20garage", Stack::As("alice"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto body = json::parse(res->body);
  ASSERT_FALSE(body["data"].empty()) << res->body;
  EXPECT_EQ(body["data"][0]["path"], "Documents/notes.txt") << res->body;
  EXPECT_EQ(body["data"][0]["data"][0]["text_chunkText"], "solar panels on the garage roof") << res->body;

  // An empty q value gets 400 with this exact JSON body.
  auto empty = client.Get("/embedding/search?q=", Stack::As("alice"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(empty->body, R"({"err":"query is empty"})");

  auto progress = client.Get("/embedding/progress", Stack::As("alice"));
  ASSERT_TRUE(progress);
  ASSERT_EQ(progress->status, 200) << progress->body;
  EXPECT_GE(json::parse(progress->body)["processed_files"].get<int64_t>(), 1) << progress->body;
  // Unlike the /files request logged in the startup test, the progress route must leave no quoted
  // path in the service output.
  EXPECT_EQ(stack_->ServiceOutput().find("\"/embedding/progress\""), std::string::npos);
}

TEST_F(ServiceTest, FilesRouteAndLogSwitch) {
  auto client = stack_->Client();
  auto res = client.Get("/files/Documents/notes.txt", Stack::As("alice"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "solar panels on the garage roof");
  // A path escaping into bob's home gets 400 and the same "file does not exist" body a missing
  // file would get.
  auto refused = client.Get("/files/../bob/Documents/garden.txt", Stack::As("alice"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, R"({"err":"file does not exist"})");
  // The log-level switch needs no user header and accepts both debug and info.
  EXPECT_EQ(client.Get("/debug/log?level=debug")->status, 200);
  EXPECT_EQ(client.Get("/debug/log?level=info")->status, 200);
}

}  // namespace
}  // namespace semsearch::testing
