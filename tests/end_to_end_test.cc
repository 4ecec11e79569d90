// Files placed in a home travel the whole road: catalogued, indexed by the stand-in model
// services, found by every search type, dropped again when ignored or deleted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "media_fixtures.h"
#include "shared_stack.h"
#include "stack.h"

namespace semsearch::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Two SubRip cues, covering 0–2 s and 2–4 s. The second cue holds "old lighthouse", which the
// subtitle search cases look for in the video.
const char* kSubtitles =
    "1\n00:00:00,000 --> 00:00:02,000\nWelcome aboard the harbour tour.\n\n"
    "2\n00:00:02,000 --> 00:00:04,000\nOn the left you can see the old lighthouse.\n";

// All tests of this class run against one shared stack_, so a test that changes alice's settings
// has to put them back for the others.
class EndToEndTest : public SharedStackTest<EndToEndTest> {
 public:
  static void PrepareHomes(Stack& stack) {
    const std::string home = stack.home("alice");
    fs::create_directories(home + "/Documents");
    std::ofstream(home + "/Documents/notes.txt") << "solar panels on the garage roof";
    std::ofstream(home + "/Documents/pancakes.md") << "# Pancakes\nflour milk eggs and a rested batter";
    std::ofstream(home + "/Documents/diary.txt") << "lighthouse keeper diary entries";
    std::ofstream(home + "/Documents/bicycle.txt") << "bicycle tyre puncture repair";
    // Not a PDF at all: the stand-in's pdftotext fails on it, so its processing fails.
    std::ofstream(home + "/Documents/broken.pdf") << "this is not a pdf document";
    // The result is kept in a static and checked in SetUp. A media failure then fails each test
    // with a clear message instead of stopping during preparation.
    media_ok_ = MakeWordImage(home + "/Pictures/bakery.png", "FRESH BREAD", "OPEN DAILY") &&
                MakeVideo(home + "/Videos/harbour.mp4", 4, kSubtitles);
  }

 protected:
  void SetUp() override {
    SharedStackTest::SetUp();
    // When the base setup was skipped or has already failed, there is no stack to check, so the
    // steps below are left out.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(media_ok_) << "ffmpeg could not make the test media";
    // On timeout, the message lists every file with its status and error. It shows "-" where no
    // embedding row exists.
    ASSERT_TRUE(AllIndexed()) << stack_->Sql(
        "SELECT m.path || ' ' || coalesce(e.status, '-') || ' ' || coalesce(e.error, '') FROM file_metadata m "
        "LEFT JOIN file_embeddings e ON e.file_id = m.id ORDER BY m.path");
  }

  // Waits (once) until every catalogued file of alice has ended processing.
  static bool AllIndexed() {
    // The function-local static runs the wait only once per binary, and later tests reuse the
    // stored result, even a false one. The wait is done when alice has 8 catalogued files and none
    // of them lacks an embedding row or is still pending or processing.
    static bool done = Stack::Eventually(
        [] {
          return stack_->Sql("SELECT count(*) FROM file_metadata WHERE uid = 'alice'") == "8" &&
                 stack_->Sql("SELECT count(*) FROM file_metadata m LEFT JOIN file_embeddings e ON e.file_id = m.id "
                             "WHERE m.uid = 'alice' AND (e.status IS NULL OR e.status IN ('pending', 'processing'))") ==
                     "0";
        },
        240s);
    return done;
  }

  // Returns a null json when no reply arrived. When the body is not JSON, it returns a discarded
  // value, because parsing runs with exceptions off. Callers therefore check is_object() or
  // emptiness instead of catching an exception.
  static json Search(const std::string& query) {
    auto res = stack_->Client().Get("/embedding/search?" + query, Stack::As("alice"));
    if (!res) return json();
    EXPECT_EQ(res->status, 200) << query << ": " << res->body;
    return json::parse(res->body, nullptr, false);
  }
  // Collects the path of each top-level result group. A reply without a data array gives an empty
  // set.
  static std::set<std::string> Paths(const json& reply) {
    std::set<std::string> paths;
    if (reply.contains("data") && reply["data"].is_array()) {
      for (const auto& group : reply["data"]) paths.insert(group["path"].get<std::string>());
    }
    return paths;
  }

