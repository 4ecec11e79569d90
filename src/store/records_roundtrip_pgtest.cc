// Values of every column type, whole records, vectors and bytes written and read back through
// the database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "store/record_ops.h"
#include "store/records.h"
#include "store/schema.h"
#include "store/testing/store_fixture.h"

namespace semsearch::store {
namespace {

using ::testing::HasSubstr;
using testing::StorePgTest;

// Each case binds one Arg to a "?" placeholder and casts it on the server, so the check is the
// text PostgreSQL prints for the value as the store encoded it.
TEST_F(StorePgTest, ValueTypesRoundTripThroughTheDatabase) {
  struct Case {
    std::string name;
    Arg value;
    std::string cast;
    std::string want_text;  // "<null>" for SQL NULL
  };
  // The string array holds a space, a double quote, a backslash, the word NULL and an empty
  // string, and each must come back quoted so that "NULL" stays a string. Absent arrays and an
  // absent NullBool become SQL NULL, but an absent bbox becomes the JSON value null.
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
  for (const Case& c : cases) {
    std::vector<Arg> args{c.value};
    auto r = db().QueryArgs(Sql("SELECT ?::" + c.cast), args);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    // IsNull is checked before Text so that SQL NULL can be told apart from the text of a value.
    EXPECT_EQ(r->IsNull(0, 0) ? "<null>" : std::string(r->Text(0, 0)), c.want_text) << c.name;
  }
  // Reading back what the server prints.
  auto rows = db().Query(
      "SELECT ?::text[] AS s, ?::real[] AS f, NULL::bigint[] AS n, '{}'::float8[] AS e, "
      "'[[5,6,7,8]]'::jsonb AS b, NULL::jsonb AS nb, 'null'::jsonb AS jb, ?::boolean AS t",
      StringArray(std::vector<std::string>{"x,y", "NULL", "{}"}),
      Float32Array(std::vector<float>{0.1f, 1e-8f}), NullBool::Of(true));
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  // The elements "x,y", "NULL" and "{}" hold a separator, the NULL word and braces inside quotes,
  // and must still be read back as plain strings.
  EXPECT_EQ(rows->Get<StringArray>(0, "s").value(),
            StringArray(std::vector<std::string>{"x,y", "NULL", "{}"}));
  EXPECT_EQ(rows->Get<Float32Array>(0, "f").value(), Float32Array(std::vector<float>{0.1f, 1e-8f}));
  // A SQL NULL array reads as absent, while the literal '{}' in the next line reads as present.
  EXPECT_FALSE(rows->Get<Int64Array>(0, "n").value().present());
  EXPECT_TRUE(rows->Get<Float64Array>(0, "e").value().present());
  EXPECT_EQ((*rows->Get<ImageOcrBbox>(0, "b").value().boxes)[0][2], 7);
  auto nb = rows->Get<ImageOcrBbox>(0, "nb");
  // A SQL NULL jsonb cannot be read into an ImageOcrBbox and fails with this message, whereas the
  // JSON value 'null' reads as a bbox without boxes.
  ASSERT_FALSE(nb.ok());
  EXPECT_EQ(nb.error().message(), "type assertion to []byte failed");
  EXPECT_FALSE(rows->Get<ImageOcrBbox>(0, "jb").value().boxes.has_value());
  EXPECT_EQ(rows->Get<NullBool>(0, "t").value(), NullBool::Of(true));
  // A value that is not an array literal fails the read.
  auto bad = db().Query("SELECT 'abc'::text AS s");
  // 'abc' has no braces, so it is not an array literal.
  EXPECT_FALSE(bad->Get<StringArray>(0, "s").ok());
}

TEST_F(StorePgTest, RecordsRoundTripThroughTheirTables) {
  // The schema step creates both tables first, and Create returns the new row's id.
  ASSERT_TRUE(AutoMigrate<ImageOcr>(db()).ok());
  ASSERT_TRUE(AutoMigrate<FileAddition>(db()).ok());
  ImageOcr o;
  o.FileID = 3;
  o.UID = "u";
  o.Text = "hello";
  o.Confidence = 0.987654321;
  o.Bbox.boxes = std::vector<std::array<int64_t, 4>>{{10, 20, 110, 40}};
  auto id = Create(db(), o);
  ASSERT_TRUE(id.ok()) << id.error().message();
  ImageOcr placeholder;  // no boxes: stored as JSON null
  placeholder.FileID = 4;
  ASSERT_TRUE(Create(db(), placeholder).ok());
  // A record without boxes is stored as the JSON value null, not as SQL NULL.
  EXPECT_EQ(Scalar("SELECT bbox::text FROM image_ocrs WHERE file_id = 4"), "null");
  auto all = List<ImageOcr>(db(), Where("file_id IN ?", std::vector<int>{3, 4}));
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  // The query does not fix the order of the two rows, so the row is picked by its FileID.
  const ImageOcr& got = (*all)[0].FileID == 3 ? (*all)[0] : (*all)[1];
  EXPECT_EQ(got.ID, *id);
  // CreatedAt must equal the fixture clock's value.
  EXPECT_EQ(got.CreatedAt, clock_.unix);
  // 0.987654321 must survive the numeric column exactly.
  EXPECT_EQ(got.Confidence, 0.987654321);
  EXPECT_EQ(got.Bbox, o.Bbox);
  EXPECT_EQ(got.ToJson()["Bbox"].dump(), "[[10,20,110,40]]");

  // A SQL NULL bbox (a row written by other means) fails the read of that row.
  ASSERT_TRUE(db().Exec("UPDATE image_ocrs SET bbox = NULL WHERE file_id = 4").ok());
  // A single row with a SQL NULL bbox makes the whole List fail.
  auto broken = List<ImageOcr>(db(), Where("file_id = ?", 4));
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().message(), HasSubstr("type assertion to []byte failed"));

