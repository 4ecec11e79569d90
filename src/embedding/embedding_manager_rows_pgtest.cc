// What processing a file leaves in the tables: text chunks, image vectors and OCR lines, video
// keyframes, captions and subtitles, and what stays when part of a reply cannot be stored.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "core/log.h"
#include "core/process.h"
#include "embedding/embedding_manager.h"
#include "embedding/testing/embedding_manager_fixture.h"
#include "store/db.h"

namespace semsearch::embedding {
namespace {

using models::DecodeProcessImageOcrRes;
using models::ProcessImageOcrRes;
using testing::EmbeddingPgTest;
using testing::ScriptedTextService;

namespace fs = std::filesystem;

TEST_F(EmbeddingPgTest, TextFileEndToEnd) {
  std::string text;
  // Three hundred numbered sentences make the text long enough to be split into at least two
  // chunks, which the size check below needs.
  for (int i = 0; i < 300; ++i) text += "The quick brown fox jumps over the lazy dog number " + std::to_string(i) + ". ";
  uint64_t id = AddFile("u1", "Documents/notes.txt", text);
  EmbeddingManager& m = Manager();
  // kHandled means a file was taken and processed whatever the outcome; later tests get it for
  // failed files too.
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  store::FileEmbedding st = State(id);
  EXPECT_EQ(st.Status, "finish");
  // On success the error column holds an empty string rather than null, so both its presence and
  // its emptiness are checked.
  ASSERT_TRUE(st.Error.has_value());
  EXPECT_EQ(*st.Error, "");
  EXPECT_GT(st.BeginTime, 0);
  EXPECT_GE(st.EndTime, st.BeginTime);
  // vector_dims reads each stored embedding's width straight from the vector column.
  auto rows = db().Query("SELECT uid, text_chunk_index, text_chunk_text, vector_dims(embedding) AS d "
                         "FROM bgem3_embeddings WHERE file_id = ? ORDER BY text_chunk_index", id);
  ASSERT_TRUE(rows.ok());
  ASSERT_GE(rows->size(), 2);
  for (int i = 0; i < rows->size(); ++i) {
    EXPECT_EQ(rows->Text(i, "uid"), "u1");
    // Rows are ordered by chunk index and compared with the loop counter, so indexes must run 0,
    // 1, 2 and so on without gaps.
    EXPECT_EQ(rows->Get<int64_t>(i, "text_chunk_index").value(), i);
    EXPECT_EQ(rows->Get<int64_t>(i, "d").value(), 1024);
    EXPECT_NE(std::string(rows->Text(i, "text_chunk_text")).find("fox"), std::string::npos);
  }
  // Progress marks are cleared once the file is done.
  auto p = m.progress().Get("u1");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->MarkFile, "");
  EXPECT_EQ(p->CurrentFile, "");
  // With the only file finished, a second pass finds nothing to do.
  EXPECT_EQ(m.RunPass(), EmbeddingManager::PassResult::kIdle);
}

TEST_F(EmbeddingPgTest, ChunksBatchedAndCleaned) {
  auto svc = std::make_shared<ScriptedTextService>();
  // The scripted service returns 250 chunks regardless of the one-byte file, so the counts below
  // come from the service, not from the text.
  svc->chunks = 250;
  auto o = Options();
  o.text_service = svc;
  uint64_t id = AddFile("u1", "big.txt", "x");
  EmbeddingManager& m = Manager(o);
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(State(id).Status, "finish");
  EXPECT_EQ(Count("bgem3_embeddings", id), 250);
  auto r = db().Query("SELECT text_chunk_text, page_idx FROM bgem3_embeddings WHERE file_id = ? "
                      "AND text_chunk_index = 17", id);
  ASSERT_EQ(r->size(), 1);
  // The trailing tab survives storage, matching the cleaning rule that keeps tabs.
  EXPECT_EQ(r->Text(0, "text_chunk_text"), "chunk 17\t");
  EXPECT_EQ(r->Get<int64_t>(0, "page_idx").value(), 1);
}

TEST_F(EmbeddingPgTest, ChunksWrittenInGroupsOfHundred) {
  auto mu = std::make_shared<std::mutex>();
  auto entries = std::make_shared<std::vector<std::string>>();
  store::DbOptions dopt;
  dopt.logger.level = store::LogLevel::kInfo;
  dopt.logger.parameterized = true;
  dopt.logger.colorful = false;
  // Appends are guarded by the shared mutex because statements may be logged from other threads.
  // The lambda's shared_ptr copies keep the mutex and the entry list alive.
  dopt.logger.sink = [mu, entries](const std::string& e) {
    std::lock_guard<std::mutex> lock(*mu);
    entries->push_back(e);
  };
  auto capdb = store::Db::Open(database().conninfo(), dopt);
  ASSERT_TRUE(capdb.ok());
  // The test relies on the manager built by Manager(o) below using this logging connection; its
  // statements are what the sink records.
  manager_db_ = *capdb;
  auto svc = std::make_shared<ScriptedTextService>();
  svc->chunks = 250;
  auto o = Options();
  o.text_service = svc;
  EmbeddingManager& m = Manager(o);
  uint64_t id = AddFile("u1", "big.txt", "x");
  {
    std::lock_guard<std::mutex> lock(*mu);
    // Discards statements logged while the file was added, leaving only those of the pass.
    entries->clear();
  }
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(Count("bgem3_embeddings", id), 250);
  std::vector<size_t> groups;
  std::lock_guard<std::mutex> lock(*mu);
  for (const auto& e : *entries) {
    // Only inserts into the text chunk table count; other statements of the pass are skipped.
    if (e.find("INSERT INTO") == std::string::npos || e.find("bgem3_embeddings") == std::string::npos) continue;
    // One "(" per row group of the VALUES list: count the row tuples by their placeholders.
    size_t rows = 0;
    // A statement with n row tuples has n-1 "),(" separators, so 99 separators mean 100 rows.
    for (size_t p = e.find("),("); p != std::string::npos; p = e.find("),(", p + 1)) ++rows;
    groups.push_back(rows + 1);
  }
  // 250 chunks must be written as 100, then 100, then 50, in that order.
  EXPECT_EQ(groups, (std::vector<size_t>{100, 100, 50}));
}

// A video service whose reply has a subtitle vector of the wrong width.
class BadSubtitleVideo final : public models::VideoEmbedder {
 public:
  // Keyframes are 768 wide, and the captions and the first subtitle are 1024 wide. The second
  // subtitle has only 3 values, so only its insert is expected to be rejected.
  Result<ProcessVideoRes> GetVideoEmbedding(const std::string& p) const override {
    ProcessVideoRes r;
    r.path = p;
    r.keyframe_embeddings["0.0"] = std::vector<float>(768, 0.2f);
    r.keyframe_embeddings["1.0"] = std::vector<float>(768, 0.3f);
    r.transcriptions.push_back({"ok", 0, 1, std::vector<float>(1024, 0.1f)});
    r.transcriptions.push_back({"bad", 1, 2, std::vector<float>(3, 0.1f)});
    r.keyframe_captions.push_back({"cap", "0.0", std::vector<float>(1024, 0.1f)});
    return r;
  }
};

TEST_F(EmbeddingPgTest, VideoSubtitleInsertFailureKeepsKeyframes) {
  auto o = Options();
  o.video_service = std::make_shared<BadSubtitleVideo>();
  EmbeddingManager& m = Manager(o);
  uint64_t id = AddFile("u1", "v.mkv", "v");
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  store::FileEmbedding st = State(id);
  EXPECT_EQ(st.Status, "failed");
  // Only the fixed prefix is compared because the database's own error text follows it; the full
  // message is printed if the check fails.
  EXPECT_TRUE(st.Error.value_or("").starts_with("failed to store embeddings: ERROR: ")) << st.Error.value_or("");
  // Keyframes stored before the failure stay. Neither the valid "ok" subtitle nor the "cap"
  // caption is kept.
  EXPECT_EQ(Count("video_keyframe_embedding_v3", id), 2);
  EXPECT_EQ(Count("video_subtitle_embedding_v3", id), 0);  // the family is all or nothing
  EXPECT_EQ(Count("video_keyframe_caption_embedding_v3", id), 0);
}

TEST_F(EmbeddingPgTest, ImageEmbeddingAndOcr) {
  // A PNG the stand-in can read; OCR lines depend on tesseract, so only the row shape is checked.
  fs::path img = dir_ / "home" / "u1" / "Pictures" / "a.png";
  fs::create_directories(img.parent_path());
  ProcessOptions png;
  png.argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=white:s=64x64:d=1",
       "-frames:v", "1", img.string()};
  (void)SystemProcessRunner::Instance().Run(png);
  if (!fs::exists(img)) GTEST_SKIP() << "ffmpeg cannot write a PNG here";
  // The image is already on disk, so it is only catalogued here rather than written through
  // AddFile.
  uint64_t id = CatalogueExisting("u1", "Pictures/a.png");
  EmbeddingManager& m = Manager();
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  store::FileEmbedding st = State(id);
  EXPECT_EQ(st.Status, "finish") << st.Error.value_or("");
  auto v = db().Query("SELECT vector_dims(embedding) AS d, uid FROM image_embedding_v3 WHERE file_id = ?", id);
  ASSERT_EQ(v->size(), 1);
  EXPECT_EQ(v->Get<int64_t>(0, "d").value(), 768);
  EXPECT_GE(Count("image_ocrs", id), 1);
  // A blank image has no text: one placeholder row with empty text, confidence 0, bbox null.
  auto ocr = db().Query("SELECT text, confidence::float8 AS c, bbox IS NULL OR bbox = 'null'::jsonb AS nb "
                        "FROM image_ocrs WHERE file_id = ?", id);
  ASSERT_EQ(ocr->size(), 1);
  EXPECT_EQ(ocr->Text(0, "text"), "");
  EXPECT_EQ(ocr->Get<double>(0, "c").value(), 0.0);
  EXPECT_TRUE(ocr->Get<bool>(0, "nb").value());

