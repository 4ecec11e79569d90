// Records, the schema step, the generic operations, the migration runner and the catalogue
// operations against a real PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "core/log.h"
#include "catalog/catalogue_store.h"
#include "store/migrations.h"
#include "store/paginator.h"
#include "store/record_ops.h"
#include "store/records.h"
#include "store/testing/pg_test_db.h"

namespace semsearch::store {
namespace {

using ::testing::HasSubstr;

// A clock for tests: Now reports the whole seconds held in `unix`, so a test moves time by
// assigning to that field and can then expect exact created_at and updated_at values.
class FixedClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    // Converts the seconds count straight to a time point, so with the starting value the store
    // writes 1700000000 into created_at and updated_at.
    return std::chrono::system_clock::time_point(std::chrono::seconds(unix));
  }
  // Returns at once, so nothing in a test waits on the store.
  void SleepFor(std::chrono::milliseconds) const override {}
  // Public and mutable on purpose: tests add to it (for example +50 gives 1700000050) and
  // assertions compare against the new value.
  int64_t unix = 1700000000;
};

// Fixture over PgTest, which supplies db(); every store call below runs against a real server
// through it.
class StorePgTest : public testing::PgTest {
 protected:
  // Points the store at this fixture's clock_, so every timestamp the store writes follows
  // clock_.unix, and silences statement logging so only loggers a test attaches explicitly produce
  // output.
  DbOptions Options() const override {
    DbOptions o;
    o.clock = &clock_;
    o.logger.level = LogLevel::kSilent;
    return o;
  }

  // Runs one query and returns the first column of its first row as text, so assertions can
  // compare a single string; a failed query also records a non-fatal test failure.
  std::string Scalar(const std::string& sql) {
    auto r = db().Query(Sql(sql));
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok() || r->empty()) return "<none>";
    return r->IsNull(0, 0) ? "<null>" : std::string(r->Text(0, 0));
  }

  // name -> "col1,col2" of the table's indexes.
  std::map<std::string, std::string> Indexes(const std::string& table) {
    std::map<std::string, std::string> out;
    // unnest WITH ORDINALITY keeps each key column's position in the index, and string_agg orders
    // by it, so a composite index reads back as "uid,path" rather than in attribute order; the
    // primary key index is listed too.
    auto r = db().Query(
        "SELECT i.relname, string_agg(a.attname, ',' ORDER BY k.n) FROM pg_index x "
        "JOIN pg_class i ON i.oid = x.indexrelid JOIN pg_class t ON t.oid = x.indrelid "
        "CROSS JOIN LATERAL unnest(x.indkey) WITH ORDINALITY AS k(attnum, n) "
        "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum "
        "WHERE t.relname = ? GROUP BY i.relname",
        table);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // The loop is skipped when the query failed, leaving the map empty so the comparison fails
    // visibly.
    for (int i = 0; r.ok() && i < r->size(); ++i) out[std::string(r->Text(i, 0))] = r->Text(i, 1);
    return out;
  }

  // Column name to format_type text, e.g. "bigint", "vector(768)" or "character varying(255)";
  // attnum > 0 leaves out system columns and attisdropped leaves out dropped ones.
  std::map<std::string, std::string> Columns(const std::string& table) {
    std::map<std::string, std::string> out;
    auto r = db().Query(
        "SELECT a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_attribute a "
        "JOIN pg_class c ON c.oid = a.attrelid WHERE c.relname = ? AND a.attnum > 0 "
        "AND NOT a.attisdropped",
        table);
    EXPECT_TRUE(r.ok());
    for (int i = 0; r.ok() && i < r->size(); ++i) out[std::string(r->Text(i, 0))] = r->Text(i, 1);
    return out;
  }

  // Shared by Options and by tests that advance time; tests read clock_.unix to build expected
  // timestamps.
  FixedClock clock_;
};

// ---- Schema step

