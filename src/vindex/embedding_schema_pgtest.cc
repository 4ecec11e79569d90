/*
 * Runs the embedding-schema start-up against a live PostgreSQL through IndexPgTest. Each test
 * first creates the catalogue, then calls Start, which builds a manager that never reports the
 * 11th-generation CPU, runs InitEmbeddingSchema, copies the manager's index cache and waits for
 * its background work. The tests check which tables, migration records and indexes exist
 * afterwards. They also count the SQL statements that were issued, and check how the migrations
 * change prepared catalogue rows. Statements are counted from statements(), which tests clear
 * between starts.
 */
#include "vindex/embedding_schema.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/log.h"
#include "catalog/catalogue_store.h"
#include "store/record_ops.h"
#include "store/records.h"
#include "store/schema.h"
#include "vindex/pgtest_support.h"

namespace semsearch::vindex {
namespace {

using testing::IndexPgTest;

// The tables a first start must create. image_ocrs has no DiskANN index, so it is absent from
// kIndexes.
const std::vector<std::string> kEmbeddingTables = {
    "bgem3_embeddings",           "image_embedding_v3",
    "image_ocrs",                 "video_keyframe_embedding_v3",
    "video_subtitle_embedding_v3", "video_keyframe_caption_embedding_v3"};

// Maps each index to its table, in the form the manager's cache is compared against.
const std::map<std::string, std::string> kIndexes = {
    {"bgem3_embedding_diskann_idx_v3", "bgem3_embeddings"},
    {"image_embedding_v3_diskann", "image_embedding_v3"},
    {"video_keyframe_embedding_v3_diskann", "video_keyframe_embedding_v3"},
    {"video_subtitle_embedding_v3_diskann", "video_subtitle_embedding_v3"},
    {"video_keyframe_caption_embedding_v3_diskann", "video_keyframe_caption_embedding_v3"}};

// Fills every element with 0.25 and sets the first to first, so dims must be at least 1. For
// example, Vec(3, 0.5f) gives {0.5, 0.25, 0.25}.
std::vector<float> Vec(int dims, float first) {
  std::vector<float> v(dims, 0.25f);
  v[0] = first;
  return v;
}

class EmbeddingSchemaTest : public IndexPgTest {
 protected:
  void SetUp() override {
    IndexPgTest::SetUp();
    // The base SetUp can skip the test or fail before a database is ready, and db() must not be
    // used in either case.
    if (IsSkipped() || HasFatalFailure()) return;
    // The catalogue exists before the embedding tables, as at start-up.
    Status s = catalog::InitFileManager(db());
    ASSERT_TRUE(s.ok()) << s.error().message();
  }

  std::unique_ptr<PgIndexManager> Manager() {
    PgIndexManagerOptions o;
    // Forcing the answer to false keeps the test from running lscpu and fixes the manager's
    // non-11th-generation choices.
    o.is_11gen = [] { return false; };
    return NewPGIndexManager(logged(), o);
  }

  // Starts like the service: manager, schema steps, and waits for the background index work.
  void Start() {
    auto pgm = Manager();
    Status s = InitEmbeddingSchema(db(), *pgm);
    ASSERT_TRUE(s.ok()) << s.error().message();
    // The cache is copied before the wait, and tests expect all five entries already present.
    cache_ = pgm->Cache();
    // Waiting lets the builds or warm-ups finish before pgm goes out of scope and before the test
    // reads the statements.
    pgm->WaitForBackgroundTasks();
  }

  int64_t AddFile(const std::string& path, const std::string& ext) {
    store::FileMetadata m;
    m.UID = "u1";
    m.Path = path;
    m.Name = path;
    m.Ext = ext;
    m.Size = 10;
    auto id = store::Create(db(), m);
    EXPECT_TRUE(id.ok());
    // Returns -1 on failure, which the EXPECT above has already reported.
    return id.ok() ? static_cast<int64_t>(*id) : -1;
  }

