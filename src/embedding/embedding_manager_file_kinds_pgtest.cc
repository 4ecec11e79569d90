// What each kind of file gets: unsupported files, scanned PDFs deferred, the same kind seen by
// the ladder, the per-file processing and the progress figures, and the progress refresh.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "embedding/embedding_manager.h"
#include "embedding/progress_report.h"
#include "embedding/testing/embedding_manager_fixture.h"
#include "embedding/work_queue.h"

namespace semsearch::embedding {
namespace {

using testing::CallRecorder;
using testing::EmbeddingPgTest;

// Three passes each handle one file, whichever step picks it. The mp3 becomes not_supported with
// no error. The xlsx's earlier failed row changes status but keeps its error text 'old'. With
// nightly set, a Pictures/ image is not supported and gets no image row.
TEST_F(EmbeddingPgTest, NotSupportedKeepsOldErrorAndNightlyPictures) {
  auto o = Options();
  o.nightly = true;
  EmbeddingManager& m = Manager(o);
  uint64_t mp3 = AddFile("u1", "song.mp3", "ID3");
  uint64_t xlsx = AddFile("u1", "sheet.xlsx", "PK");
  ASSERT_TRUE(db().Exec("INSERT INTO file_embeddings (file_id, status, error, end_time) "
                        "VALUES (?, 'failed', 'old', 1)", xlsx).ok());
  uint64_t pic = AddFile("u1", "Pictures/n.jpg", "jpg");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(State(mp3).Status, "not_supported");
  EXPECT_FALSE(State(mp3).Error.has_value());
  EXPECT_EQ(State(xlsx).Status, "not_supported");
  EXPECT_EQ(State(xlsx).Error.value_or(""), "old");
  EXPECT_EQ(State(pic).Status, "not_supported");
  EXPECT_EQ(Count("image_embedding_v3", pic), 0);
}

// The addition marks the file as a scanned PDF and feId is 0. With SkipScanPDF the outcome is
// kTempSkip: no service call, no progress entry. Without it the text service is called once with
// the relative path.
TEST_F(EmbeddingPgTest, ScannedPdfDeferredWithoutServiceCall) {
  auto rec = std::make_shared<CallRecorder>();
  auto o = Options();
  o.text_service = rec;
  uint64_t id = AddFile("u1", "scan.pdf", "%PDF", true, true);
  EmbeddingManager& m = Manager(o);
  store::FileMetadata info;
  info.ID = id;
  info.UID = "u1";
  info.Path = "scan.pdf";
  store::FileAddition add;
  add.ScanPDF = store::NullBool{true, true};
  ProcessOutcome out = m.ProcessFile(EmbeddingOption{true}, 0, info, add);
  EXPECT_EQ(out.kind, ProcessOutcome::kTempSkip);
  EXPECT_TRUE(rec->seen.empty());
  EXPECT_FALSE(m.progress().Get("u1").has_value());  // progress untouched
  out = m.ProcessFile(EmbeddingOption{false}, 0, info, add);
  EXPECT_EQ(out.kind, ProcessOutcome::kDone);
  EXPECT_EQ(rec->seen, std::vector<std::string>{"scan.pdf"});
}

TEST_F(EmbeddingPgTest, ProgressRefreshWritesIntoTheManagersCache) {
  EmbeddingManager& m = Manager();
  AddFile("u1", "a.txt", std::string(100, 'a'));
  AddFile("u1", "b.zip", std::string(50, 'b'));
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  CacheProgressSource<ProgressCache> source(db(), m.progress());
  source.RefreshProgress("u1");
  auto j = source.ProgressJson("u1");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["total_files"], 2);
  EXPECT_EQ((*j)["total_size"], 150);
  EXPECT_EQ((*j)["processed_files"], 2);  // a.txt finished, b.zip will be skipped
  EXPECT_EQ((*j)["try_skip_files"], 1);
  EXPECT_EQ((*j)["mark_file"], "");
  EXPECT_FALSE(source.ProgressJson("nobody").has_value());
}

// What each part of the pipeline makes of a file by its name and sniffed type: the ladder steps
// that would choose it, what the per-file processing does with it, and the progress bucket of a
// file not yet processed. The sniffed type is stored but decides nothing.
TEST_F(EmbeddingPgTest, FileKindSeenAlikeByLadderProcessingAndProgress) {
  auto rec = std::make_shared<CallRecorder>();
  EmbeddingManager& m = ManagerServedBy(rec);
  struct Case {
    const char* name;
    const char* mime;
    std::vector<std::string> steps;  // the kind steps of the ladder that choose the file
    const char* processing;          // service reached, "deferred" or "not supported"
    int64_t skipped;                 // 1 when the progress report counts it as skipped
  } cases[] = {
      {"report.pdf", "application/pdf", {"office unscanned", "office"}, "deferred", 0},
      {"Scan.PDF", "application/pdf", {"office unscanned", "office"}, "deferred", 0},
      {"letter.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       {"office unscanned", "office"}, "text", 0},
      {"slides.key", "application/zip", {"office unscanned", "office"}, "text", 0},
      {"memo.rtf", "text/rtf", {"office unscanned", "office", "text"}, "text", 0},
      {"notes.txt", "text/plain", {"text"}, "text", 0},
      {"page.HTML", "text/html", {"text"}, "text", 0},
      {"table.csv", "text/csv", {"text"}, "text", 0},
      {"photo.jpg", "image/jpeg", {"image"}, "image", 0},
      {"drawing.svg", "image/svg+xml", {"image"}, "image", 0},
      {"IMG_1.HEIC", "image/heic", {"image"}, "image", 0},
      {"clip.mkv", "video/x-matroska", {"video"}, "video", 0},
      {"song.mp3", "audio/mpeg", {}, "not supported", 1},
      {"sound.flac", "audio/flac", {}, "not supported", 1},
      {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {},
       "not supported", 1},
      {"README", "text/plain", {}, "not supported", 1},
      {"archive.tar.gz", "application/gzip", {}, "not supported", 1},
      {".bashrc", "text/plain", {}, "not supported", 1},
      {"trailing.", "text/plain", {}, "not supported", 1},
      // The sniffed type disagreeing with the name: the name decides.
      {"picture.txt", "image/png", {"text"}, "text", 0},
      {"movie.jpg", "video/mp4", {"image"}, "image", 0},
      {"data.bin", "application/pdf", {}, "not supported", 1},
      {"paper.pdf", "text/plain", {"office unscanned", "office"}, "deferred", 0},
  };
  // The kind steps compared per case; the catch-all kNew step is checked on its own below.
  const std::pair<LadderRung, const char*> kind_steps[] = {
      {LadderRung::kNewOfficeUnscanned, "office unscanned"},
      {LadderRung::kNewOffice, "office"},
      {LadderRung::kNewText, "text"},
      {LadderRung::kNewImage, "image"},
      {LadderRung::kNewVideo, "video"},
  };
  for (const Case& c : cases) {
    // Every table is emptied, so the new file is the only candidate and any step that selects
    // something selects it.
    ASSERT_TRUE(db().Exec("DELETE FROM file_metadata; DELETE FROM file_embeddings; "
                          "DELETE FROM file_additions; DELETE FROM image_embedding_v3; "
                          "DELETE FROM image_ocrs")
                    .ok());
    const std::string path = std::string("kinds/") + c.name;
    const uint64_t id = AddFile("u1", path, "content");
    // The stored type is overwritten after AddFile, so cases can make it disagree with the name.
    ASSERT_TRUE(db().Exec("UPDATE file_metadata SET mime = ? WHERE id = ?", c.mime, id).ok());

    std::vector<std::string> steps;
    for (const auto& [rung, label] : kind_steps) {
      auto chosen = SelectLadderFile(db(), rung);
      ASSERT_TRUE(chosen.ok()) << chosen.error().message();
      if (chosen->has_value() && (*chosen)->ID == id) steps.push_back(label);
    }
    auto any = SelectLadderFile(db(), LadderRung::kNew);
    ASSERT_TRUE(any.ok() && any->has_value()) << c.name;  // the catch-all step takes every file
    EXPECT_EQ(steps, c.steps) << c.name;

    // Counted before processing, when no outcome row exists yet.
    EXPECT_EQ(QueryProgressCounters(db(), "u1").TrySkipFiles, c.skipped) << c.name;

    rec->calls.clear();
    store::FileAddition scanned;
    scanned.ScanPDF = store::NullBool{true, true};
    // Every file gets SkipScanPDF with a scanned mark. A file processed as a PDF is thus deferred,
    // while docx, rtf or key go to the text service, which shows that processing decides PDF by
    // name. Example: paper.pdf typed text/plain still gives "deferred".
    ProcessOutcome out = m.ProcessFile(EmbeddingOption{true}, 0, **any, scanned);
    std::string got;
    if (out.kind == ProcessOutcome::kTempSkip) {
      got = "deferred";
    } else if (out.kind == ProcessOutcome::kNotSupported) {
      got = "not supported";
    } else if (out.kind == ProcessOutcome::kDone && rec->calls.size() == 1) {
      got = rec->calls[0];
    } else {
      got = "outcome " + std::to_string(out.kind) + " " + out.error + " after " +
            std::to_string(rec->calls.size()) + " calls";
    }
    EXPECT_EQ(got, c.processing) << c.name;
    // Deferred and unsupported files must not reach any service.
    if (got == "deferred" || got == "not supported") {
      EXPECT_TRUE(rec->calls.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace semsearch::embedding