TEST_F(StorePgTest, SchemaStepCreatesTablesWithColumnsAndIndexes) {
  ASSERT_TRUE(AutoMigrate<FileMetadata>(db()).ok());
  // Map equality means exactly these twelve columns and no others.
  EXPECT_EQ(Columns("file_metadata"),
            (std::map<std::string, std::string>{
                {"id", "bigint"}, {"created_at", "bigint"}, {"updated_at", "bigint"},
                {"deleted_at", "bigint"}, {"uid", "text"}, {"path", "text"}, {"name", "text"},
                {"mime", "text"}, {"size", "bigint"}, {"modify_time", "bigint"},
                {"sha256", "text"}, {"ext", "text"}}));
  // The primary key and idx_file_metadata_id are both expected even though they cover the same
  // column.
  EXPECT_EQ(Indexes("file_metadata"),
            (std::map<std::string, std::string>{{"file_metadata_pkey", "id"},
                                                {"idx_file_metadata_id", "id"},
                                                {"idx_file_metadata_deleted_at", "deleted_at"},
                                                {"idx_file_metadata_uid_path", "uid,path"}}));
  // The id comes from its sequence; nothing else is NOT NULL or has a default.
  EXPECT_EQ(Scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = "
                   "'file_metadata' AND (is_nullable = 'NO' OR column_default IS NOT NULL)"),
            "1");
  // The expected uid index name does not follow the table name; the assertion pins it as it
  // stands.
  ASSERT_TRUE(AutoMigrate<ImageOcr>(db()).ok());
  EXPECT_EQ(Columns("image_ocrs")["confidence"], "numeric");
  EXPECT_EQ(Columns("image_ocrs")["bbox"], "jsonb");
  EXPECT_EQ(Indexes("image_ocrs").count("idx_image_ocr_embeddings_uid"), 1u);
  ASSERT_TRUE(AutoMigrate<ImageEmbeddingV3>(db()).ok());
  // A pgvector column whose declared width is part of the type text.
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
  // A row written before migrating lets the test check that data survives the type change of
  // file_id from integer to bigint.
  ASSERT_TRUE(db().Exec("INSERT INTO file_embeddings (file_id, status, legacy) VALUES (7, 'finish', 'x')").ok());
  // An index the record does not declare; the step must leave it in place.
  ASSERT_TRUE(db().Exec("CREATE INDEX idx_file_embeddings_status ON file_embeddings (status)").ok());
  ASSERT_TRUE(AutoMigrate<FileEmbedding>(db()).ok());
  auto cols = Columns("file_embeddings");
  EXPECT_EQ(cols["file_id"], "bigint");
  EXPECT_EQ(cols["end_time"], "bigint");
  EXPECT_EQ(cols["legacy"], "text");
  auto idx = Indexes("file_embeddings");
  EXPECT_EQ(idx["idx_file_embeddings_file_id"], "file_id");
  EXPECT_EQ(idx["idx_file_embeddings_status"], "status");
  // The widened column, the unchanged status and the extra column all keep their values.
  EXPECT_EQ(Scalar("SELECT file_id || ' ' || status || ' ' || legacy FROM file_embeddings"), "7 finish x");

  // Second run: no statement changes anything (the catalogue looks the same).
  auto before = Scalar("SELECT string_agg(relname || ':' || relfilenode, ',' ORDER BY relname) "
                       "FROM pg_class WHERE relname LIKE '%file_embeddings%'");
  ASSERT_TRUE(AutoMigrate<FileEmbedding>(db()).ok());
  EXPECT_EQ(Scalar("SELECT string_agg(relname || ':' || relfilenode, ',' ORDER BY relname) "
                   "FROM pg_class WHERE relname LIKE '%file_embeddings%'"),
            before);
}

// The caption table's name begins with the keyframe table's name; index names are unique within a
// PostgreSQL schema, so the caption table must use its own names rather than clash with or reuse
// the keyframe ones.
TEST_F(StorePgTest, CaptionTableDoesNotGetTheKeyframeIndexNames) {
  ASSERT_TRUE(AutoMigrate<VideoKeyframeEmbeddingV3>(db()).ok());
  ASSERT_TRUE(AutoMigrate<VideoSubtitleEmbeddingV3>(db()).ok());
  // Migrated last, after the keyframe indexes already exist, which is the order in which a name
  // clash would show.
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
  // A second run over the caption table with its own index names must still succeed.
  ASSERT_TRUE(AutoMigrate<VideoKeyframeCaptionEmbeddingV3>(db()).ok());
}

// ---- Value types through the database