  // Processing again (re-embed) adds nothing: both halves exist.
  ASSERT_TRUE(db().Exec("UPDATE file_embeddings SET status = 'processing' WHERE file_id = ?", id).ok());
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  // Both counts stay at one: the second pass duplicates neither the vector nor the OCR row.
  EXPECT_EQ(Count("image_embedding_v3", id), 1);
  EXPECT_EQ(Count("image_ocrs", id), 1);
}

TEST_F(EmbeddingPgTest, VideoKeyframesCaptionsSubtitles) {
  fs::path vid = dir_ / "home" / "u1" / "Movies" / "clip.mp4";
  fs::create_directories(vid.parent_path());
  ProcessOptions mk;
  mk.argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc=duration=2:size=64x64:rate=5", "-pix_fmt", "yuv420p", vid.string()};
  (void)SystemProcessRunner::Instance().Run(mk);
  if (!fs::exists(vid)) GTEST_SKIP() << "ffmpeg cannot write a video here";
  // A subtitle file beside the video gives the stand-in speech segments.
  std::ofstream(vid.parent_path() / "clip.srt")
      << "1\n00:00:00,000 --> 00:00:01,000\nhello world\n\n2\n00:00:01,000 --> 00:00:02,000\nsecond line\n";
  uint64_t id = CatalogueExisting("u1", "Movies/clip.mp4");
  EmbeddingManager& m = Manager();
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  store::FileEmbedding st = State(id);
  EXPECT_EQ(st.Status, "finish") << st.Error.value_or("");
  auto kf = db().Query("SELECT second, vector_dims(embedding) AS d FROM video_keyframe_embedding_v3 "
                       "WHERE file_id = ?", id);
  ASSERT_GE(kf->size(), 1);
  EXPECT_EQ(kf->Get<int64_t>(0, "d").value(), 768);
  auto cap = db().Query("SELECT second, vector_dims(embedding) AS d FROM "
                        "video_keyframe_caption_embedding_v3 WHERE file_id = ?", id);
  ASSERT_GE(cap->size(), 1);
  // Keyframe vectors are 768 wide and caption vectors 1024, so the two families are checked for
  // different widths.
  EXPECT_EQ(cap->Get<int64_t>(0, "d").value(), 1024);
  // Captions carry the keyframes' second keys.
  std::set<std::string> seconds;
  for (int i = 0; i < kf->size(); ++i) seconds.insert(std::string(kf->Text(i, "second")));
  // Every caption's second must equal the second of some stored keyframe.
  for (int i = 0; i < cap->size(); ++i) EXPECT_TRUE(seconds.count(std::string(cap->Text(i, "second"))));
  auto sub = db().Query("SELECT text, start_second::float8 AS s, end_second::float8 AS e, "
                        "vector_dims(embedding) AS d FROM video_subtitle_embedding_v3 "
                        "WHERE file_id = ? ORDER BY id", id);
  ASSERT_TRUE(sub.ok());
  // The checks assume that rows ordered by id follow the cue order of the subtitle file: "hello
  // world" from 0 to 1, then a cue ending at 2.
  ASSERT_EQ(sub->size(), 2);
  EXPECT_EQ(sub->Text(0, "text"), "hello world");
  EXPECT_EQ(sub->Get<double>(0, "s").value(), 0.0);
  EXPECT_EQ(sub->Get<double>(1, "e").value(), 2.0);
  EXPECT_EQ(sub->Get<int64_t>(0, "d").value(), 1024);
}