  void AddState(int64_t file_id, const std::string& status) {
    store::FileEmbedding e;
    e.FileID = file_id;
    e.Status = status;
    // Error, the times and UpdatedAt 1 are marker values that MigrationsRepairPreparedRows checks
    // stay untouched.
    e.Error = "old error";
    e.BeginTime = 100;
    e.EndTime = 200;
    e.CreatedAt = 1;
    e.UpdatedAt = 1;
    ASSERT_TRUE(store::Create(db(), e).ok());
  }

  std::string StateOf(int64_t file_id) {
    auto r = db().Query("SELECT status FROM file_embeddings WHERE file_id = ?", file_id);
    if (!r.ok() || r->empty()) return "<none>";
    return std::string(r->Text(0, 0));
  }

  int64_t CountFor(const std::string& table, int64_t file_id) {
    // The id is written into the SQL as a number, and the table name comes only from the tests
    // themselves.
    return Count("SELECT count(*) FROM " + table + " WHERE file_id = " + std::to_string(file_id));
  }

  std::map<std::string, pgIndexInfo> cache_;
};

TEST_F(EmbeddingSchemaTest, FirstStartCreatesTablesRecordsMigrationsAndBuildsFiveIndexes) {
  logging::Capture capture;
  Start();
  for (const auto& t : kEmbeddingTables) {
    EXPECT_EQ(Count("SELECT count(*) FROM pg_tables WHERE tablename = '" + t + "'"), 1) << t;
  }
  auto ids = db().Query("SELECT id FROM migrations ORDER BY id");
  ASSERT_TRUE(ids.ok());
  std::vector<std::string> got;
  for (int i = 0; i < ids->size(); ++i) got.emplace_back(ids->Text(i, 0));
  // The ids are in ORDER BY id order, which is alphabetical, not the order in which they ran.
  EXPECT_EQ(got, (std::vector<std::string>{"image_20250731174035", "text_20250801105035",
                                           "text_202508211618", "video_20250703160635"}));

  // Five builds were started (and none of them warmed), listed in the cache.
  EXPECT_EQ(statements().Count("CREATE INDEX CONCURRENTLY"), 5) << statements().Text();
  // A first start only builds the indexes and warms none of them.
  EXPECT_EQ(statements().Count("pg_prewarm"), 0);
  ASSERT_EQ(cache_.size(), 5u);
  for (const auto& [index, table] : kIndexes) {
    EXPECT_EQ(cache_[index], (pgIndexInfo{"diskann", table})) << index;
  }
  // They finish: poll the catalogue.
  EXPECT_TRUE(Eventually([&] {
    // Counts valid DiskANN indexes on the embedding column with cosine operators and the options
    // that DefaultDiskannParams yields. All five must reach this state.
    return Count("SELECT count(*) FROM pg_index x JOIN pg_class c ON c.oid = x.indexrelid "
                 "JOIN pg_am a ON a.oid = c.relam JOIN pg_opclass o ON o.oid = x.indclass[0] "
                 "WHERE x.indisvalid AND a.amname = 'diskann' AND o.opcname = 'vector_cosine_ops' "
                 "AND pg_get_indexdef(x.indexrelid, 1, true) = 'embedding' AND "
                 "array_to_string(c.reloptions, ',') = "
                 "'num_neighbors=50,search_list_size=100,storage_layout=memory_optimized'") == 5;
  }));
  for (const auto& [index, table] : kIndexes) {
    auto names = IndexNames(table);
    EXPECT_NE(std::find(names.begin(), names.end(), index), names.end()) << index;
  }
  // image_ocrs has ordinary indexes from AutoMigrate, but the next check shows none of them is a
  // DiskANN index.
  EXPECT_TRUE(IndexNames("image_ocrs").size() > 0);
  EXPECT_EQ(Count("SELECT count(*) FROM pg_indexes WHERE indexname LIKE 'image_ocrs%diskann%'"), 0);
  // Every statement of the steps was logged at the info level.
  EXPECT_GE(statements().Count("CREATE TABLE"), 6);
  EXPECT_EQ(capture.Count("error"), 0) << capture.Text();
}

TEST_F(EmbeddingSchemaTest, SecondStartRunsNoMigrationAndWarmsTheIndexes) {
  Start();
  // A text file that is "not_supported" after the first start stays so: its migration ran once.
  int64_t txt = AddFile("late.txt", ".txt");
  AddState(txt, "not_supported");
  // Likewise, this PDF would be deleted if the document-removal migration ran again.
  int64_t pdf = AddFile("late.pdf", ".pdf");
  statements().Clear();

  Start();
  EXPECT_EQ(StateOf(txt), "not_supported");
  EXPECT_EQ(Count("SELECT count(*) FROM file_metadata WHERE id = " + std::to_string(pdf)), 1);
  // Four, one record per migration, so the second start added none.
  EXPECT_EQ(Count("SELECT count(*) FROM migrations"), 4);
  EXPECT_EQ(statements().Count("CREATE INDEX CONCURRENTLY"), 0) << statements().Text();
  // Each of the five indexes that already exist is warmed once instead of being built.
  EXPECT_EQ(statements().Count("pg_prewarm"), 5) << statements().Text();
  EXPECT_EQ(cache_.size(), 5u);
}

TEST_F(EmbeddingSchemaTest, RetiredIndexIsDropped) {
  // The bgem3 table is created first so the retired index can exist before the start.
  ASSERT_TRUE(store::AutoMigrate<store::Bgem3Embedding>(db()).ok());
  ASSERT_TRUE(db().Exec("CREATE INDEX bgem3_embedding_diskann_idx_v2 ON bgem3_embeddings USING "
                        "diskann (embedding vector_cosine_ops)")
                  .ok());
  Start();
  EXPECT_EQ(Count("SELECT count(*) FROM pg_indexes WHERE indexname = "
                  "'bgem3_embedding_diskann_idx_v2'"),
            0);
  EXPECT_EQ(cache_.count("bgem3_embedding_diskann_idx_v2"), 0u);
  // The drop quotes the index name.
  EXPECT_EQ(statements().Count("DROP INDEX \"bgem3_embedding_diskann_idx_v2\""), 1);
  // On a start without it, nothing is dropped.
  statements().Clear();
  Start();
  EXPECT_EQ(statements().Count("DROP INDEX"), 0);
}

TEST_F(EmbeddingSchemaTest, MigrationsRepairPreparedRows) {
  // The embedding tables exist before this version's first start.
  ASSERT_TRUE(store::AutoMigrate<store::Bgem3Embedding>(db()).ok());
  ASSERT_TRUE(store::AutoMigrate<store::VideoKeyframeEmbeddingV3>(db()).ok());
  ASSERT_TRUE(store::AutoMigrate<store::ImageEmbeddingV3>(db()).ok());

  struct File {
    const char* path;
    const char* ext;
    const char* status;  // nullptr: no state
    bool removed;        // by "text_202508211618"
    const char* want;    // status afterwards (nullptr: no state)
  };
  // Removal depends only on the extension, in either case, for example b.PDF and g.rtf. Text and
  // image files move from not_supported to pending, and other states stay. A video becomes pending
  // in any state unless it has key frames. q.bin matches no rule and is unchanged.
  const std::vector<File> files = {
      {"a.pdf", ".pdf", "finish", true, nullptr},
      {"b.PDF", ".PDF", "failed", true, nullptr},
      {"c.docx", ".docx", "finish", true, nullptr},
      {"d.EPUB", ".EPUB", "not_supported", true, nullptr},
      {"e.xlsx", ".xlsx", "not_supported", true, nullptr},
      {"f.mobi", ".mobi", nullptr, true, nullptr},
      {"g.rtf", ".rtf", "not_supported", true, nullptr},
      {"h.txt", ".txt", "not_supported", false, "pending"},
      {"i.md", ".md", "finish", false, "finish"},
      {"j.csv", ".csv", "failed", false, "failed"},
      {"k.jpg", ".jpg", "not_supported", false, "pending"},
      {"l.png", ".png", "failed", false, "failed"},
      {"m.mp4", ".mp4", "finish", false, "pending"},     // no key frames
      {"n.mkv", ".mkv", "failed", false, "pending"},     // no key frames
      {"o.mp4", ".mp4", "finish", false, "finish"},      // has key frames
      {"p.xls", ".xls", "finish", true, nullptr},
      {"q.bin", ".bin", "not_supported", false, "not_supported"},
  };
  std::map<std::string, int64_t> ids;
  for (const auto& f : files) {
    int64_t id = AddFile(f.path, f.ext);
    ids[f.path] = id;
    if (f.status != nullptr) AddState(id, f.status);
    // Every file gets an addition and a bgem3 chunk, so a removal shows in all three tables.
    store::FileAddition a;
    a.FileID = id;
    a.TextEncode = "utf-8";
    ASSERT_TRUE(store::Create(db(), a).ok());
    store::Bgem3Embedding chunk;
    chunk.FileID = id;
    chunk.UID = "u1";
    chunk.TextChunkText = f.path;
    chunk.Embedding = Vec(1024, 0.5f);
    ASSERT_TRUE(store::Create(db(), chunk).ok());
  }
  // Only o.mp4 gets a key frame, which is why it keeps its finish state.
  store::VideoKeyframeEmbeddingV3 frame;
  frame.FileID = ids["o.mp4"];
  frame.UID = "u1";
  frame.Second = "1";
  frame.Embedding = Vec(768, 0.1f);
  ASSERT_TRUE(store::Create(db(), frame).ok());
  // Image rows of a removed document are left alone.
  store::ImageEmbeddingV3 image;
  image.FileID = ids["a.pdf"];
  image.UID = "u1";
  image.Embedding = Vec(768, 0.3f);
  ASSERT_TRUE(store::Create(db(), image).ok());

  Start();

  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    int64_t id = ids[f.path];
    EXPECT_EQ(Count("SELECT count(*) FROM file_metadata WHERE id = " + std::to_string(id)),
              f.removed ? 0 : 1);
    EXPECT_EQ(CountFor("file_additions", id), f.removed ? 0 : 1);
    EXPECT_EQ(CountFor("bgem3_embeddings", id), f.removed ? 0 : 1);
    EXPECT_EQ(StateOf(id), f.want ? f.want : "<none>");
    if (f.want != nullptr) {
      // Only status and updated_at change.
      auto r = db().Query(
          "SELECT error, begin_time, end_time, updated_at FROM file_embeddings WHERE file_id = ?",
          id);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->Text(0, "error"), "old error");
      EXPECT_EQ(r->Text(0, "begin_time"), "100");
      EXPECT_EQ(r->Text(0, "end_time"), "200");
      // updated_at must move exactly when the status changed. For example, m.mp4 goes from finish
      // to pending and i.md stays finish.
      bool changed = std::string(f.want) != f.status;
      EXPECT_EQ(r->Text(0, "updated_at") != "1", changed);
    }
  }
  // The image row of the removed a.pdf survives, and so does the key frame of o.mp4.
  EXPECT_EQ(CountFor("image_embedding_v3", ids["a.pdf"]), 1);
  EXPECT_EQ(CountFor("video_keyframe_embedding_v3", ids["o.mp4"]), 1);

