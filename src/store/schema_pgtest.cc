// The schema step: tables created with their columns and indexes, an older shape repaired, and
// index names kept apart between tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "store/records.h"
#include "store/schema.h"
#include "store/testing/store_fixture.h"

namespace semsearch::store {
namespace {

using testing::StorePgTest;

TEST_F(StorePgTest, SchemaStepCreatesTablesWithColumnsAndIndexes) {
  ASSERT_TRUE(AutoMigrate<FileMetadata>(db()).ok());
  EXPECT_EQ(Columns("file_metadata"),
            (std::map<std::string, std::string>{
                {"id", "bigint"}, {"created_at", "bigint"}, {"updated_at", "bigint"},
                {"deleted_at", "bigint"}, {"uid", "text"}, {"path", "text"}, {"name", "text"},
                {"mime", "text"}, {"size", "bigint"}, {"modify_time", "bigint"},
                {"sha256", "text"}, {"ext", "text"}}));
  EXPECT_EQ(Indexes("file_metadata"),
            (std::map<std::string, std::string>{{"file_metadata_pkey", "id"},
                                                {"idx_file_metadata_id", "id"},
                                                {"idx_file_metadata_deleted_at", "deleted_at"},
                                                {"idx_file_metadata_uid_path", "uid,path"}}));
  // The id comes from its sequence; nothing else is NOT NULL or has a default.
  EXPECT_EQ(Scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = "
                   "'file_metadata' AND (is_nullable = 'NO' OR column_default IS NOT NULL)"),
            "1");
  ASSERT_TRUE(AutoMigrate<ImageOcr>(db()).ok());
  EXPECT_EQ(Columns("image_ocrs")["confidence"], "numeric");
  EXPECT_EQ(Columns("image_ocrs")["bbox"], "jsonb");
  EXPECT_EQ(Indexes("image_ocrs").count("idx_image_ocr_embeddings_uid"), 1u);
  ASSERT_TRUE(AutoMigrate<ImageEmbeddingV3>(db()).ok());
  EXPECT_EQ(Columns("image_embedding_v3")["embedding"], "vector(768)");
  ASSERT_TRUE(AutoMigrate<FileSystemBtrfs>(db()).ok());
  EXPECT_EQ(Columns("file_system_btrfs")["btrfs_token"], "bytea");
}

TEST_F(StorePgTest, SchemaStepRepairsAnOlderShapeAndIsIdempotent) {
  // An older table: a column missing, a column of another type, an index missing, and an extra
  // column that must survive.
  ASSERT_TRUE(db().Exec("CREATE TABLE file_embeddings (id bigserial PRIMARY KEY, created_at bigint, "
                        "updated_at bigint, deleted_at bigint, file_id integer, status text, "
                        "error text, begin_time bigint, legacy text)")
                  .ok());
  ASSERT_TRUE(db().Exec("INSERT INTO file_embeddings (file_id, status, legacy) VALUES (7, 'finish', 'x')").ok());
  ASSERT_TRUE(db().Exec("CREATE INDEX idx_file_embeddings_status ON file_embeddings (status)").ok());
  ASSERT_TRUE(AutoMigrate<FileEmbedding>(db()).ok());
  auto cols = Columns("file_embeddings");
  EXPECT_EQ(cols["file_id"], "bigint");
  EXPECT_EQ(cols["end_time"], "bigint");
  EXPECT_EQ(cols["legacy"], "text");
  auto idx = Indexes("file_embeddings");
  EXPECT_EQ(idx["idx_file_embeddings_file_id"], "file_id");
  EXPECT_EQ(idx["idx_file_embeddings_status"], "status");
  EXPECT_EQ(Scalar("SELECT file_id || ' ' || status || ' ' || legacy FROM file_embeddings"), "7 finish x");

  // Second run: no statement changes anything (the catalogue looks the same).
  auto before = Scalar("SELECT string_agg(relname || ':' || relfilenode, ',' ORDER BY relname) "
                       "FROM pg_class WHERE relname LIKE '%file_embeddings%'");
  ASSERT_TRUE(AutoMigrate<FileEmbedding>(db()).ok());
  EXPECT_EQ(Scalar("SELECT string_agg(relname || ':' || relfilenode, ',' ORDER BY relname) "
                   "FROM pg_class WHERE relname LIKE '%file_embeddings%'"),
            before);
}

TEST_F(StorePgTest, CaptionTableDoesNotGetTheKeyframeIndexNames) {
  ASSERT_TRUE(AutoMigrate<VideoKeyframeEmbeddingV3>(db()).ok());
  ASSERT_TRUE(AutoMigrate<VideoSubtitleEmbeddingV3>(db()).ok());
  ASSERT_TRUE(AutoMigrate<VideoKeyframeCaptionEmbeddingV3>(db()).ok());
  auto keyframe = Indexes("video_keyframe_embedding_v3");
  EXPECT_EQ(keyframe["idx_video_keyframe_embedding_v3_file_id"], "file_id");
  EXPECT_EQ(keyframe["idx_video_keyframe_embedding_v3_uid"], "uid");
  auto caption = Indexes("video_keyframe_caption_embedding_v3");
  EXPECT_EQ(caption.count("idx_video_keyframe_embedding_v3_file_id"), 0u);
  EXPECT_EQ(caption.count("idx_video_keyframe_embedding_v3_uid"), 0u);
  // Its own indexes, under its own names.
  EXPECT_EQ(caption["idx_video_keyframe_caption_embedding_v3_file_id"], "file_id");
  EXPECT_EQ(caption["idx_video_keyframe_caption_embedding_v3_uid"], "uid");
  EXPECT_EQ(Columns("video_keyframe_caption_embedding_v3")["embedding"], "vector(1024)");
  ASSERT_TRUE(AutoMigrate<VideoKeyframeCaptionEmbeddingV3>(db()).ok());
}

// A table already in shape is left without taking a lock on it, so the schema step neither waits
// for nor deadlocks with an index build running on the table (which holds SHARE UPDATE EXCLUSIVE).
TEST_F(StorePgTest, SchemaStepOfATableInShapeTakesNoLockAnIndexBuildHolds) {
  ASSERT_TRUE(AutoMigrate<FileEmbedding>(db()).ok());
  ASSERT_TRUE(AutoMigrate<VideoKeyframeEmbeddingV3>(db()).ok());
  ASSERT_TRUE(AutoMigrate<VideoKeyframeCaptionEmbeddingV3>(db()).ok());
  // The step runs on a pool whose statements give up on a lock at once.
  auto impatient = Db::Open(database().conninfo() + " options='-c lock_timeout=200'");
  ASSERT_TRUE(impatient.ok()) << impatient.error().message();
  struct Case {
    const char* table;
    std::function<Status(const Db&)> step;
  } cases[] = {
      {"file_embeddings", [](const Db& d) { return AutoMigrate<FileEmbedding>(d); }},
      // Declares two index names that the key-frame table holds.
      {"video_keyframe_caption_embedding_v3",
       [](const Db& d) { return AutoMigrate<VideoKeyframeCaptionEmbeddingV3>(d); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto holder = db().Acquire();
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE(holder->Exec(Sql(std::string("BEGIN; LOCK TABLE ") + c.table +
                                 " IN SHARE UPDATE EXCLUSIVE MODE")).ok());
    Status s = c.step(*impatient);
    EXPECT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE(holder->Exec("ROLLBACK").ok());
  }
}

}  // namespace
}  // namespace semsearch::store