TEST_F(EmbeddingPgTest, ImageKeyMismatchAndOcrOnlyHalf) {
  // The embedding reply is keyed by a path that was never requested, so the lookup for the
  // requested path fails. OCR replies with one line and one box.
  class Mismatch final : public models::ImageEmbedder {
   public:
    Result<ProcessImageRes> GetImageEmbedding(const std::vector<std::string>&) const override {
      ++embeds;
      ProcessImageRes r;
      r["/elsewhere.jpg"] = std::vector<float>(768, 0.1f);
      return r;
    }
    Result<ProcessImageOcrRes> GetImageOcr(const std::string&) const override {
      ++ocrs;
      ProcessImageOcrRes r;
      r.results.push_back({"hello", 0.9, {{1, 2, 3, 4}}});
      return r;
    }
    // The counters are mutable because both overrides are const.
    mutable int embeds = 0, ocrs = 0;
  };
  auto svc = std::make_shared<Mismatch>();
  auto o = Options();
  o.image_service = svc;
  EmbeddingManager& m = Manager(o);
  uint64_t bad = AddFile("u1", "a.jpg", "a");
  uint64_t half = AddFile("u1", "b.jpg", "b");
  // A vector row already exists for b.jpg, leaving only its OCR half to do.
  ASSERT_TRUE(db().Exec("INSERT INTO image_embedding_v3 (file_id, uid) VALUES (?, 'u1')", half).ok());
  {
    logging::Capture logs;
    // The first pass takes a.jpg, the file without any stored half.
    ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
    // The log carries the whole reply, vectors included.
    std::string abs = (dir_ / "home" / "u1" / "a.jpg").string();
    // The message names the requested absolute path under the user's home directory.
    EXPECT_EQ(logs.Count("embedding not found! filepath=" + abs + " res="), 1) << logs.Text();
    EXPECT_EQ(logs.Count("/elsewhere.jpg"), 1);
    EXPECT_EQ(logs.Count(":[0.1,0.1,0.1,"), 1);
  }
  EXPECT_EQ(State(bad).Status, "failed");
  EXPECT_EQ(State(bad).Error.value_or(""), "embedding not found.");
  EXPECT_EQ(svc->embeds, 1);
  // OCR is not attempted once the embedding lookup has failed.
  EXPECT_EQ(svc->ocrs, 0);
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(State(half).Status, "finish");
  // The embedding call count stays at one, so the existing vector row was not redone.
  EXPECT_EQ(svc->embeds, 1);  // only the OCR half ran
  EXPECT_EQ(svc->ocrs, 1);
  auto r = db().Query("SELECT text, bbox::text AS b FROM image_ocrs WHERE file_id = ?", half);
  ASSERT_EQ(r->size(), 1);
  EXPECT_EQ(r->Text(0, "text"), "hello");
  // jsonb renders arrays with a space after each comma, hence the spacing.
  EXPECT_EQ(r->Text(0, "b"), "[[1, 2, 3, 4]]");
}