  // A later "not_supported" state of the same text file stays.
  ASSERT_TRUE(db().Exec("UPDATE file_embeddings SET status = 'not_supported' WHERE file_id = ?",
                        ids["h.txt"])
                  .ok());
  // A second start does not run the text migration again, so the state set by hand stays.
  Start();
  EXPECT_EQ(StateOf(ids["h.txt"]), "not_supported");
}

TEST_F(EmbeddingSchemaTest, DocumentRemovalHandlesMoreFilesThanOneStatementCanBind) {
  // More documents than the 65535 parameters one statement can carry.
  ASSERT_TRUE(store::AutoMigrate<store::Bgem3Embedding>(db()).ok());
  // With one bound parameter per id, 70001 ids could not fit in one statement, so the removal has
  // to cope with more.
  const int kDocs = 70001;
  ASSERT_TRUE(db().Exec("INSERT INTO file_metadata (uid, path, name, ext) SELECT 'u1', "
                        "'d' || g || '.pdf', 'd' || g || '.pdf', '.pdf' "
                        "FROM generate_series(1, ?::int) g",
                        kDocs)
                  .ok());
  int64_t kept = AddFile("keep.txt", ".txt");
  for (const char* table : {"file_additions", "file_embeddings", "bgem3_embeddings"}) {
    // Every catalogue row, keep.txt included, gets one row in each of the three tables.
    ASSERT_TRUE(db().Exec(store::Sql(std::string("INSERT INTO ") + table +
                                     " (file_id) SELECT id FROM file_metadata"))
                    .ok())
        << table;
  }
  Start();
  // Only keep.txt is left in the catalogue and in each table.
  EXPECT_EQ(Count("SELECT count(*) FROM file_metadata"), 1);
  for (const char* table : {"file_additions", "file_embeddings", "bgem3_embeddings"}) {
    EXPECT_EQ(Count(std::string("SELECT count(*) FROM ") + table), 1) << table;
    EXPECT_EQ(CountFor(table, kept), 1) << table;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM migrations WHERE id = 'text_202508211618'"), 1);
}

TEST_F(EmbeddingSchemaTest, DeleteErrorIsLoggedAndStopsTheMigration) {
  // A file_embeddings table that cannot be filtered by file_id makes the second deletion fail.
  // (The file is catalogued first: the catalogue's triggers read file_embeddings.file_id.)
  int64_t pdf = AddFile("a.pdf", ".pdf");
  // The renamed column makes the deletion that filters file_embeddings by file_id fail.
  ASSERT_TRUE(db().Exec("ALTER TABLE file_embeddings RENAME COLUMN file_id TO file_ref").ok());
  logging::Capture capture;
  auto pgm = Manager();
  Status s = InitEmbeddingSchema(db(), *pgm);
  ASSERT_FALSE(s.ok());
  // The returned error names the missing column.
  EXPECT_NE(s.error().message().find("file_id"), std::string::npos) << s.error().message();
  EXPECT_EQ(capture.Count("delete error"), 1) << capture.Text();
  // The logged line carries fileId 0 inside escaped JSON text.
  EXPECT_NE(capture.Text().find("\\\"fileId\\\":0"), std::string::npos) << capture.Text();
  // What ran before the failure stays done; the migration is not recorded.
  EXPECT_EQ(Count("SELECT count(*) FROM file_metadata WHERE id = " + std::to_string(pdf)), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM migrations"), 0);
  // The step stopped before its indexes.
  EXPECT_TRUE(pgm->Cache().empty());
}

TEST_F(EmbeddingSchemaTest, RebuildVideoRagIndexReindexesTheThreeVideoIndexes) {
  Start();
  statements().Clear();
  // A fresh manager is enough: the rebuild names the indexes itself and does not need the first
  // manager's cache.
  auto pgm = Manager();
  RebuildVideoRagIndex(*pgm);
  pgm->WaitForBackgroundTasks();
  for (const char* index : {kKeyframeIndex, kSubtitleIndex, kCaptionIndex}) {
    EXPECT_EQ(statements().Count(std::string("REINDEX INDEX CONCURRENTLY \"") + index + "\";"), 1)
        << index;
  }
  // Exactly three statements mention REINDEX, one for each video index and no others.
  EXPECT_EQ(statements().Count("REINDEX"), 3);
}

}  // namespace
}  // namespace semsearch::vindex