  // NullBool: NULL column reads absent and writes false to JSON.
  FileAddition a;
  a.FileID = 5;
  ASSERT_TRUE(Create(db(), a).ok());
  // A default FileAddition writes SQL NULL to scan_pdf.
  EXPECT_EQ(Scalar("SELECT scan_pdf FROM file_additions WHERE file_id = 5"), "<null>");
  auto fa = FirstWithDefault<FileAddition>(db(), Where("file_id = ?", 5));
  ASSERT_TRUE(fa.ok());
  EXPECT_FALSE(fa->ScanPDF.valid);
  // An invalid NullBool is written to JSON as false, not as null.
  EXPECT_EQ(fa->ToJson()["scanPDF"], false);
}

TEST_F(StorePgTest, VectorsAndBytesRoundTrip) {
  ASSERT_TRUE(AutoMigrate<ImageEmbeddingV3>(db()).ok());
  ASSERT_TRUE(AutoMigrate<FileSystemBtrfs>(db()).ok());
  ImageEmbeddingV3 e;
  e.FileID = 1;
  // 768 matches the width of the column. The first and last elements are set to nonzero values, so
  // a shift or a cut-off would break the exact equality.
  e.Embedding.assign(768, 0.0f);
  e.Embedding[0] = 0.1f;
  e.Embedding[767] = -3.25e-5f;
  ASSERT_TRUE(Create(db(), e).ok());
  auto got = FirstWithDefault<ImageEmbeddingV3>(db(), Where("file_id = ?", 1));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Embedding, e.Embedding);
  e.Embedding.resize(3);  // wrong width is refused by the column
  EXPECT_FALSE(Create(db(), e).ok());
  FileSystemBtrfs b;
  b.UID = "u";
  // The length 3 is given explicitly so that the leading zero byte is kept and does not end the
  // string. The 0xff byte is also checked through bytea.
  b.BtrfsToken.data = std::string("\x00\x01\xff", 3);
  ASSERT_TRUE(Create(db(), b).ok());
  // With no condition, the first row is read; this test inserts only one.
  auto bb = FirstWithDefault<FileSystemBtrfs>(db());
  ASSERT_TRUE(bb.ok());
  EXPECT_EQ(bb->BtrfsToken, b.BtrfsToken);
}

}  // namespace
}  // namespace semsearch::store
