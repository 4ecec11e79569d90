// The catalogue's operations on the database: the start-up step that returns videos to the
// queue, and the deletion of files with every row derived from them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "catalog/catalogue_store.h"
#include "core/log.h"
#include "store/paginator.h"
#include "store/record_ops.h"
#include "store/records.h"
#include "store/schema.h"
#include "store/testing/store_fixture.h"
#include "store/testing/file_tables.h"

namespace semsearch::store {
namespace {

using ::testing::HasSubstr;
using testing::StorePgTest;

// Adds the catalogue tables and every per-file table on top of the store fixture, and stops early
// when the base SetUp skipped or failed fatally.
class CataloguePgTest : public StorePgTest {
 protected:
  void SetUp() override {
    StorePgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(catalog::InitFileManager(db()).ok());
    ASSERT_TRUE(testing::CreateFileDerivedTables(db()).ok());
  }

  // Every file belongs to uid "u". An empty `status` adds no file_embeddings row. Otherwise the
  // status row carries error "old error" and times 11 and 12, which the requeue test expects to
  // stay untouched.
  uint64_t AddFile(const std::string& path, const std::string& ext, const std::string& status) {
    FileMetadata m;
    m.UID = "u";
    m.Path = path;
    m.Ext = ext;
    uint64_t id = Create(db(), m).value();
    if (!status.empty()) {
      FileEmbedding e;
      e.FileID = static_cast<int64_t>(id);
      e.Status = status;
      e.Error = "old error";
      e.BeginTime = 11;
      e.EndTime = 12;
      EXPECT_TRUE(Create(db(), e).ok());
    }
    return id;
  }

  // Rows referring to `id` in every per-file table, "table=count" joined.
  std::string Counts(uint64_t id) {
    // Renders "table=count" pairs joined by spaces, so a test can compare all tables in one
    // string.
    std::string out = "file_metadata=" + Scalar("SELECT count(*) FROM file_metadata WHERE id = " +
                                                std::to_string(id));
    for (const char* t : {"file_additions", "file_embeddings", "bgem3_embeddings",
                          "video_keyframe_embedding_v3", "video_subtitle_embedding_v3",
                          "video_keyframe_caption_embedding_v3", "image_embedding_v3", "image_ocrs"}) {
      out += std::string(" ") + t + "=" +
             Scalar(std::string("SELECT count(*) FROM ") + t + " WHERE file_id = " + std::to_string(id));
    }
    return out;
  }