TEST_F(StorePgTest, ValueTypesRoundTripThroughTheDatabase) {
  // One value bound as a query parameter, the SQL cast applied to it, and the text the server
  // prints back.
  struct Case {
    std::string name;
    Arg value;
    std::string cast;
    std::string want_text;  // "<null>" for SQL NULL
  };
  // Covers absent versus empty arrays and elements that need quoting: a space, a double quote, a
  // backslash, the word NULL and the empty string, each of which must come back quoted so the
  // server keeps it as a string element rather than a NULL element.
  std::vector<Case> cases = {
      {"absent string array", Arg(StringArray()), "text[]", "<null>"},
      {"empty string array", Arg(StringArray(std::vector<std::string>{})), "text[]", "{}"},
      {"string array", Arg(StringArray(std::vector<std::string>{"a b", "q\"x", "b\\s", "NULL", ""})),
       "text[]", "{\"a b\",\"q\\\"x\",\"b\\\\s\",\"NULL\",\"\"}"},
      {"int64 array", Arg(Int64Array(std::vector<int64_t>{-1, 9223372036854775807})), "bigint[]",
       "{-1,9223372036854775807}"},
      {"float32 array", Arg(Float32Array(std::vector<float>{0.1f, 2.5f, 1e-7f})), "real[]",
       "{0.1,2.5,1e-07}"},
      {"float64 array", Arg(Float64Array(std::vector<double>{0.1, 1e-7})), "float8[]",
       "{0.1,1e-07}"},
      {"absent null bool", Arg(NullBool()), "boolean", "<null>"},
      {"null bool false", Arg(NullBool::Of(false)), "boolean", "f"},
      {"bbox", Arg(ImageOcrBbox{std::vector<std::array<int64_t, 4>>{{1, 2, 3, 4}}}), "jsonb",
       "[[1, 2, 3, 4]]"},
      {"absent bbox", Arg(ImageOcrBbox()), "jsonb", "null"},
  };
  // Each value goes through QueryArgs and the server's own text rendering is compared, which
  // checks the encoding the store sends.
  for (const Case& c : cases) {
    std::vector<Arg> args{c.value};
    auto r = db().QueryArgs(Sql("SELECT ?::" + c.cast), args);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->IsNull(0, 0) ? "<null>" : std::string(r->Text(0, 0)), c.want_text) << c.name;
  }
  // Reading back what the server prints.
  auto rows = db().Query(
      "SELECT ?::text[] AS s, ?::real[] AS f, NULL::bigint[] AS n, '{}'::float8[] AS e, "
      "'[[5,6,7,8]]'::jsonb AS b, NULL::jsonb AS nb, 'null'::jsonb AS jb, ?::boolean AS t",
      StringArray(std::vector<std::string>{"x,y", "NULL", "{}"}),
      Float32Array(std::vector<float>{0.1f, 1e-8f}), NullBool::Of(true));
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  // Parsing must honour quoting, so "x,y" stays one element and "NULL" and "{}" stay strings.
  EXPECT_EQ(rows->Get<StringArray>(0, "s").value(),
            StringArray(std::vector<std::string>{"x,y", "NULL", "{}"}));
  EXPECT_EQ(rows->Get<Float32Array>(0, "f").value(), Float32Array(std::vector<float>{0.1f, 1e-8f}));
  // A NULL array reads as not present, while the empty literal '{}' reads as present but empty.
  EXPECT_FALSE(rows->Get<Int64Array>(0, "n").value().present());
  EXPECT_TRUE(rows->Get<Float64Array>(0, "e").value().present());
  EXPECT_EQ((*rows->Get<ImageOcrBbox>(0, "b").value().boxes)[0][2], 7);
  auto nb = rows->Get<ImageOcrBbox>(0, "nb");
  // SQL NULL in a jsonb column is an error for a bbox, whereas JSON 'null' reads as a bbox without
  // boxes.
  ASSERT_FALSE(nb.ok());
  EXPECT_EQ(nb.error().message(), "type assertion to []byte failed");
  EXPECT_FALSE(rows->Get<ImageOcrBbox>(0, "jb").value().boxes.has_value());
  EXPECT_EQ(rows->Get<NullBool>(0, "t").value(), NullBool::Of(true));
  // A value that is not an array literal fails the read.
  auto bad = db().Query("SELECT 'abc'::text AS s");
  // Plain text that is not an array literal must fail the read rather than yield an array.
  EXPECT_FALSE(bad->Get<StringArray>(0, "s").ok());
}