  static inline bool media_ok_ = false;
};

TEST_F(EndToEndTest, EverySearchTypeFindsItsFile) {
  struct Case {
    const char* query;
    const char* path;  // the best hit
  };
  // Each case names the file expected as the first hit. The three video queries cover the caption
  // style, the keyframe style and the default.
  const Case cases[] = {
      {"q=solar+panels+garage", "Documents/notes.txt"},
      {"q=pancakes+flour+batter&rerank=false", "Documents/pancakes.md"},
      {"type=image&q=fresh+bread+bakery", "Pictures/bakery.png"},
      {"type=ocr&q=BREAD", "Pictures/bakery.png"},
      {"type=subtitle&q=old+lighthouse", "Videos/harbour.mp4"},
      {"type=video&video_search_style=caption&q=harbour", "Videos/harbour.mp4"},
      {"type=video&video_search_style=keyframe&q=harbour", "Videos/harbour.mp4"},
      {"type=video&q=harbour", "Videos/harbour.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    json reply = Search(c.query);
    ASSERT_TRUE(reply.is_object());
    // An ASSERT inside the loop ends the test at the first empty result, and SCOPED_TRACE names
    // the query that caused it.
    ASSERT_FALSE(reply["data"].empty()) << reply.dump();
    EXPECT_EQ(reply["data"][0]["path"], c.path) << reply.dump();
    EXPECT_EQ(reply["error"], "");
  }
  // Text search also cuts the query into words.
  EXPECT_FALSE(Search("q=solar+panels")["words"].empty());
}

TEST_F(EndToEndTest, VideoHitsCarryThumbnailsThatAreServed) {
  json reply = Search("type=subtitle&q=old+lighthouse");
  ASSERT_FALSE(reply["data"].empty()) << reply.dump();
  // The first entry of the first hit. The subtitle query above expects the video as the first hit,
  // so these are frame thumbnails.
  const json& urls = reply["data"][0]["data"][0]["thumbnail_urls"];
  ASSERT_TRUE(urls.is_array()) << reply.dump();
  ASSERT_FALSE(urls.empty());
  for (const auto& url : urls) {
    auto res = stack_->Client().Get(url.get<std::string>(), Stack::As("alice"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << url;
    EXPECT_EQ(res->body.substr(0, 3), std::string("\xFF\xD8\xFF")) << url << " is not a JPEG";
  }
  // Another user cannot read them.
  auto other = stack_->Client().Get(urls[0].get<std::string>());
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 401);
}

TEST_F(EndToEndTest, ProgressReachesProcessedEqualsTotal) {
  json progress;
  ASSERT_TRUE(Stack::Eventually(
      [&] {
        auto res = stack_->Client().Get("/embedding/progress", Stack::As("alice"));
        if (!res || res->status != 200) return false;
        progress = json::parse(res->body);
        return progress["processed_files"] == progress["total_files"];
      },
      120s))
      << progress.dump();
  EXPECT_EQ(progress["total_files"], 8) << progress.dump();
  EXPECT_EQ(progress["failed_files"], 1) << progress.dump();
}

TEST_F(EndToEndTest, AFailedFileIsListedAndRetryQueuesIt) {
  auto failed = stack_->Client().Get("/embedding/failed.json", Stack::As("alice"));
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->status, 200);
  json list = json::parse(failed->body);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["path"], "Documents/broken.pdf");
  EXPECT_EQ(list[0]["status"], "failed");

  // Read as text here and turned into an integer with stoll below, so a later begin_time shows a
  // new attempt.
  const std::string before = stack_->Sql(
      "SELECT e.begin_time FROM file_embeddings e JOIN file_metadata m ON m.id = e.file_id WHERE m.path = 'Documents/broken.pdf'");
  // Times are whole seconds: let one pass so that a new attempt is told from the old one.
  std::this_thread::sleep_for(1100ms);
  auto retry = stack_->Client().Post("/embedding/retry-failed", Stack::As("alice"), "", "application/json");
  ASSERT_TRUE(retry);
  ASSERT_EQ(retry->status, 200) << retry->body;
  EXPECT_EQ(json::parse(retry->body)["affected_files"], 1);
  // Passes once begin_time has moved past the old value, which shows that the file was taken up
  // again. It does not wait for success, because the file cannot succeed.
  EXPECT_TRUE(Stack::Eventually(
      [&] {
        return std::stoll(stack_->Sql("SELECT e.begin_time FROM file_embeddings e JOIN file_metadata m ON m.id = e.file_id "
                                      "WHERE m.path = 'Documents/broken.pdf'")) > std::stoll(before);
      },
      60s))
      << "the retried file was not processed again";
}

