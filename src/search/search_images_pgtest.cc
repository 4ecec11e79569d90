// Image and OCR search: nearest images first, OCR matches once per image, pages never sharing a
// file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "search/testing/search_fixture.h"

namespace semsearch::search {
namespace {

using testing::SearchTest;
using testing::Vec;

TEST_F(SearchTest, ImageSearchListsImagesNearestFirstWithinTheLimit) {
  int64_t a = AddFile("a.jpg");
  int64_t b = AddFile("b.jpg");
  int64_t far = AddFile("far.jpg");
  auto add = [&](int64_t f, double sim, const std::string& uid = "alice") {
    ASSERT_TRUE(db().Exec("INSERT INTO image_embedding_v3 (file_id, uid, embedding) VALUES (?, ?, ?)", f,
                          uid, Vec(768, sim))
                    .ok());
  };
  // Scores are 1 - distance, as the far.jpg note implies: b at 0.6, a at 0.3 and 0.2. far.jpg
  // falls past the 0.85 cut, and bob's row belongs to another uid.
  add(a, 0.3);
  add(b, 0.6);
  add(a, 0.2);
  add(far, 0.1);  // distance 0.9
  add(b, 0.9, "bob");
  Reply r = Get("/embedding/search?q=cat&type=image&fileId=999&path=zzz");
  ASSERT_EQ(r.status, 200) << r.raw;
  // Each image embedding row is a group of its own, so file a, with two rows, is listed twice
  // after b.
  EXPECT_EQ(FileIds(r.body), (std::vector<int64_t>{b, a, a}));
  EXPECT_EQ(r.body["total"], 3);
  // Image search leaves words unset, which serialises as null; the text search below fills it with
  // an array.
  EXPECT_TRUE(r.body["words"].is_null());
  ASSERT_EQ(r.body["data"][0]["data"].size(), 1u);
  EXPECT_NEAR(r.body["data"][0]["data"][0]["score"].get<double>(), 0.6, 1e-4);
  EXPECT_EQ(r.body["data"][0]["data"][0]["total"], 3);
  // type compares case-sensitively: "Image" runs the text search (no chunks: nothing).
  Reply other = Get("/embedding/search?q=cat&type=Image&rerank=false");
  EXPECT_TRUE(other.body["data"].empty());
  EXPECT_TRUE(other.body["words"].is_array());
}

TEST_F(SearchTest, OcrSearchMatchesSubstringsOncePerImage) {
  int64_t a = AddFile("a.png");
  int64_t b = AddFile("dir/b.png");
  int64_t c = AddFile("c.png");
  auto add = [&](int64_t f, const std::string& text) {
    ASSERT_TRUE(db().Exec("INSERT INTO image_ocrs (file_id, uid, text, confidence, bbox) VALUES (?, ?, ?, ?, "
                          "'[[1,2,3,4]]')",
                          f, "alice", text, 0.75)
                    .ok());
  };
  // a has two matching texts ("Cat" and "concatenate"), b one in upper case and c none; a must
  // still be listed once.
  add(a, "Cat");
  add(a, "concatenate");
  add(b, "CATALOGUE");
  add(c, "dog");
  Reply r = Get("/embedding/search?q=cat&type=ocr");
  ASSERT_EQ(r.status, 200) << r.raw;
  auto ids = FileIds(r.body);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{a, b}));
  // total is asserted as 100 for every request in this test, whatever the hit count.
  EXPECT_EQ(r.body["total"], 100);
  EXPECT_EQ(r.body["data"][0]["data"][0]["confidence"], 0.75);
  // -1 is not a positive id, so the path chooses the file.
  EXPECT_EQ(FileIds(Get("/embedding/search?q=cat&type=ocr&fileId=-1&path=dir/b.png").body),
            (std::vector<int64_t>{b}));
  // %25 arrives as "%", a wildcard inside the ILIKE pattern, so all three files match, "dog"
  // included.
  EXPECT_EQ(FileIds(Get("/embedding/search?q=%25&type=ocr").body).size(), 3u);
  // Paging: a negative limit or a non-positive offset is no paging; both are echoed unchanged.
  struct Paging {
    std::string query;
    size_t hits;
    int64_t limit, offset;
  } pages[] = {
      {"limit=1", 1, 1, 0},          {"limit=0", 0, 0, 0},         {"limit=-1", 2, -1, 0},
      {"offset=1", 1, 100, 1},       {"offset=-1", 2, 100, -1},    {"limit=-1&offset=-1", 2, -1, -1},
      {"offset=2", 0, 100, 2},
  };
  for (const auto& p : pages) {
    Reply pr = Get("/embedding/search?q=cat&type=ocr&" + p.query);
    ASSERT_EQ(pr.status, 200) << p.query << " " << pr.raw;
    EXPECT_EQ(FileIds(pr.body).size(), p.hits) << p.query;
    EXPECT_EQ(pr.body["limit"], p.limit) << p.query;
    EXPECT_EQ(pr.body["offset"], p.offset) << p.query;
    EXPECT_EQ(pr.body["total"], 100) << p.query;
  }
}

TEST_F(SearchTest, OcrPagesNeverShareAFile) {
  // Files whose texts were recognised in an order unlike their ids, several texts each.
  std::vector<int64_t> files;
  // Texts are inserted in a shuffled file order over three rounds, so text ids follow neither the
  // file ids nor one file at a time.
  for (int i = 0; i < 12; ++i) files.push_back(AddFile("img" + std::to_string(i) + ".png"));
  for (int round = 0; round < 3; ++round) {
    for (int i : {7, 2, 11, 0, 5, 9, 3, 10, 1, 8, 6, 4}) {
      ASSERT_TRUE(db().Exec("INSERT INTO image_ocrs (file_id, uid, text, confidence, bbox) VALUES "
                            "(?, 'alice', ?, 0.5, '[[1,2,3,4]]')",
                            files[i], "cat " + std::to_string(round))
                      .ok());
    }
  }
  // Rewritten rows move within the table, as later updates would move them.
  ASSERT_TRUE(db().Exec("UPDATE image_ocrs SET confidence = 0.75 WHERE file_id IN (?)",
                        std::vector<int64_t>{files[3], files[8]})
                  .ok());
  std::vector<int64_t> seen;
  // Three pages of five cover the 12 files as 5, 5 and 2.
  for (int offset = 0; offset < 15; offset += 5) {
    Reply r = Get("/embedding/search?q=cat&type=ocr&limit=5&offset=" + std::to_string(offset));
    ASSERT_EQ(r.status, 200) << r.raw;
    for (const auto& g : r.body["data"]) {
      seen.push_back(g["id"].get<int64_t>());
      // Each file shows its first recognised text.
      EXPECT_EQ(g["data"][0]["text"], "cat 0");
    }
  }
  std::vector<int64_t> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  // No adjacent duplicates in the sorted list means no file appeared twice. Equality with files
  // means none was skipped, and the next check requires pages in file-id order.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a file on two pages";
  EXPECT_EQ(sorted, files);
  EXPECT_EQ(seen, files) << "pages follow the files' ids";
}

}  // namespace
}  // namespace semsearch::search