TEST_F(StorePgTest, RecordsRoundTripThroughTheirTables) {
  ASSERT_TRUE(AutoMigrate<ImageOcr>(db()).ok());
  ASSERT_TRUE(AutoMigrate<FileAddition>(db()).ok());
  ImageOcr o;
  o.FileID = 3;
  o.UID = "u";
  o.Text = "hello";
  o.Confidence = 0.987654321;
  o.Bbox.boxes = std::vector<std::array<int64_t, 4>>{{10, 20, 110, 40}};
  // Create returns the new row's id.
  auto id = Create(db(), o);
  ASSERT_TRUE(id.ok()) << id.error().message();
  ImageOcr placeholder;  // no boxes: stored as JSON null
  placeholder.FileID = 4;
  ASSERT_TRUE(Create(db(), placeholder).ok());
  // An absent bbox is written as the JSON value null, not as SQL NULL, so the row can be read
  // back.
  EXPECT_EQ(Scalar("SELECT bbox::text FROM image_ocrs WHERE file_id = 4"), "null");
  // A vector argument expands for IN; the order List returns rows in is not relied on below.
  auto all = List<ImageOcr>(db(), Where("file_id IN ?", std::vector<int>{3, 4}));
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  const ImageOcr& got = (*all)[0].FileID == 3 ? (*all)[0] : (*all)[1];
  EXPECT_EQ(got.ID, *id);
  // created_at comes from the fixture clock, not from the server.
  EXPECT_EQ(got.CreatedAt, clock_.unix);
  // Exact equality: the numeric column keeps every digit of the double that was written.
  EXPECT_EQ(got.Confidence, 0.987654321);
  EXPECT_EQ(got.Bbox, o.Bbox);
  // The bbox serialises to JSON as nested arrays under the key "Bbox".
  EXPECT_EQ(got.ToJson()["Bbox"].dump(), "[[10,20,110,40]]");

  // A SQL NULL bbox (a row written by other means) fails the read of that row.
  ASSERT_TRUE(db().Exec("UPDATE image_ocrs SET bbox = NULL WHERE file_id = 4").ok());
  auto broken = List<ImageOcr>(db(), Where("file_id = ?", 4));
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().message(), HasSubstr("type assertion to []byte failed"));

  // NullBool: NULL column reads absent and writes false to JSON.
  FileAddition a;
  a.FileID = 5;
  ASSERT_TRUE(Create(db(), a).ok());
  // An unset NullBool is stored as SQL NULL.
  EXPECT_EQ(Scalar("SELECT scan_pdf FROM file_additions WHERE file_id = 5"), "<null>");
  auto fa = FirstWithDefault<FileAddition>(db(), Where("file_id = ?", 5));
  ASSERT_TRUE(fa.ok());
  EXPECT_FALSE(fa->ScanPDF.valid);
  // The absent value is written as false in the JSON form, although valid is false.
  EXPECT_EQ(fa->ToJson()["scanPDF"], false);
}

TEST_F(StorePgTest, VectorsAndBytesRoundTrip) {
  ASSERT_TRUE(AutoMigrate<ImageEmbeddingV3>(db()).ok());
  ASSERT_TRUE(AutoMigrate<FileSystemBtrfs>(db()).ok());
  ImageEmbeddingV3 e;
  e.FileID = 1;
  // Exactly 768 values, matching the vector(768) column.
  e.Embedding.assign(768, 0.0f);
  e.Embedding[0] = 0.1f;
  // A small negative value at the last position checks that precision and ordering survive the
  // round trip.
  e.Embedding[767] = -3.25e-5f;
  ASSERT_TRUE(Create(db(), e).ok());
  auto got = FirstWithDefault<ImageEmbeddingV3>(db(), Where("file_id = ?", 1));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Embedding, e.Embedding);
  e.Embedding.resize(3);  // wrong width is refused by the column
  EXPECT_FALSE(Create(db(), e).ok());
  FileSystemBtrfs b;
  b.UID = "u";
  // Bytes including a zero byte and 0xff, so the value must travel as binary and not stop at the
  // zero.
  b.BtrfsToken.data = std::string("\x00\x01\xff", 3);
  ASSERT_TRUE(Create(db(), b).ok());
  // With no condition, the single row in the table is returned.
  auto bb = FirstWithDefault<FileSystemBtrfs>(db());
  ASSERT_TRUE(bb.ok());
  EXPECT_EQ(bb->BtrfsToken, b.BtrfsToken);
}

// ---- Generic operations