TEST_F(EndToEndTest, IgnoredAndDeletedFilesLeaveResultsAndCatalogue) {
  // Both files must be found at first. Otherwise the zero counts later would not prove that
  // anything was removed.
  ASSERT_EQ(Paths(Search("q=lighthouse+keeper+diary&rerank=false")).count("Documents/diary.txt"), 1u);
  ASSERT_EQ(Paths(Search("q=bicycle+tyre+puncture&rerank=false")).count("Documents/bicycle.txt"), 1u);

  auto update = stack_->Client().Put("/user/update", Stack::As("alice"),
                                     R"({"ignorePatterns":[{"pattern":"/Documents/diary.txt"}]})", "application/json");
  ASSERT_TRUE(update);
  ASSERT_EQ(update->status, 200) << update->body;
  fs::remove(stack_->home("alice") + "/Documents/bicycle.txt");

  // Checked right away, without waiting: search results must drop the ignored and deleted files
  // before their catalogue rows are gone.
  EXPECT_EQ(Paths(Search("q=lighthouse+keeper+diary&rerank=false")).count("Documents/diary.txt"), 0u);
  EXPECT_EQ(Paths(Search("q=bicycle+tyre+puncture&rerank=false")).count("Documents/bicycle.txt"), 0u);
  for (const char* path : {"Documents/diary.txt", "Documents/bicycle.txt"}) {
    EXPECT_TRUE(Stack::Eventually(
        [&] { return stack_->Sql(std::string("SELECT count(*) FROM file_metadata WHERE path = '") + path + "'") == "0"; },
        150s))
        << path << " is still catalogued";
    // Checked only after the catalogue row has disappeared, so this shows that no embedding rows
    // are left joined to that path.
    EXPECT_EQ(stack_->Sql(std::string("SELECT count(*) FROM bgem3_embeddings b JOIN file_metadata m ON m.id = b.file_id "
                                      "WHERE m.path = '") + path + "'"),
              "0");
  }
  // Put the settings back for the other tests.
  stack_->Client().Put("/user/update", Stack::As("alice"), R"({"ignorePatterns":[]})", "application/json");
}

TEST_F(EndToEndTest, AnUploadIsFoundBySearch) {
  // The upload is stored under a new name, so the check below relies on the returned chunk text
  // instead of a path.
  httplib::MultipartFormDataItems items = {
      {"file", "zebra crossing near the old school", "zebra.txt", "text/plain"}};
  auto res = stack_->Client().Post("/file/upload", Stack::As("alice"), items);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json reply;
  EXPECT_TRUE(Stack::Eventually(
      [&] {
        reply = Search("q=zebra+crossing+school&rerank=false");
        // Needs a hit and also needs the first hit's chunk to be the uploaded text. Before the
        // upload is indexed, other documents can fill the results.
        return !Paths(reply).empty() &&
               reply["data"][0]["data"][0]["text_chunkText"] == "zebra crossing near the old school";
      },
      120s))
      << reply.dump();
}

}  // namespace
}  // namespace semsearch::testing