TEST_F(EmbeddingPgTest, OcrBoxesStoredAsReceived) {
  EmbeddingManager& m = Manager();
  uint64_t id = AddFile("u1", "ocr.png", "png");
  store::FileMetadata meta;
  meta.ID = id;
  meta.UID = "u1";
  // Four cases: bbox missing, bbox null, bbox an empty array, and two boxes.
  auto res = DecodeProcessImageOcrRes(
      R"({"results":[{"text":"none"},{"text":"null","bbox":null},{"text":"empty","bbox":[]},)"
      R"({"text":"two","bbox":[[1,2,3,4],[5,6,7,8]]}]})");
  ASSERT_TRUE(res.ok()) << res.error().message();
  // StoreImageOcr is called directly, outside a pass, so only the storage rule is exercised.
  ASSERT_TRUE(m.StoreImageOcr("u1", meta, res->results).ok());
  auto rows = db().Query("SELECT text, bbox::text AS b FROM image_ocrs WHERE file_id = ?", id);
  ASSERT_TRUE(rows.ok());
  std::map<std::string, std::string> got;
  // Keyed by text so that row order does not matter.
  for (int i = 0; i < rows->size(); ++i) got[std::string(rows->Text(i, "text"))] = rows->Text(i, "b");
  std::map<std::string, std::string> want = {{"none", "null"},
                                             {"null", "null"},
                                             {"empty", "[]"},
                                             {"two", "[[1, 2, 3, 4], [5, 6, 7, 8]]"}};
  // A missing bbox and a JSON null both end up as null, while an empty array stays an empty array.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace semsearch::embedding