TEST_F(StorePgTest, UpdateWritesOnlyNonEmptyFields) {
  ASSERT_TRUE(AutoMigrate<FileEmbedding>(db()).ok());
  FileEmbedding e;
  e.FileID = 10;
  e.Status = kStatusProcessing;
  e.BeginTime = 100;
  auto id = Create(db(), e);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(Scalar("SELECT error FROM file_embeddings"), "<null>");  // absent error stored as NULL

  // Advancing the clock by 50 makes the updated_at written by Update distinguishable from
  // created_at.
  clock_.unix += 50;
  FileEmbedding upd;  // Status empty, Error absent: both unchanged
  upd.EndTime = 200;
  // Only EndTime and updated_at are written, so the row reads processing, NULL error, begin 100,
  // end 200, updated 1700000050.
  ASSERT_TRUE(Update(db(), upd, Where("file_id = ?", 10)).ok());
  EXPECT_EQ(Scalar("SELECT status || ',' || coalesce(error, '<null>') || ',' || begin_time || ',' || "
                   "end_time || ',' || updated_at FROM file_embeddings"),
            "processing,<null>,100,200,1700000050");

  FileEmbedding ok_run;  // a present empty error is written
  ok_run.Status = kStatusFinish;
  // Error is optional; a present empty string counts as a value and replaces the NULL.
  ok_run.Error = "";
  ASSERT_TRUE(Update(db(), ok_run, Where("file_id = ?", 10)).ok());
  EXPECT_EQ(Scalar("SELECT status || ',[' || error || ']' FROM file_embeddings"), "finish,[]");

  // By the record's own id.
  FileEmbedding by_id;
  // With no condition given, Update matches the row by the record's ID.
  by_id.ID = *id;
  by_id.Status = kStatusFailed;
  ASSERT_TRUE(Update(db(), by_id).ok());
  EXPECT_EQ(Scalar("SELECT status FROM file_embeddings"), "failed");
  // Id and condition together: both must hold.
  by_id.Status = kStatusPending;
  // No row has file_id 999, so nothing changes, yet the call still succeeds: matching zero rows is
  // not an error.
  ASSERT_TRUE(Update(db(), by_id, Where("file_id = ?", 999)).ok());
  EXPECT_EQ(Scalar("SELECT status FROM file_embeddings"), "failed");

  // Neither condition nor id.
  FileEmbedding none;
  none.Status = kStatusPending;
  // Without an ID or a condition Update refuses to run instead of touching every row.
  Status s = Update(db(), none);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "WHERE conditions required");
  EXPECT_EQ(Scalar("SELECT status FROM file_embeddings"), "failed");
}

TEST_F(StorePgTest, UpdateOrCreateByInsertsThenUpdatesTheSameRow) {
  ASSERT_TRUE(AutoMigrate<FileEmbedding>(db()).ok());
  FileEmbedding e;
  e.FileID = 42;
  e.Status = kStatusProcessing;
  // No row matches yet, so a row is inserted with created_at and updated_at both set from the
  // clock, and its id is returned.
  auto first = UpdateOrCreateBy(db(), e, Where("file_id = ?", 42));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_GT(*first, 0u);
  EXPECT_EQ(Scalar("SELECT created_at || ',' || updated_at FROM file_embeddings"),
            "1700000000,1700000000");
  // Moving time by 10 shows which timestamp the second call touches.
  clock_.unix += 10;
  e.Status = kStatusFinish;
  // The row now matches, so it is updated in place: the same id comes back, created_at stays
  // 1700000000 and updated_at becomes 1700000010.
  auto second = UpdateOrCreateBy(db(), e, Where("file_id = ?", 42));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(Scalar("SELECT count(*) || ',' || max(status) || ',' || max(updated_at) || ',' || "
                   "max(created_at) FROM file_embeddings"),
            "1,finish,1700000010,1700000000");
  // A lookup error changes nothing.
  auto bad = UpdateOrCreateBy(db(), e, Where("no_such_column = ?", 1));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Scalar("SELECT count(*) FROM file_embeddings"), "1");
}

