// Video search: keyframes, captions and subtitles scored by search style, the frames attached
// to them, and the frame and thumbnail routes that serve them.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalogue_store.h"
#include "core/path.h"
#include "core/strings.h"
#include "search/frame_keys.h"
#include "search/testing/search_fixture.h"
#include "search/thumbnail.h"

namespace semsearch::search {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::SearchTest;
using testing::Vec;

// Adds helpers that lay out frame files on disk and keyframe embedding rows for alice, so searches
// and the thumbnail routes have something to find.
class VideoSearchTest : public SearchTest {
 protected:
  // Frame files for the video at `path` of alice; returns the digest directory name.
  std::string AddFrames(const std::string& path, const std::vector<std::string>& names) {
    // The frame directory under cache/ is named by the MD5 hex of the video's absolute path in
    // alice's home; the routes and InitVideoFrameKeys are checked below against this same name.
    std::string key = Md5Hex(JoinPath((root_ / "home" / "alice").string(), path));
    fs::create_directories(root_ / "cache" / key);
    // Each frame file's body is "JPEG:" plus its name, so a served body shows which file was read.
    for (const auto& n : names) std::ofstream(root_ / "cache" / key / n) << "JPEG:" << n;
    return key;
  }
  // A similarity of -1 or less skips that side, which is how the tests add image-only or
  // caption-only keyframes; image rows use 768-dimensional vectors and caption rows 1024.
  void AddKeyframe(int64_t f, const std::string& second, double image_sim, double caption_sim) {
    if (image_sim > -1) {
      ASSERT_TRUE(db().Exec("INSERT INTO video_keyframe_embedding_v3 (file_id, uid, second, embedding) "
                            "VALUES (?, ?, ?, ?)",
                            f, "alice", second, Vec(768, image_sim))
                      .ok());
    }
    if (caption_sim > -1) {
      ASSERT_TRUE(db().Exec("INSERT INTO video_keyframe_caption_embedding_v3 (file_id, uid, text, second, "
                            "embedding) VALUES (?, ?, ?, ?, ?)",
                            f, "alice", "caption", second, Vec(1024, caption_sim))
                      .ok());
    }
  }
};

// Keyframe style scores image rows only and caption style caption rows only. Any other style
// blends them as 0.7 × image + 0.3 × caption, a missing side counting as 0: 12.5 gives 0.7 × 0.9 =
// 0.63, 13.2 gives 0.35 + 0.21, and caption-only 3 gives 0.3 × 0.8 = 0.24.
TEST_F(VideoSearchTest, SearchStylesScoreKeyframesAndAttachFrames) {
  int64_t v1 = AddFile("v1.mp4", true, "alice", "video/mp4");
  int64_t v2 = AddFile("v2.mp4", true, "alice", "video/mp4");
  // frame_x.jpg and notes.txt do not follow the frame_<second>_<n>.jpg pattern of the others and
  // appear in no URL list.
  std::string key = AddFrames("v1.mp4", {"frame_12_480.jpg", "frame_12_0.jpg", "frame_14_0.jpg",
                                         "frame_x.jpg", "notes.txt"});
  AddKeyframe(v1, "12.5", 0.9, -2);   // image only
  AddKeyframe(v1, "3", -2, 0.8);      // caption only: at most 0.3
  AddKeyframe(v1, "13.2", 0.5, 0.7);  // both sides
  AddKeyframe(v2, "1.5", 0.2, 0.45);  // caption distance 0.55: in for "caption", out of the blend

  Reply k = Get("/embedding/search?q=x&type=video&video_search_style=keyframe");
  ASSERT_EQ(k.status, 200) << k.raw;
  EXPECT_EQ(FileIds(k.body), (std::vector<int64_t>{v1, v2}));
  const json& items = k.body["data"][0]["data"];
  ASSERT_EQ(items.size(), 2u);
  // Keyframe 12.5 takes the frames of second 12 in name order, so frame_12_0 comes before
  // frame_12_480.
  EXPECT_EQ(items[0]["second"], "12.5");
  EXPECT_EQ(items[0]["thumbnail_urls"],
            json({"/thumbnail/image/" + key + "/frame_12_0.jpg", "/thumbnail/image/" + key + "/frame_12_480.jpg"}));
  EXPECT_EQ(items[1]["second"], "13.2");
  // Keyframe 13.2 finds nothing at 13 and takes frame_14_0 from the next second.
  EXPECT_EQ(items[1]["thumbnail_urls"], json({"/thumbnail/image/" + key + "/frame_14_0.jpg"}));
  // v2 has no frame directory: its hits come without frames.
  EXPECT_TRUE(k.body["data"][1]["data"][0]["thumbnail_urls"].is_null());

  Reply cap = Get("/embedding/search?q=x&type=video&video_search_style=caption");
  ASSERT_EQ(cap.status, 200) << cap.raw;
  EXPECT_EQ(FileIds(cap.body), (std::vector<int64_t>{v1, v2}));
  ASSERT_EQ(cap.body["data"][0]["data"].size(), 2u);
  // Caption style orders v1's caption rows by score, 0.8 at second 3 before 0.7 at 13.2, and v2's
  // 0.45 still counts here.
  EXPECT_EQ(cap.body["data"][0]["data"][0]["second"], "3");
  EXPECT_NEAR(cap.body["data"][0]["data"][0]["score"].get<double>(), 0.8, 1e-4);
  EXPECT_EQ(cap.body["data"][0]["data"][1]["second"], "13.2");
  // A keyframe at second 3 looks at 3, 4, 5, 7, 11, 19 and 35: no frames there.
  EXPECT_TRUE(cap.body["data"][0]["data"][0]["thumbnail_urls"].is_null());

  // Any other style (including another case) blends both sides.
  for (const char* style : {"", "&video_search_style=Caption"}) {
    Reply blend = Get(std::string("/embedding/search?q=x&type=video") + style);
    ASSERT_EQ(blend.status, 200) << blend.raw;
    EXPECT_EQ(FileIds(blend.body), (std::vector<int64_t>{v1, v2}));
    const json& bi = blend.body["data"][0]["data"];
    // Second 13.2 has both sides but still makes one item, so v1 has three items for its three
    // seconds.
    ASSERT_EQ(bi.size(), 3u);
    EXPECT_EQ(bi[0]["second"], "12.5");
    EXPECT_NEAR(bi[0]["score"].get<double>(), 0.63, 1e-4);
    EXPECT_EQ(bi[1]["second"], "13.2");
    EXPECT_NEAR(bi[1]["score"].get<double>(), 0.35 + 0.21, 1e-4);
    EXPECT_EQ(bi[2]["second"], "3");
    EXPECT_NEAR(bi[2]["score"].get<double>(), 0.24, 1e-4);
    EXPECT_EQ(blend.body["total"], 2);
  }
}

// A whole-second keyframe looks first at its own second: "12" takes frame_12_0 but not
// frame_11_900 or frame_13_0, and "17" finds nothing at 17, 18 or 19 and lands on 21, four seconds
// on.
TEST_F(VideoSearchTest, WholeSecondKeyframeGetsTheFramesOfThatSecond) {
  int64_t v = AddFile("v.mp4", true, "alice", "video/mp4");
  std::string key = AddFrames("v.mp4", {"frame_11_900.jpg", "frame_12_0.jpg", "frame_13_0.jpg",
                                        "frame_21_0.jpg"});
  AddKeyframe(v, "12", 0.9, -2);
  AddKeyframe(v, "17", 0.8, -2);  // 17, 18, 19 none; 21
  Reply r = Get("/embedding/search?q=x&type=video&video_search_style=keyframe");
  ASSERT_EQ(r.status, 200) << r.raw;
  const json& items = r.body["data"][0]["data"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["thumbnail_urls"], json({"/thumbnail/image/" + key + "/frame_12_0.jpg"}));
  EXPECT_EQ(items[1]["thumbnail_urls"], json({"/thumbnail/image/" + key + "/frame_21_0.jpg"}));
}

// The frame route answers only for a digest tied to a catalogued video of the requesting user; bob
// has his own v.mp4, but the digest is computed from alice's home.
TEST_F(VideoSearchTest, FramesAreServedOnlyToTheOwnerOfACataloguedVideo) {
  int64_t v = AddFile("v.mp4", true, "alice", "video/mp4");
  AddFile("v.mp4", true, "bob", "video/mp4");
  std::string key = AddFrames("v.mp4", {"frame_12_0.jpg"});
  AddKeyframe(v, "12", 0.9, -2);
  auto client = server_->Client();
  // A failed request yields status 0 and an empty body, so the comparisons below fail instead of
  // reading a missing result.
  auto get = [&](const std::string& target, const std::string& uid) {
    auto res = client.Get(target, {{http::kUserHeader, uid}});
    EXPECT_TRUE(res) << target;
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
  };
  const std::string frame = "/thumbnail/image/" + key + "/frame_12_0.jpg";
  // Before any search named the directory, nobody has it.
  EXPECT_EQ(get(frame, "alice").first, 404);

  // In this test the search that returns this URL is what ties the digest to alice's video; before
  // it even alice got 404.
  Reply r = Get("/embedding/search?q=x&type=video&video_search_style=keyframe");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.body["data"][0]["data"][0]["thumbnail_urls"], json({frame}));

