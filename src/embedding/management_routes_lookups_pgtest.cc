// The read-only routes: the pages of processed files with their sorting, and the OCR text and
// caption lookups.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedding/testing/management_routes_fixture.h"

namespace semsearch::embedding {
namespace {

using nlohmann::json;
using testing::ManagementRoutesPgTest;

// Lists five of alice's files with various pages, sizes and sorts. Bob's finished file must never
// appear, so total stays 5.
TEST_F(ManagementRoutesPgTest, ProcessedPagesAndSorting) {
  Serve();
  std::vector<int64_t> files, statuses;
  for (const char* path : {"c.txt", "a.txt", "e.txt", "b.txt", "d.txt"}) {
    files.push_back(AddFile("alice", path, 10));
  }
  // Status records created in reverse order, so their ids run against the file ids.
  for (int i = 4; i >= 0; --i) statuses.insert(statuses.begin(), SetStatus(files[i], "finish"));
  SetStatus(AddFile("bob", "z.txt", 10), "finish");

  struct Case {
    std::string query;
    int64_t page, size, total_pages, max_page, visible;
    bool first, last;
  };
  // Pages count from 0. At size 2, 5 rows make 3 pages, so max_page is 2 and page 2 shows the
  // single last row. page=x falls back to 0 and size=0 to 10, which fits all 5 rows on page 0.
  // Page 7 lies past the end, shows nothing and is neither first nor last.
  const Case cases[] = {
      {"?page=1&size=2", 1, 2, 3, 2, 2, false, false},
      {"?page=2&size=2", 2, 2, 3, 2, 1, false, true},
      {"?page=0&size=2", 0, 2, 3, 2, 2, true, false},
      {"?page=x&size=0", 0, 10, 1, 0, 5, true, true},
      {"?page=7&size=2", 7, 2, 3, 2, 0, false, false},
  };
  for (const auto& tc : cases) {
    json j = GetJson("/embedding/processed" + tc.query);
    EXPECT_EQ(j["total"], 5) << tc.query;
    EXPECT_EQ(j["page"], tc.page) << tc.query;
    EXPECT_EQ(j["size"], tc.size) << tc.query;
    EXPECT_EQ(j["total_pages"], tc.total_pages) << tc.query;
    EXPECT_EQ(j["max_page"], tc.max_page) << tc.query;
    EXPECT_EQ(j["visible"], tc.visible) << tc.query;
    EXPECT_EQ(j["items"].size(), static_cast<size_t>(tc.visible)) << tc.query;
    EXPECT_EQ(j["first"], tc.first) << tc.query;
    EXPECT_EQ(j["last"], tc.last) << tc.query;
  }

  auto paths = [&](const std::string& query) {
    std::vector<std::string> out;
    const json page = GetJson("/embedding/processed" + query);
    for (const auto& item : page["items"]) {
      out.push_back(item["file_metadata"]["path"]);
    }
    return out;
  };
  EXPECT_EQ(paths("?sort=path"), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}));
  EXPECT_EQ(paths("?sort=path&order=DESC&size=2"), (std::vector<std::string>{"e.txt", "d.txt"}));
  // In descending path order the pages run e,d | c,b | a, so page 2 holds only a.txt.
  EXPECT_EQ(paths("?sort=-path&page=2&size=2"), (std::vector<std::string>{"a.txt"}));
  // %25 is the URL encoding of '%', so the filter reads path like %d%.
  EXPECT_EQ(paths(R"(?sort=path&filters=["path","like","%25d%25"])"), (std::vector<std::string>{"d.txt"}));
  // Columns both tables have: the plain name is the file's, "file_embeddings.<name>" the status
  // record's (whose ids run the other way).
  const std::vector<std::string> by_file_id{"c.txt", "a.txt", "e.txt", "b.txt", "d.txt"};
  EXPECT_EQ(paths("?sort=id"), by_file_id);
  EXPECT_EQ(paths("?sort=-file_embeddings.id"), by_file_id);
  // Status ids rise from d.txt, whose record was created first, to c.txt, so ascending status id
  // starts with d.txt, b.txt.
  EXPECT_EQ(paths("?sort=file_embeddings.id&size=2"), (std::vector<std::string>{"d.txt", "b.txt"}));
  // %3D encodes '='. statuses[2] belongs to files[2], which is e.txt.
  EXPECT_EQ(paths("?sort=path&filters=" + std::string(R"(["file_embeddings.id","%3D",)") +
                  std::to_string(statuses[2]) + "]"),
            (std::vector<std::string>{"e.txt"}));
  EXPECT_EQ(paths("?sort=path&filters=" + std::string(R"(["id","%3D",)") + std::to_string(files[2]) + "]"),
            (std::vector<std::string>{"e.txt"}));