TEST_F(StorePgTest, FirstWithDefaultListAndExist) {
  ASSERT_TRUE(AutoMigrate<FileMetadata>(db()).ok());
  // A missing row is not an error: a zero-valued record comes back with ID 0 and empty fields.
  auto missing = FirstWithDefault<FileMetadata>(db(), Where("uid = ?", "nobody"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->ID, 0u);
  EXPECT_TRUE(missing->Path.empty());
  // Inserted out of path order, so "first" can be seen to mean lowest id rather than smallest
  // path.
  for (const char* p : {"b.txt", "a.txt", "c.txt"}) {
    FileMetadata m;
    m.UID = "u1";
    m.Path = p;
    ASSERT_TRUE(Create(db(), m).ok());
  }
  auto first = FirstWithDefault<FileMetadata>(db(), Where("uid = ?", "u1"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Path, "b.txt");  // lowest id
  auto all = List<FileMetadata>(db());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
  // List reserves room for at least 100 records even when fewer rows come back.
  EXPECT_GE(all->capacity(), 100u);
  // An empty IN list yields no rows rather than a SQL error.
  auto some = List<FileMetadata>(db(), Where("path IN ?", std::vector<std::string>{}));
  ASSERT_TRUE(some.ok());
  EXPECT_TRUE(some->empty());
  EXPECT_TRUE(Exist<FileMetadata>(db(), Where("path = ?", "c.txt")).value());
  EXPECT_FALSE(Exist<FileMetadata>(db(), Where("path = ?", "d.txt")).value());
  // A bad column makes Exist return an error, not false.
  EXPECT_FALSE(Exist<FileMetadata>(db(), Where("bogus = ?", 1)).ok());
  // Inside a transaction too.
  Status s = db().Transaction([](Tx& tx) -> Status {
    FileMetadata m;
    m.UID = "u2";
    if (auto id = Create(tx, m); !id.ok()) return id.error();
    auto e = Exist<FileMetadata>(tx, Where("uid = ?", "u2"));
    if (!e.ok() || !*e) return Error("not visible inside the transaction");
    return Error("roll back");
  });
  EXPECT_EQ(s.error().message(), "roll back");
  // The row created inside the rolled-back transaction is gone.
  EXPECT_FALSE(Exist<FileMetadata>(db(), Where("uid = ?", "u2")).value());
}

TEST_F(StorePgTest, CreateInBatchesUsesMultiRowInserts) {
  ASSERT_TRUE(AutoMigrate<Bgem3Embedding>(db()).ok());
  // 250 rows with a batch size of 100 should take three INSERT statements.
  std::vector<Bgem3Embedding> rows(250);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].FileID = 1;
    rows[i].TextChunkIndex = static_cast<int64_t>(i);
    // Each embedding is 1024 wide; the value i also makes each row recognisable.
    rows[i].Embedding.assign(1024, static_cast<float>(i));
  }
  std::vector<std::string> entries;
  // At info level the logger hands each statement to the sink, which is how the test counts
  // statements.
  StatementLogger::Options lo;
  lo.level = LogLevel::kInfo;
  lo.sink = [&](const std::string& s) { entries.push_back(s); };
  Db logged = db().WithLogger(StatementLogger(lo));
  auto n = CreateInBatches(logged, std::span<const Bgem3Embedding>(rows), 100);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 250);
  ASSERT_EQ(entries.size(), 3u);  // 100 + 100 + 50
  // The last statement carries the remainder, 250 - 200 = 50 rows.
  EXPECT_THAT(entries[2], HasSubstr("[rows:50]"));
  // Every chunk index arrives, so no batch was dropped or repeated.
  EXPECT_EQ(Scalar("SELECT count(DISTINCT text_chunk_index) FROM bgem3_embeddings"), "250");
}

// ---- Migrations

TEST_F(StorePgTest, MigrationsRunOnceAndFailuresStayUnrecorded) {
  // Counters show how many times each step actually ran across the three runs.
  int a = 0, b = 0;
  bool fail_b = true;
  std::vector<Migration> list = {
      {"a_1", [&](const Db&) -> Status { ++a; return OkStatus(); }, nullptr},
      {"b_2",
       [&](const Db& d) -> Status {
         ++b;
         // Not in a transaction: this statement stays even when the step fails.
         if (auto r = d.Exec("CREATE TABLE IF NOT EXISTS side_effect (x int)"); !r.ok()) return r.error();
         return fail_b ? Status(Error("boom")) : OkStatus();
       },
       nullptr},
  };
  // First run: a_1 succeeds and is recorded; b_2 fails and is not recorded, and the runner returns
  // its error.
  Status s = RunMigrations(db(), list);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "boom");
  EXPECT_EQ(Scalar("SELECT string_agg(id, ',' ORDER BY id) FROM migrations"), "a_1");
  // The table b_2 created stays after its failure because the step did not run inside a
  // transaction.
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_class WHERE relname = 'side_effect'"), "1");
  fail_b = false;
  // Second run skips a_1 and reruns b_2, which now succeeds; the third run finds both recorded and
  // runs nothing, giving a = 1 and b = 2.
  ASSERT_TRUE(RunMigrations(db(), list).ok());
  ASSERT_TRUE(RunMigrations(db(), list).ok());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(Scalar("SELECT string_agg(id, ',' ORDER BY id) FROM migrations"), "a_1,b_2");
  // The id column of the bookkeeping table is varchar(255).
  EXPECT_EQ(Columns("migrations")["id"], "character varying(255)");
}