  EXPECT_EQ(get(frame, "alice"), std::make_pair(200, std::string("JPEG:frame_12_0.jpg")));
  // Each refusal has the same status and body, so bob's request, a missing frame, a 32-character
  // unknown digest and an empty path all look alike.
  const std::pair<int, std::string> not_found{404, "404 page not found"};
  EXPECT_EQ(get(frame, "bob"), not_found);
  EXPECT_EQ(get("/thumbnail/image/" + key + "/frame_99_0.jpg", "alice"), not_found);
  EXPECT_EQ(get("/thumbnail/image/" + std::string(32, 'a') + "/frame_12_0.jpg", "alice"), not_found);
  EXPECT_EQ(get("/thumbnail/image/", "alice"), not_found);

  // Gone from the catalogue: gone for its owner too.
  ASSERT_TRUE(catalog::DeleteFilesWithDerivedRows(db(), {static_cast<uint64_t>(v)}).ok());
  // Deleting the file with its derived rows also removes the digest's owner, so the frame served
  // before is now refused.
  EXPECT_EQ(get(frame, "alice"), not_found);
}

// Dropping the table and the migration record makes the database look as if it came before the
// frame keys, so InitVideoFrameKeys must recreate the table and fill it from the catalogue.
TEST_F(VideoSearchTest, VideosCataloguedBeforeTheFrameKeysAreOwnedFromTheStart) {
  // A database from before the frame keys: no table, no record of filling it.
  ASSERT_TRUE(db().Exec("DROP TABLE video_frame_keys").ok());
  ASSERT_TRUE(db().Exec("DELETE FROM migrations WHERE id LIKE 'fill_video_frame_keys%'").ok());
  const std::string home = (root_ / "home").string();
  int64_t old_v = AddFile("old.mp4", true, "alice", "video/mp4");
  int64_t v = AddFile("old.mp4", true, "alice", "video/mp4");  // catalogued twice: the newer counts
  AddFile("doc.pdf", true, "alice");
  ASSERT_TRUE(InitVideoFrameKeys(db(), home).ok());
  std::string key = AddFrames("old.mp4", {"frame_1_0.jpg"});
  auto rows = db().Query("SELECT digest, file_id FROM video_frame_keys ORDER BY digest");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1) << "only videos are recorded";
  EXPECT_EQ(rows->Text(0, 0), key);
  // The one row maps the digest to v, the id added second.
  EXPECT_EQ(rows->Get<int64_t>(0, 1).value(), v);
  EXPECT_NE(old_v, v);
  // The frame is served without any search naming it, because the fill already recorded its owner.
  auto res = server_->Client().Get("/thumbnail/image/" + key + "/frame_1_0.jpg",
                                   {{http::kUserHeader, "alice"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The fill runs once per database.
  ASSERT_TRUE(db().Exec("DELETE FROM video_frame_keys").ok());
  // The migration record written by the first fill stops a second one, so the table emptied just
  // before stays empty.
  ASSERT_TRUE(InitVideoFrameKeys(db(), home).ok());
  EXPECT_EQ(db().Query("SELECT 1 FROM video_frame_keys")->size(), 0);
}

// Frames for a subtitle segment are looked for in a window tied to its start and end, shifted
// forward by 0, 1, 2, 4, 8, 16 and 32 seconds until a shift finds frames, as the notes on each row
// trace.
TEST_F(VideoSearchTest, SubtitleSearchLooksForFramesAroundTheSegment) {
  int64_t v = AddFile("movies/v.mkv", true, "alice", "video/x-matroska");
  std::string key = AddFrames("movies/v.mkv", {"frame_13_0.jpg", "frame_40_0.jpg"});
  auto add = [&](const std::string& text, double start, double end, double sim) {
    ASSERT_TRUE(db().Exec("INSERT INTO video_subtitle_embedding_v3 (file_id, uid, text, start_second, "
                          "end_second, embedding) VALUES (?, ?, ?, ?, ?, ?)",
                          v, "alice", text, start, end, Vec(1024, sim))
                    .ok());
  };
  add("first", 10.2, 12.7, 0.9);  // seconds 9..12: none; 10..13: 13
  add("second", 1, 2, 0.8);       // 0..1, 1..2, 2..3, 4..5, 8..9, 16..17, 32..33: none
  add("third", 39, 40, 0.75);     // 38..39 none; 39..40: 40
  add("far", 1, 2, 0.2);
  Reply r = Get("/embedding/search?q=x&type=subtitle");
  ASSERT_EQ(r.status, 200) << r.raw;
  const json& items = r.body["data"][0]["data"];
  // Three of the four segments pass; "far", at similarity 0.2, is cut.
  ASSERT_EQ(items.size(), 3u);
  // Items keep score order: 0.9, 0.8, 0.75.
  EXPECT_EQ(items[0]["text"], "first");
  // start_second and end_second come back as the stored numbers, not rounded to seconds.
  EXPECT_EQ(items[0]["start_second"], 10.2);
  EXPECT_EQ(items[0]["end_second"], 12.7);
  EXPECT_EQ(items[0]["thumbnail_urls"], json({"/thumbnail/image/" + key + "/frame_13_0.jpg"}));
  EXPECT_TRUE(items[1]["thumbnail_urls"].is_null());
  EXPECT_EQ(items[2]["thumbnail_urls"], json({"/thumbnail/image/" + key + "/frame_40_0.jpg"}));
  // total counts the one video, not its three segments.
  EXPECT_EQ(r.body["total"], 1);
}

// GetThumbnailUrlByRange returns one URL list per input range, in input order, with an empty list
// rather than an error for a range that finds no frames or has non-finite or out-of-range bounds.
TEST_F(VideoSearchTest, FrameLookupTakesTheFirstSecondWithFramesPerRange) {
  int64_t v = AddFile("v.mp4", true, "alice", "video/mp4");
  std::string key = AddFrames("v.mp4", {"frame_12_480.jpg", "frame_12_0.jpg", "frame_16_0.jpg",
                                        "frame_3000000000_0.jpg", "frame_x.jpg", "notes.txt"});
  auto url = [&](const std::string& name) { return "/thumbnail/image/" + key + "/" + name; };
  const double nan = std::nan(""), inf = HUGE_VAL;
  // {12, 12} has zero width and finds nothing even with frames at 12, while KeyframeRange(12)
  // finds them. frame_3000000000 lies above the 32-bit signed maximum 2147483647 and is still
  // matched from 3000000000.5.
  struct Case {
    ThumbnailRange range;
    std::vector<std::string> want;
  } cases[] = {
      {{12.5, 12.5}, {url("frame_12_0.jpg"), url("frame_12_480.jpg")}},
      {{12, 12}, {}},                            // whole second: empty window
      {KeyframeRange(12), {url("frame_12_0.jpg"), url("frame_12_480.jpg")}},
      {KeyframeRange(12.5), {url("frame_12_0.jpg"), url("frame_12_480.jpg")}},
      {KeyframeRange(14), {url("frame_16_0.jpg")}},  // 14, 15 empty; shift 2 lands on 16
      {KeyframeRange(17), {}},
      {{9.2, 12.7}, {url("frame_12_0.jpg"), url("frame_12_480.jpg")}},
      {{14.5, 14.5}, {url("frame_16_0.jpg")}},   // 14, 15 empty; shift 2 lands on 16
      {{17.5, 17.5}, {}},                        // 17, 18, 19, 21, 25, 33, 49: none
      {{3000000000.5, 3000000000.5}, {url("frame_3000000000_0.jpg")}},
      {{nan, nan}, {}},
      {{12.5, nan}, {}},
      {{-inf, inf}, {}},
      {{1e300, 1e300}, {}},
  };
  std::vector<ThumbnailRange> ranges;
  for (const auto& c : cases) ranges.push_back(c.range);
  auto got = GetThumbnailUrlByRange(db(), (root_ / "home" / "alice").string(), v, ranges,
                                      (root_ / "cache").string());
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Exactly one entry per range, so cases[i] lines up with (*got)[i].
  ASSERT_EQ(got->size(), ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ((*got)[i], cases[i].want) << ranges[i].Start << ".." << ranges[i].End;
  }

  // No catalogue record, or no frame directory: an error.
  EXPECT_FALSE(GetThumbnailUrlByRange(db(), (root_ / "home" / "alice").string(), v + 1000, ranges,
                                        (root_ / "cache").string())
                   .ok());
  int64_t bare = AddFile("bare.mp4", true, "alice", "video/mp4");
  EXPECT_FALSE(GetThumbnailUrlByRange(db(), (root_ / "home" / "alice").string(), bare, ranges,
                                        (root_ / "cache").string())
                   .ok());
}

// RecordFrameKey ties the digest to the file id directly, so the route is tested without a search.
// secret.txt lies outside the cache and could be reached only through the frame_2_0.jpg link or ..
// segments.
TEST_F(VideoSearchTest, ThumbnailRouteServesFramesAndStaysInTheCache) {
  std::string key = AddFrames("v.mp4", {"frame_1_0.jpg"});
  ASSERT_TRUE(RecordFrameKey(db(), key, AddFile("v.mp4", true, "alice", "video/mp4")).ok());
  std::ofstream(root_ / "secret.txt") << "secret";
  fs::create_symlink(root_ / "secret.txt", root_ / "cache" / key / "frame_2_0.jpg");
  auto client = server_->Client();
  httplib::Headers h{{http::kUserHeader, "alice"}};

  auto ok = client.Get("/thumbnail/image/" + key + "/frame_1_0.jpg", h);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "JPEG:frame_1_0.jpg");
  // Frames are served with an image/jpeg content type.
  EXPECT_EQ(ok->get_header_value("Content-Type"), "image/jpeg");

  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/thumbnail/image/" + key + "/../../secret.txt", 400},
      {"/thumbnail/image/..%2Fsecret.txt", 400},
      {"/thumbnail/image/" + key + "/%2E%2E/%2E%2E/secret.txt", 400},
      {"/thumbnail/image/" + key + "/frame_2_0.jpg", 404},  // link out of the cache
      {"/thumbnail/image/" + key + "/", 404},               // no directory listings
      {"/thumbnail/image/" + key + "/frame_9_0.jpg", 404},
  };
  // Literal or percent-encoded .. segments give 400; a link leading out of the cache, a directory
  // and a missing frame give 404. No body may contain the secret file's text.
  for (const auto& c : cases) {
    auto res = client.Get(c.target, h);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target << " " << res->body;
    EXPECT_EQ(res->body.find("secret"), std::string::npos) << c.target;
  }
  auto bad = client.Get("/thumbnail/image/" + key + "/../../secret.txt", h);
  // The 400 for a path with .. segments carries the text "invalid URL path".
  EXPECT_EQ(bad->body, "invalid URL path");
}

}  // namespace
}  // namespace semsearch::search