  // Each half carries its own table's header values.
  json items = GetJson("/embedding/processed?sort=path&size=1")["items"];
  ASSERT_EQ(items.size(), 1u);
  // Sorted by path with size 1, the listing returns a.txt, which is files[1]. The fixture stamps
  // files with created_at 1 and status records with 10, which tells the two halves apart.
  EXPECT_EQ(items[0]["file_metadata"]["id"], files[1]);
  EXPECT_EQ(items[0]["file_metadata"]["createdAt"], 1);
  EXPECT_EQ(items[0]["file_embeddings"]["id"], statuses[1]);
  EXPECT_EQ(items[0]["file_embeddings"]["createdAt"], 10);
  EXPECT_EQ(items[0]["file_embeddings"]["status"], "finish");

  // Nobody's listing is empty.
  json none = GetJson("/embedding/processed", "nobody");
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(none["items"], json::array());
}

// Every sort or filter name the listing cannot map gives 400, with an err naming the unknown
// column. A "file_metadata." prefix is refused, while "file_embeddings." is accepted.
TEST_F(ManagementRoutesPgTest, ProcessedAnswersUnknownColumnsWith400) {
  Serve();
  SetStatus(AddFile("alice", "a.txt", 10), "finish");
  struct Case {
    std::string query;
    std::string err;
  };
  const Case cases[] = {
      {"?sort=nope", "unknown column: nope"},
      {"?sort=path,-bogus", "unknown column: bogus"},
      {"?sort=file_metadata.id", "unknown column: file_metadata.id"},
      {R"(?filters=["nope","=",1])", "unknown column: nope"},
      {R"(?sort=path&filters=[["status","=","finish"],["and"],["sizes",">",1]])",
       "unknown column: sizes"},
      {"?filters=not-json", "invalid filters"},
  };
  for (const auto& tc : cases) {
    auto res = Get("/embedding/processed" + tc.query);
    ASSERT_TRUE(res) << tc.query;
    EXPECT_EQ(res->status, 400) << tc.query << ": " << res->body;
    EXPECT_EQ(json::parse(res->body), json({{"err", tc.err}})) << tc.query;
  }
  // Known names still work, the joined table's included.
  EXPECT_EQ(GetJson("/embedding/processed?sort=-file_embeddings.id,status")["total"], 1);
}

// 23 rows in pages of 5 fill pages 0 to 4. Collecting every page and sorting the ids must give
// each status id exactly once, so no row may repeat or be skipped at a page border.
TEST_F(ManagementRoutesPgTest, ProcessedPagesNeverShareARow) {
  Serve();
  // Equal sort keys everywhere, and rows rewritten after insertion (which moves them in the
  // table): only a stable order keeps pages apart.
  std::vector<int64_t> statuses;
  for (int i = 0; i < 23; ++i) {
    statuses.push_back(SetStatus(AddFile("alice", "f" + std::to_string(i) + ".txt", 10), "finish"));
  }
  // The modulo picks a scattered subset to rewrite, so rewritten rows interleave with untouched
  // ones.
  ASSERT_TRUE(db().Exec("UPDATE file_embeddings SET updated_at = 12 WHERE id % 3 = 0").ok());
  ASSERT_TRUE(db().Exec("UPDATE file_metadata SET size = 11 WHERE id % 2 = 0").ok());
  for (const std::string sort : {"", "&sort=size", "&sort=-status"}) {
    std::vector<int64_t> seen;
    for (int page = 0; page < 5; ++page) {
      json j = GetJson("/embedding/processed?size=5&page=" + std::to_string(page) + sort);
      for (const auto& item : j["items"]) seen.push_back(item["file_embeddings"]["id"]);
    }
    std::vector<int64_t> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, statuses) << "sort" << sort;
    if (sort.empty()) {
      EXPECT_EQ(seen, statuses) << "the default order is the status record's id";
    }
  }
}