TEST_F(StorePgTest, MigrationListsWithReservedOrDuplicateIdsRunNothing) {
  int runs = 0;
  auto step = [&](const Db&) -> Status { ++runs; return OkStatus(); };
  // SCHEMA_INIT is refused as a migration id, and the error names it.
  Status reserved = RunMigrations(db(), {{"ok_1", step, nullptr}, {"SCHEMA_INIT", step, nullptr}});
  ASSERT_FALSE(reserved.ok());
  EXPECT_THAT(reserved.error().message(), HasSubstr("SCHEMA_INIT"));
  // A repeated id is refused, and the error quotes it.
  Status dup = RunMigrations(db(), {{"x", step, nullptr}, {"y", step, nullptr}, {"x", step, nullptr}});
  ASSERT_FALSE(dup.ok());
  EXPECT_THAT(dup.error().message(), HasSubstr("\"x\""));
  // Both lists are checked before any step runs or the migrations table is created.
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM pg_class WHERE relname = 'migrations'"), "0");
}

// ---- Catalogue

class CataloguePgTest : public StorePgTest {
 protected:
  // The base SetUp may skip the test when no server is available or may fail; nothing else can run
  // then. After the file manager is initialised, every per-file table that Counts and
  // AddEverything use is created.
  void SetUp() override {
    StorePgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(catalog::InitFileManager(db()).ok());
    ASSERT_TRUE(AutoMigrate<Bgem3Embedding>(db()).ok());
    ASSERT_TRUE(AutoMigrate<VideoKeyframeEmbeddingV3>(db()).ok());
    ASSERT_TRUE(AutoMigrate<VideoSubtitleEmbeddingV3>(db()).ok());
    ASSERT_TRUE(AutoMigrate<VideoKeyframeCaptionEmbeddingV3>(db()).ok());
    ASSERT_TRUE(AutoMigrate<ImageEmbeddingV3>(db()).ok());
    ASSERT_TRUE(AutoMigrate<ImageOcr>(db()).ok());
  }

  // Creates a file record and, when status is non-empty, a status row with error "old error" and
  // times 11 and 12, so tests can see which fields InitFileManager leaves unchanged; returns the
  // file record's id.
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
    std::string out = "file_metadata=" + Scalar("SELECT count(*) FROM file_metadata WHERE id = " +
                                                std::to_string(id));
    for (const char* t : {"file_additions", "file_embeddings", "bgem3_embeddings",
                          "video_keyframe_embedding_v3", "video_subtitle_embedding_v3",
                          "video_keyframe_caption_embedding_v3", "image_embedding_v3", "image_ocrs"}) {
      // Gives strings such as "file_metadata=1 file_additions=0 ..." across nine tables, so one
      // comparison covers every table.
      out += std::string(" ") + t + "=" +
             Scalar(std::string("SELECT count(*) FROM ") + t + " WHERE file_id = " + std::to_string(id));
    }
    return out;
  }

  // Inserts one row per file in each derived table, two in the keyframe table, so a count of 2
  // shows the right file kept its rows; the status row comes from AddFile. image_ocrs gets JSON
  // null because a SQL NULL bbox fails reads.
  void AddEverything(uint64_t id) {
    std::string f = std::to_string(id);
    for (const std::string& sql : {
             "INSERT INTO file_additions (file_id) VALUES (" + f + ")",
             "INSERT INTO bgem3_embeddings (file_id) VALUES (" + f + ")",
             "INSERT INTO video_keyframe_embedding_v3 (file_id) VALUES (" + f + "),(" + f + ")",
             "INSERT INTO video_subtitle_embedding_v3 (file_id) VALUES (" + f + ")",
             "INSERT INTO video_keyframe_caption_embedding_v3 (file_id) VALUES (" + f + ")",
             "INSERT INTO image_embedding_v3 (file_id) VALUES (" + f + ")",
             "INSERT INTO image_ocrs (file_id, bbox) VALUES (" + f + ", 'null')"}) {
      ASSERT_TRUE(db().Exec(Sql(sql)).ok()) << sql;
    }
  }
};

