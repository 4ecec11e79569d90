// The second pass: MIME types and additions filled, files changed on disk examined again and
// sent back to the queue, and a file the database refuses not costing its batch.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "catalog/file_manager.h"
#include "catalog/testing/file_manager_fixture.h"
#include "catalog/testing/sample_pdf.h"
#include "core/log.h"
#include "store/record_ops.h"
#include "store/records.h"
#include "store/schema.h"

namespace semsearch::catalog {
namespace {

using testing::FileManagerTest;
using testing::MakePdf;
using testing::PdfPage;

TEST_F(FileManagerTest, TwoPassesFillMimeAndAdditions) {
  Write("alice", "notes.txt", "plain ascii text for the detector\n");
  Write("alice", "scan.pdf", MakePdf({PdfPage::kImageOnly, PdfPage::kImageOnly}));
  Write("alice", "text.pdf", MakePdf({PdfPage::kText, PdfPage::kText}));
  Write("alice", "photo.SVG", "<svg/>");
  ASSERT_TRUE(fm_->RunCycle().ok());
  auto cat = Catalogue("alice");
  ASSERT_EQ(cat.size(), 4u);
  EXPECT_EQ(cat["notes.txt"].mime, "text/plain");
  EXPECT_EQ(cat["notes.txt"].ext, ".txt");
  EXPECT_EQ(cat["notes.txt"].name, "notes.txt");
  EXPECT_EQ(cat["scan.pdf"].mime, "application/pdf");
  EXPECT_EQ(cat["photo.SVG"].mime, "image/svg+xml");
  EXPECT_EQ(cat["photo.SVG"].ext, ".svg");
  struct stat st {};
  ASSERT_EQ(::stat((Home("alice") + "/notes.txt").c_str(), &st), 0);
  EXPECT_EQ(cat["notes.txt"].size, st.st_size);
  EXPECT_EQ(cat["notes.txt"].modify_time, st.st_ctim.tv_sec);

  // The text file's encoding is not read by a scan: the MIME type handed on was the stored one
  // (empty) when pass 2 began.
  auto notes = AdditionOf("alice", "notes.txt");
  EXPECT_EQ(notes.text_encode, "");
  EXPECT_FALSE(notes.scan_pdf.has_value());
  EXPECT_EQ(AdditionOf("alice", "scan.pdf").scan_pdf, std::optional<bool>(true));
  EXPECT_EQ(AdditionOf("alice", "text.pdf").scan_pdf, std::nullopt);
  EXPECT_EQ(AdditionOf("alice", "photo.SVG").scan_pdf, std::nullopt);
  ExpectSingleRows();

  // An unchanged cycle changes nothing.
  ASSERT_TRUE(fm_->RunCycle().ok());
  auto again = Catalogue("alice");
  for (const auto& [path, m] : cat) EXPECT_EQ(again[path].updated_at, m.updated_at) << path;
  EXPECT_EQ(Count("SELECT count(*) FROM file_additions"), 4);
}

TEST_F(FileManagerTest, ChangedFilesAreExaminedAgain) {
  Write("alice", "notes.txt", "short\n");
  std::string pdf = Write("alice", "doc.pdf", MakePdf({PdfPage::kImageOnly}));
  std::string chmodded = Write("alice", "mode.txt", "mode\n");
  std::string truncated = Write("alice", "trunc.txt", "some content that will go away\n");
  ASSERT_TRUE(fm_->RunCycle().ok());
  EXPECT_EQ(AdditionOf("alice", "doc.pdf").scan_pdf, std::optional<bool>(true));
  auto before = Catalogue("alice");

  // Size changes: the record is updated and the addition examined again, now with the stored
  // text type, so the encoding is filled; the once-scanned PDF with a text layer becomes false.
  Write("alice", "notes.txt", "a longer text than before, still ascii\n");
  Write("alice", "doc.pdf", MakePdf({PdfPage::kText, PdfPage::kText, PdfPage::kText}));
  ::sleep(1);  // whole seconds: let the status-change time move on
  ASSERT_EQ(::chmod(chmodded.c_str(), 0600), 0);
  ASSERT_EQ(::truncate(truncated.c_str(), 0), 0);
  logging::Capture capture;
  ASSERT_TRUE(fm_->RunCycle().ok());
  auto after = Catalogue("alice");
  EXPECT_NE(after["notes.txt"].size, before["notes.txt"].size);
  EXPECT_EQ(AdditionOf("alice", "notes.txt").text_encode, "ascii");
  EXPECT_EQ(AdditionOf("alice", "doc.pdf").scan_pdf, std::optional<bool>(false));
  EXPECT_GT(after["mode.txt"].modify_time, before["mode.txt"].modify_time);
  EXPECT_EQ(after["mode.txt"].size, before["mode.txt"].size);
  EXPECT_EQ(AdditionOf("alice", "mode.txt").text_encode, "ascii");  // examined again
  EXPECT_EQ(after["trunc.txt"].size, 0);  // the truncation is recorded
  EXPECT_EQ(capture.Count("file update, update store file addition fp=trunc.txt"), 1);

  // Nothing changed since: no file is examined again.
  ASSERT_TRUE(fm_->RunCycle().ok());
  EXPECT_EQ(capture.Count("file update, update store file addition"), 4);
  ExpectSingleRows();

  // A file deleted from disk keeps its record.
  ASSERT_EQ(::unlink(pdf.c_str()), 0);
  ASSERT_TRUE(fm_->RunCycle().ok());
  EXPECT_TRUE(Catalogue("alice").contains("doc.pdf"));
}

// In a home at rest pass 2 knows which records lack an addition from the work queue alone; a
// record that loses its addition, a record deleted from the catalogue and a file whose size
// changes are all seen by the next cycle, among many unchanged files.
TEST_F(FileManagerTest, RestingHomeStillSeesEveryChange) {
  for (int i = 0; i < 1200; ++i) Write("alice", "d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt", "x\n");
  ASSERT_TRUE(fm_->RunCycle().ok());
  ASSERT_EQ(Count("SELECT count(*) FROM file_additions"), 1200);
  auto before = Catalogue("alice");

  struct Change {
    const char* path;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"d1/f1.txt",
       [&] {
         ASSERT_TRUE(db().Exec("DELETE FROM file_additions WHERE file_id = ?", before["d1/f1.txt"].id).ok());
       }},
      {"d2/f2.txt",
       [&] {
         const int64_t id = before["d2/f2.txt"].id;
         ASSERT_TRUE(db().Exec("DELETE FROM file_additions WHERE file_id = ?", id).ok());
         ASSERT_TRUE(db().Exec("DELETE FROM file_metadata WHERE id = ?", id).ok());
       }},
      {"d3/f1003.txt", [&] { Write("alice", "d3/f1003.txt", "a longer line than before\n"); }},
  };
  for (const auto& c : changes) c.apply();
  logging::Capture capture;
  ASSERT_TRUE(fm_->RunCycle().ok());
  auto after = Catalogue("alice");
  ASSERT_EQ(after.size(), 1200u);
  for (const auto& c : changes) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Count("SELECT count(*) FROM file_additions a JOIN file_metadata m ON m.id = a.file_id "
                    "WHERE m.uid = 'alice' AND m.path = '" + std::string(c.path) + "'"),
              1);
  }
  EXPECT_NE(after["d2/f2.txt"].id, before["d2/f2.txt"].id);  // recorded again
  EXPECT_EQ(after["d3/f1003.txt"].size, 26);
  EXPECT_EQ(capture.Count("file update, update store file addition fp=d3/f1003.txt"), 1);
  // Only the changed files were examined again: d3/f1003 as changed, d2/f2 as new.
  EXPECT_EQ(capture.Count("file update, update store file addition"), 1);
  EXPECT_EQ(capture.Count("mime is empty, update mime"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM file_additions"), 1200);
  ExpectSingleRows();
}

// A file changed on disk is indexed again: a finished, failed or unsupported status goes back to
// "pending" in the pass (or upload) that records the change; an image loses its image rows; a
// file being processed is left alone and re-queued by a later pass; filling an empty MIME type
// is no change.
TEST_F(FileManagerTest, ChangedFilesGoBackToPending) {
  ASSERT_TRUE(store::AutoMigrate<store::ImageEmbeddingV3>(db()).ok());
  ASSERT_TRUE(store::AutoMigrate<store::ImageOcr>(db()).ok());
  struct Case {
    std::string path, status;
    bool change;
    std::string want;  // status after the next cycle
  };
  const std::vector<Case> cases = {
      {"edited.txt", "finish", true, "pending"},     {"failed.md", "failed", true, "pending"},
      {"odd.xlsx", "not_supported", true, "pending"}, {"busy.txt", "processing", true, "processing"},
      {"queued.txt", "pending", true, "pending"},    {"same.txt", "finish", false, "finish"},
      {"pic.png", "finish", true, "pending"},        {"kept.png", "finish", false, "finish"},
  };
  for (const auto& c : cases) Write("alice", c.path, "first content of " + c.path + "\n");
  ASSERT_TRUE(fm_->RunCycle().ok());
  auto before = Catalogue("alice");
  auto status_of = [&](const std::string& path) {
    auto rows = db().Query("SELECT status FROM file_embeddings WHERE file_id = ?",
                           Catalogue("alice")[path].id);
    EXPECT_TRUE(rows.ok() && rows->size() == 1) << path;
    return rows.ok() && rows->size() == 1 ? std::string(rows->Text(0, 0)) : "";
  };
  auto image_rows = [&](const std::string& path) {
    const int64_t id = Catalogue("alice")[path].id;
    return Count("SELECT count(*) FROM image_embedding_v3 WHERE file_id = " + std::to_string(id)) +
           Count("SELECT count(*) FROM image_ocrs WHERE file_id = " + std::to_string(id));
  };
  for (const auto& c : cases) {
    const int64_t id = before[c.path].id;
    ASSERT_TRUE(db().Exec("INSERT INTO file_embeddings (file_id, status, end_time) VALUES (?, ?, 7)",
                          id, c.status)
                    .ok());
    if (c.path.ends_with(".png")) {
      std::vector<float> v(768, 0.5f);
      ASSERT_TRUE(db().Exec("INSERT INTO image_embedding_v3 (file_id, uid, embedding) "
                            "VALUES (?, 'alice', ?)",
                            id, v)
                      .ok());
      ASSERT_TRUE(db().Exec("INSERT INTO image_ocrs (file_id, uid, text) VALUES (?, 'alice', 'x')",
                            id)
                      .ok());
    }
  }
  for (const auto& c : cases) {
    if (c.change) Write("alice", c.path, "changed, longer content of " + c.path + "\n");
  }
  ASSERT_TRUE(fm_->RunCycle().ok());
  auto after = Catalogue("alice");
  for (const auto& c : cases) EXPECT_EQ(status_of(c.path), c.want) << c.path;
  EXPECT_EQ(image_rows("pic.png"), 0);
  EXPECT_EQ(image_rows("kept.png"), 2);
  // The file being processed keeps its old size, so the change is still to be seen ...
  EXPECT_EQ(after["busy.txt"].size, before["busy.txt"].size);
  EXPECT_NE(after["edited.txt"].size, before["edited.txt"].size);
  // ... and once it is done, the next pass sends it back.
  ASSERT_TRUE(db().Exec("UPDATE file_embeddings SET status = 'finish' WHERE file_id = ?",
                        after["busy.txt"].id)
                  .ok());
  ASSERT_TRUE(fm_->RunCycle().ok());
  EXPECT_EQ(status_of("busy.txt"), "pending");
  EXPECT_NE(Catalogue("alice")["busy.txt"].size, before["busy.txt"].size);

  // The upload path records a change the same way.
  ASSERT_TRUE(db().Exec("UPDATE file_embeddings SET status = 'finish' WHERE file_id = ?",
                        after["edited.txt"].id)
                  .ok());
  Write("alice", "edited.txt", "edited once more, and longer again than before\n");
  ASSERT_TRUE(fm_->StoreFileMetadata(View("alice"), "alice", "edited.txt", false).ok());
  EXPECT_EQ(status_of("edited.txt"), "pending");

  // Pass 1 records a new file without its MIME type; pass 2 filling it is no change.
  Write("alice", "late.txt", "late\n");
  ASSERT_TRUE(fm_->FindNew(View("alice"), {}, "alice", true).ok());
  ASSERT_TRUE(db().Exec("INSERT INTO file_embeddings (file_id, status) VALUES (?, 'finish')",
                        Catalogue("alice")["late.txt"].id)
                  .ok());
  ASSERT_TRUE(fm_->FindNew(View("alice"), {}, "alice", false).ok());
  EXPECT_FALSE(Catalogue("alice")["late.txt"].mime.empty());
  EXPECT_EQ(status_of("late.txt"), "finish");
}

TEST_F(FileManagerTest, FailingFileDoesNotLoseItsBatch) {
  for (int i = 0; i < 20; ++i) Write("alice", "ok" + std::to_string(i) + ".txt", "fine\n");
  // Not valid text in the database's encoding: its insert fails at the database.
  Write("alice", "bad\xff.txt", "bad\n");
  Write("alice", "zz-bad\xfe.txt", "bad\n");
  logging::Capture capture;
  ASSERT_TRUE(fm_->RunCycle().ok());
  auto cat = Catalogue("alice");
  EXPECT_EQ(cat.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(cat.contains("ok" + std::to_string(i) + ".txt"));
  EXPECT_EQ(Count("SELECT count(*) FROM file_additions"), 20);
  // Once per pass per bad file.
  EXPECT_EQ(capture.Count("store file metadata error uid=alice"), 4);
  EXPECT_EQ(capture.Count("processed_files=20"), 2);
  EXPECT_EQ(capture.Count("final commit error"), 0);
}

}  // namespace
}  // namespace semsearch::catalog