// The OCR lookup is scoped by uid and file id. A missing file, an empty OCR text, a non-numeric id
// and another user's request all get 200 with an empty body.
TEST_F(ManagementRoutesPgTest, OcrTextAndCaptionLookups) {
  Serve();
  ASSERT_TRUE(db().Exec("INSERT INTO image_ocrs (file_id, uid, text, confidence) VALUES "
                        "(7, 'alice', 'first line', 0.9), (7, 'alice', 'second', 0.8), "
                        "(8, 'alice', '', 0), (7, 'bob', 'hidden', 1)")
                  .ok());
  struct OcrCase {
    std::string path, uid, body;
  };
  const OcrCase ocr_cases[] = {
      {"/embedding/image/ocr/text/7", "alice", "first line\nsecond"},
      {"/embedding/image/ocr/text/8", "alice", ""},
      {"/embedding/image/ocr/text/9", "alice", ""},
      {"/embedding/image/ocr/text/abc", "alice", ""},
      {"/embedding/image/ocr/text/7", "carol", ""},
  };
  for (const auto& tc : ocr_cases) {
    auto res = Get(tc.path, tc.uid);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << tc.path;
    EXPECT_EQ(res->body, tc.body) << tc.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }

  // Builds a zero vector of 1024 elements for each caption row's embedding column.
  std::string vec = "[0";
  for (int i = 1; i < 1024; ++i) vec += ",0";
  vec += "]";
  ASSERT_TRUE(db().Exec("INSERT INTO video_keyframe_caption_embedding_v3 (file_id, uid, text, "
                        "second, embedding) VALUES (7, 'alice', 'a cat', '12.5', ?), "
                        "(7, 'alice', 'later cat', '12.5', ?), (7, 'bob', 'dog', '3', ?)",
                        vec, vec, vec)
                  .ok());
  struct CaptionCase {
    std::string path, uid;
    int status;
    json body;
  };
  // Two captions share file 7 at second 12.5, and the earlier row, "a cat", is returned. "12.50"
  // is a different string and finds nothing. Bob's caption at second 3 is invisible to alice.
  const CaptionCase caption_cases[] = {
      {"/embedding/video/caption/7/12.5", "alice", 200, {{"text", "a cat"}, {"second", "12.5"}}},
      {"/embedding/video/caption/7/12.50", "alice", 200, {{"text", ""}, {"second", "12.50"}}},
      {"/embedding/video/caption/7/3", "alice", 200, {{"text", ""}, {"second", "3"}}},
      {"/embedding/video/caption/7/3", "bob", 200, {{"text", "dog"}, {"second", "3"}}},
  };
  for (const auto& tc : caption_cases) {
    auto res = Get(tc.path, tc.uid);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status) << tc.path;
    EXPECT_EQ(json::parse(res->body), tc.body) << tc.path;
  }
  auto res = Get("/embedding/video/caption/7/12.5");
  // The raw body is compared to check key order: text comes before second.
  EXPECT_EQ(res->body, R"({"text":"a cat","second":"12.5"})");
  // A file id that is not a number is a database error.
  res = Get("/embedding/video/caption/abc/1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(json::parse(res->body)["err"].get<std::string>().find("invalid input syntax"),
            std::string::npos);
}

}  // namespace
}  // namespace semsearch::embedding