TEST_F(CataloguePgTest, InitFileManagerReturnsUnsupportedVideosToTheQueue) {
  uint64_t video = AddFile("v.mkv", ".mkv", kStatusNotSupported);
  uint64_t doc = AddFile("d.docx", ".docx", kStatusNotSupported);
  uint64_t done = AddFile("w.mp4", ".mp4", kStatusFinish);
  // An orphan state: its file record is gone.
  FileEmbedding orphan;
  orphan.FileID = 999999;
  orphan.Status = kStatusNotSupported;
  ASSERT_TRUE(Create(db(), orphan).ok());
  // A later clock makes the rows InitFileManager touches show 1800000000 in updated_at.
  clock_.unix = 1800000000;
  ASSERT_TRUE(catalog::InitFileManager(db()).ok());
  auto state = [&](int64_t file_id) {
    return Scalar("SELECT status || ',' || coalesce(error, '') || ',' || begin_time || ',' || end_time || ',' || "
                  "updated_at FROM file_embeddings WHERE file_id = " + std::to_string(file_id));
  };
  // Only the unsupported video goes back to pending; its error and times are kept.
  EXPECT_EQ(state(static_cast<int64_t>(video)), "pending,old error,11,12,1800000000");
  // The unsupported document and the finished video keep their status and their old updated_at.
  EXPECT_EQ(state(static_cast<int64_t>(doc)), "not_supported,old error,11,12,1700000000");
  EXPECT_EQ(state(static_cast<int64_t>(done)), "finish,old error,11,12,1700000000");
  // The orphan is left alone: its error is NULL, shown as empty by coalesce, and its times are 0.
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
  // The other file keeps every row, including both keyframe rows.
  EXPECT_EQ(Counts(keep),
            "file_metadata=1 file_additions=1 file_embeddings=1 bgem3_embeddings=1 "
            "video_keyframe_embedding_v3=2 video_subtitle_embedding_v3=1 "
            "video_keyframe_caption_embedding_v3=1 image_embedding_v3=1 image_ocrs=1");
}

TEST_F(CataloguePgTest, DeleteWithEmptyListTouchesNothing) {
  uint64_t f = AddFile("a.txt", ".txt", kStatusFinish);
  std::vector<std::string> entries;
  StatementLogger::Options lo;
  lo.level = LogLevel::kInfo;
  lo.sink = [&](const std::string& s) { entries.push_back(s); };
  ASSERT_TRUE(catalog::DeleteFilesWithDerivedRows(db().WithLogger(StatementLogger(lo)), {}).ok());
  // An empty id list returns before any statement is sent.
  EXPECT_TRUE(entries.empty());  // not even BEGIN
  // file_additions=0 because AddFile creates no addition row.
  EXPECT_THAT(Counts(f), HasSubstr("file_metadata=1 file_additions=0 file_embeddings=1"));
}

TEST_F(CataloguePgTest, DeleteIsAllOrNothingWhenATableFails) {
  uint64_t f = AddFile("v.mp4", ".mp4", kStatusFinish);
  AddEverything(f);
  // The fifth table can no longer be read by file_id.
  ASSERT_TRUE(db().Exec("ALTER TABLE video_subtitle_embedding_v3 RENAME COLUMN file_id TO fid").ok());
  // Collects log output during the test so it can be counted and searched.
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

// Both tables have id and created_at, so the two headers in a joined row can only be told apart by
// column position.
TEST_F(CataloguePgTest, JoinViewTellsTheTwoHeadersApartByPosition) {
  // The two clock values make the file record's CreatedAt differ from the status row's, showing
  // which header each field was read from.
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
  // One row per page, while total still counts both matching rows.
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
  // 12 matches the twelve file_metadata columns, which come first in file_metadata.*,
  // file_embeddings.*; the status row's columns follow them.
  ASSERT_TRUE(v.ReadFrom(page->rows, 0, 0, 12).ok());
  EXPECT_EQ(v.FileMetadataRecord.ID, f);
  EXPECT_EQ(v.FileMetadataRecord.CreatedAt, 1600000000);
  EXPECT_EQ(v.FileMetadataRecord.Path, "docs/a.txt");
  // A lower bound only; the test does not depend on which status row the id sort puts first.
  EXPECT_GE(v.FileEmbeddings.ID, eid);
  EXPECT_EQ(v.FileEmbeddings.CreatedAt, 1650000000);
  EXPECT_EQ(v.FileEmbeddings.Error, std::optional<std::string>("bad"));
  Json j = v.ToJson();
  EXPECT_EQ(j["file_metadata"]["id"], f);
  EXPECT_EQ(j["file_embeddings"]["status"], "failed");
}

}  // namespace
}  // namespace semsearch::store