  void AddEverything(uint64_t id) {
    std::string f = std::to_string(id);
    // One row per table, except two keyframe rows, so the counts show per-table totals rather than
    // one shared figure. image_ocrs gets an explicit bbox of 'null'.
    for (const std::string& sql : {
             "INSERT INTO file_additions (file_id) VALUES (" + f + ")",
             "INSERT INTO bgem3_embeddings (file_id) VALUES (" + f + ")",
             "INSERT INTO video_keyframe_embedding_v3 (file_id) VALUES (" + f + "),(" + f + ")",
             "INSERT INTO video_subtitle_embedding_v3 (file_id) VALUES (" + f + ")",
             "INSERT INTO video_keyframe_caption_embedding_v3 (file_id) VALUES (" + f + ")",
             "INSERT INTO image_embedding_v3 (file_id) VALUES (" + f + ")",
             "INSERT INTO image_ocrs (file_id, bbox) VALUES (" + f + ", 'null')"}) {
      // Streams the failing statement into the assertion message.
      ASSERT_TRUE(db().Exec(Sql(sql)).ok()) << sql;
    }
  }
};

TEST_F(CataloguePgTest, InitFileManagerReturnsUnsupportedVideosToTheQueue) {
  // Only the unsupported video is expected to return to pending. The unsupported document and the
  // finished video keep their state.
  uint64_t video = AddFile("v.mkv", ".mkv", kStatusNotSupported);
  uint64_t doc = AddFile("d.docx", ".docx", kStatusNotSupported);
  uint64_t done = AddFile("w.mp4", ".mp4", kStatusFinish);
  // An orphan state: its file record is gone.
  FileEmbedding orphan;
  orphan.FileID = 999999;
  orphan.Status = kStatusNotSupported;
  ASSERT_TRUE(Create(db(), orphan).ok());
  // Moves the clock, so a row that InitFileManager rewrites shows 1800000000 in updated_at and the
  // untouched rows keep 1700000000.
  clock_.unix = 1800000000;
  // InitFileManager already ran in SetUp. This second run over existing tables is the one that
  // requeues.
  ASSERT_TRUE(catalog::InitFileManager(db()).ok());
  auto state = [&](int64_t file_id) {
    // coalesce turns a NULL error into an empty field, so the orphan's state reads
    // "not_supported,,0,0,…".
    return Scalar("SELECT status || ',' || coalesce(error, '') || ',' || begin_time || ',' || end_time || ',' || "
                  "updated_at FROM file_embeddings WHERE file_id = " + std::to_string(file_id));
  };
  EXPECT_EQ(state(static_cast<int64_t>(video)), "pending,old error,11,12,1800000000");
  EXPECT_EQ(state(static_cast<int64_t>(doc)), "not_supported,old error,11,12,1700000000");
  EXPECT_EQ(state(static_cast<int64_t>(done)), "finish,old error,11,12,1700000000");
  // The orphan keeps not_supported although its status matches, because it has no file record.
  EXPECT_EQ(state(999999), "not_supported,,0,0,1700000000");
}

TEST_F(CataloguePgTest, DeleteRemovesAFileWithEverythingStoredForIt) {
  uint64_t video = AddFile("v.mp4", ".mp4", kStatusFinish);
  uint64_t keep = AddFile("k.mp4", ".mp4", kStatusFinish);
  AddEverything(video);
  AddEverything(keep);
  // One id does not exist.
  ASSERT_TRUE(catalog::DeleteFilesWithDerivedRows(db(), {video, 123456789}).ok());
  EXPECT_EQ(Counts(video),
            "file_metadata=0 file_additions=0 file_embeddings=0 bgem3_embeddings=0 "
            "video_keyframe_embedding_v3=0 video_subtitle_embedding_v3=0 "
            "video_keyframe_caption_embedding_v3=0 image_embedding_v3=0 image_ocrs=0");
  // The second file keeps everything, including both keyframe rows, so only the listed id is
  // deleted.
  EXPECT_EQ(Counts(keep),
            "file_metadata=1 file_additions=1 file_embeddings=1 bgem3_embeddings=1 "
            "video_keyframe_embedding_v3=2 video_subtitle_embedding_v3=1 "
            "video_keyframe_caption_embedding_v3=1 image_embedding_v3=1 image_ocrs=1");
}

TEST_F(CataloguePgTest, DeleteWithEmptyListTouchesNothing) {
  uint64_t f = AddFile("a.txt", ".txt", kStatusFinish);
  std::vector<std::string> entries;
  // At info level the sink receives every statement, so an empty `entries` means no statement ran.
  StatementLogger::Options lo;
  lo.level = LogLevel::kInfo;
  lo.sink = [&](const std::string& s) { entries.push_back(s); };
  ASSERT_TRUE(catalog::DeleteFilesWithDerivedRows(db().WithLogger(StatementLogger(lo)), {}).ok());
  EXPECT_TRUE(entries.empty());  // not even BEGIN
  // file_additions is 0 because AddFile adds no row there.
  EXPECT_THAT(Counts(f), HasSubstr("file_metadata=1 file_additions=0 file_embeddings=1"));
}

TEST_F(CataloguePgTest, DeleteIsAllOrNothingWhenATableFails) {
  uint64_t f = AddFile("v.mp4", ".mp4", kStatusFinish);
  AddEverything(f);
  // The fifth table can no longer be read by file_id.
  ASSERT_TRUE(db().Exec("ALTER TABLE video_subtitle_embedding_v3 RENAME COLUMN file_id TO fid").ok());
  logging::Capture capture;
  Status s = catalog::DeleteFilesWithDerivedRows(db(), {f});
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("file_id"));
  // The failure is logged exactly once.
  EXPECT_EQ(capture.Count("delete error"), 1);
  // The record naming the failing table: the empty subtitle record.
  EXPECT_THAT(capture.Text(), HasSubstr("startSecond"));
  // Nothing was deleted, not even from the tables before the failing one.
  EXPECT_EQ(Scalar("SELECT (SELECT count(*) FROM file_metadata WHERE id = " + std::to_string(f) +
                   ") || ',' || (SELECT count(*) FROM file_additions WHERE file_id = " +
                   std::to_string(f) + ") || ',' || (SELECT count(*) FROM file_embeddings WHERE "
                   "file_id = " + std::to_string(f) + ") || ',' || (SELECT count(*) FROM "
                   "video_keyframe_embedding_v3 WHERE file_id = " + std::to_string(f) + ")"),
            "1,1,1,2");
}

TEST_F(CataloguePgTest, JoinViewTellsTheTwoHeadersApartByPosition) {
  // Different clocks for the file and its status row let CreatedAt show which header each field
  // was read from.
  clock_.unix = 1600000000;
  uint64_t f = AddFile("docs/a.txt", ".txt", "");
  clock_.unix = 1650000000;
  FileEmbedding e;
  e.FileID = static_cast<int64_t>(f);
  e.Status = kStatusFailed;
  e.Error = "bad";
  uint64_t eid = Create(db(), e).value();
  // A second file with its own status row (one status row per file): ids differ.
  FileEmbedding other = e;
  other.FileID = static_cast<int64_t>(AddFile("docs/b.txt", ".txt", ""));
  ASSERT_TRUE(Create(db(), other).ok());
  std::vector<Arg> args{Arg("u")};
  PageRequest req;
  // A page size of 1 with a total of 2 shows that the count covers the whole query, not just the
  // page.
  req.size = 1;
  req.sort = "file_embeddings.id";
  auto page = Paginate(db(),
                       "SELECT file_metadata.*, file_embeddings.* FROM file_embeddings LEFT JOIN "
                       "file_metadata ON file_embeddings.file_id = file_metadata.id WHERE "
                       "file_metadata.uid = ?",
                       args, req);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->total, 2);
  ASSERT_EQ(page->rows.size(), 1);
  ViewFileMetadataAndFileEmbeddings v;
  ASSERT_TRUE(v.ReadFrom(page->rows, 0, 0, 12).ok());
  // Both selected headers contain id and created_at. The file's values must come from the first
  // header, and the status row's values from the second.
  EXPECT_EQ(v.FileMetadataRecord.ID, f);
  EXPECT_EQ(v.FileMetadataRecord.CreatedAt, 1600000000);
  EXPECT_EQ(v.FileMetadataRecord.Path, "docs/a.txt");
  // Sorted by file_embeddings.id, the first row is the earliest status row, at or after eid.
  EXPECT_GE(v.FileEmbeddings.ID, eid);
  EXPECT_EQ(v.FileEmbeddings.CreatedAt, 1650000000);
  EXPECT_EQ(v.FileEmbeddings.Error, std::optional<std::string>("bad"));
  Json j = v.ToJson();
  EXPECT_EQ(j["file_metadata"]["id"], f);
  EXPECT_EQ(j["file_embeddings"]["status"], "failed");
}

}  // namespace
}  // namespace semsearch::store
