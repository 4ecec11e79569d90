/*
 * Tests the text forms the store writes and reads: PostgreSQL array literals, float formatting,
 * the NullBool and ImageOcrBbox codecs, the pgvector-style vector text, and the records' JSON,
 * extension lists and table schemas. Each test checks both directions where a codec has them, and
 * starts decode targets from a non-default value so a decode that fails to reset would show.
 */
#include "store/column_types.h"

#include <gtest/gtest.h>

#include "store/records.h"

namespace semsearch::store {
namespace {

// Every text element is quoted, with quote and backslash escaped by a backslash, so the empty
// string comes out as "" rather than vanishing.
TEST(ArrayLiteral, Formats) {
  EXPECT_EQ(FormatArrayLiteral(std::vector<std::string>{"a", "b c", "q\"x", "back\\slash", ""}),
            "{\"a\",\"b c\",\"q\\\"x\",\"back\\\\slash\",\"\"}");
  EXPECT_EQ(FormatArrayLiteral(std::vector<int64_t>{1, -2, 9223372036854775807}),
            "{1,-2,9223372036854775807}");
  // Plain decimal, shortest round trip, never an exponent; float32 values as float32.
  EXPECT_EQ(FormatArrayLiteral(std::vector<float>{0.1f, 1e-7f, 3e10f, -2.5f}),
            "{0.1,0.0000001,30000000000,-2.5}");
  EXPECT_EQ(FormatArrayLiteral(std::vector<double>{0.1, 1e-7, 123456.789}),
            "{0.1,0.0000001,123456.789}");
  EXPECT_EQ(FormatArrayLiteral(std::vector<std::string>{}), "{}");
  struct Case {
    float f;
    const char* want;
  };
  // Each case must survive formatting and decoding unchanged. Large and tiny magnitudes are
  // written as plain digits, never with an exponent.
  for (const Case& c : {Case{0.0015f, "0.0015"}, Case{123.25f, "123.25"}, Case{-0.5f, "-0.5"},
                        Case{0.0f, "0"}, Case{1e21f, "1000000000000000000000"},
                        Case{16777216.0f, "16777216"}, Case{1.17549435e-38f,
                        "0.000000000000000000000000000000000000011754944"}}) {
    // The second argument is true in each call here; only that form is checked.
    EXPECT_EQ(FormatFloat32(c.f, true), c.want);
    float back = 0;
    ASSERT_TRUE(ValueCodec<float>::Decode(Cell{false, c.want}, &back).ok());
    EXPECT_EQ(back, c.f) << c.want;
  }
  EXPECT_EQ(FormatFloat64(2.5e-10, true), "0.00000000025");
}

TEST(ArrayLiteral, ParsesServerOutput) {
  std::vector<std::string> s;
  // The quoted "NULL" element is the four-letter string, not a NULL. Only a bare NULL is rejected.
  ASSERT_TRUE(ParseArrayLiteral("{a,\"b c\",\"q\\\"x\",\"back\\\\slash\",\"\",\"NULL\"}", &s).ok());
  EXPECT_EQ(s, (std::vector<std::string>{"a", "b c", "q\"x", "back\\slash", "", "NULL"}));
  std::vector<int64_t> i;
  // Blanks around the braces and commas are skipped.
  ASSERT_TRUE(ParseArrayLiteral(" { 1 , -2 } ", &i).ok());
  EXPECT_EQ(i, (std::vector<int64_t>{1, -2}));
  std::vector<float> f;
  // The server may print exponents such as 1e-07, so parsing accepts them even though formatting
  // never writes them.
  ASSERT_TRUE(ParseArrayLiteral("{0.1,1e-07,-2.5}", &f).ok());
  EXPECT_EQ(f, (std::vector<float>{0.1f, 1e-7f, -2.5f}));
  ASSERT_TRUE(ParseArrayLiteral("{}", &f).ok());
  EXPECT_TRUE(f.empty());
}

TEST(ArrayLiteral, RejectsMalformed) {
  std::vector<int64_t> i;
  std::vector<std::string> s;
  // These are, in order: empty text, no braces, an unclosed brace, an empty element, a nested
  // array, a non-number, trailing text, a NULL element and a dimension prefix. Each must fail.
  for (const char* bad : {"", "1,2", "{1,2", "{1,,2}", "{{1,2},{3,4}}", "{1,x}", "{1} x", "{NULL}",
                          "[1:2]={1,2}"}) {
    EXPECT_FALSE(ParseArrayLiteral(bad, &i).ok()) << bad;
  }
  EXPECT_FALSE(ParseArrayLiteral("{a,NULL}", &s).ok());
  // An unterminated quoted element is an error, not a string that runs to the end.
  EXPECT_FALSE(ParseArrayLiteral("{\"a}", &s).ok());
}

// Absent and empty differ only in the database: SQL NULL versus "{}". The JSON form merges them
// into [].
TEST(PgArrayCodec, AbsentEmptyAndPresent) {
  EXPECT_EQ(ValueCodec<StringArray>::Encode(StringArray()), std::nullopt);
  EXPECT_EQ(ValueCodec<StringArray>::Encode(StringArray(std::vector<std::string>{})), "{}");
  StringArray a(std::vector<std::string>{"x"});
  // The target starts present, so the check proves a NULL cell clears it.
  ASSERT_TRUE(ValueCodec<StringArray>::Decode(Cell{true, ""}, &a).ok());
  EXPECT_FALSE(a.present());
  ASSERT_TRUE(ValueCodec<StringArray>::Decode(Cell{false, "{}"}, &a).ok());
  EXPECT_TRUE(a.present());
  EXPECT_EQ(a.size(), 0u);
  EXPECT_FALSE(ValueCodec<StringArray>::Decode(Cell{false, "not an array"}, &a).ok());
  // JSON: [] when absent or empty.
  EXPECT_EQ(ToJson(StringArray()).dump(), "[]");
  EXPECT_EQ(ToJson(StringArray(std::vector<std::string>{})).dump(), "[]");
  // JSON output prints float32 values in their short form, not widened double digits.
  EXPECT_EQ(ToJson(Float32Array(std::vector<float>{0.1f, 0.3f})).dump(), "[0.1,0.3]");
  EXPECT_EQ(ToJson(Float64Array(std::vector<double>{0.1})).dump(), "[0.1]");
  EXPECT_EQ(ToJson(Int64Array(std::vector<int64_t>{-3})).dump(), "[-3]");
}

TEST(NullBoolCodec, DatabaseAndJson) {
  EXPECT_EQ(ValueCodec<NullBool>::Encode(NullBool()), std::nullopt);
  EXPECT_EQ(ValueCodec<NullBool>::Encode(NullBool::Of(false)), "false");
  NullBool b = NullBool::Of(true);
  // The value starts valid, so decoding a NULL cell must reset valid to false.
  ASSERT_TRUE(ValueCodec<NullBool>::Decode(Cell{true, ""}, &b).ok());
  EXPECT_FALSE(b.valid);
  EXPECT_EQ(ToJson(b).dump(), "false");  // absent writes false
  // The server's boolean text "t" decodes to true.
  ASSERT_TRUE(ValueCodec<NullBool>::Decode(Cell{false, "t"}, &b).ok());
  EXPECT_EQ(b, NullBool::Of(true));
  EXPECT_EQ(ToJson(b).dump(), "true");

  struct Case {
    const char* json;
    bool ok;
    NullBool want;
  };
  // Only JSON null, true and false are accepted. The number 1 and the string "true" are rejected.
  for (const Case& c : {Case{"null", true, NullBool()}, Case{"true", true, NullBool::Of(true)},
                        Case{"false", true, NullBool::Of(false)}, Case{"1", false, {}},
                        Case{"\"true\"", false, {}}}) {
    // The value starts as true, so the null case shows that FromJson clears it.
    NullBool got = NullBool::Of(true);
    Status s = FromJson(Json::parse(c.json), &got);
    EXPECT_EQ(s.ok(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.json;
    }
  }
}

TEST(ImageOcrBboxCodec, DatabaseAndJson) {
  ImageOcrBbox box;
  box.boxes = std::vector<std::array<int64_t, 4>>{{10, 20, 110, 40}};
  EXPECT_EQ(ValueCodec<ImageOcrBbox>::Encode(box), "[[10,20,110,40]]");
  // An absent list is stored as the jsonb text null, so the column itself is never SQL NULL on
  // write.
  EXPECT_EQ(ValueCodec<ImageOcrBbox>::Encode(ImageOcrBbox()), "null");  // JSON null, not SQL NULL
  EXPECT_EQ(ToJson(ImageOcrBbox()).dump(), "null");

  ImageOcrBbox got;
  ASSERT_TRUE(ValueCodec<ImageOcrBbox>::Decode(Cell{false, "[[1, 2, 3, 4], [5,6,7,8]]"}, &got).ok());
  ASSERT_TRUE(got.boxes.has_value());
  EXPECT_EQ(got.boxes->size(), 2u);
  EXPECT_EQ((*got.boxes)[1][3], 8);
  ASSERT_TRUE(ValueCodec<ImageOcrBbox>::Decode(Cell{false, "null"}, &got).ok());
  EXPECT_FALSE(got.boxes.has_value());

  // A SQL NULL cell cannot be read and fails with this exact message.
  Status null_cell = ValueCodec<ImageOcrBbox>::Decode(Cell{true, ""}, &got);
  ASSERT_FALSE(null_cell.ok());
  EXPECT_EQ(null_cell.error().message(), "type assertion to []byte failed");
  // These are, in order: bad JSON, a box of three numbers, a flat array, a string, and a box with
  // a string member.
  for (const char* bad : {"{", "[[1,2,3]]", "[1,2,3,4]", "\"x\"", "[[1,2,3,\"4\"]]"}) {
    EXPECT_FALSE(ValueCodec<ImageOcrBbox>::Decode(Cell{false, bad}, &got).ok()) << bad;
  }
}

TEST(Vector, TextForm) {
  // Unlike array literals, the vector text keeps an exponent form for tiny values.
  EXPECT_EQ(FormatVector({0.1f, -2.0f, 1e-8f}), "[0.1,-2,1e-08]");
  auto v = ParseVector("[0.1, -2,1e-08]");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (std::vector<float>{0.1f, -2.0f, 1e-8f}));
  EXPECT_TRUE(ParseVector("[]")->empty());
  // Braces are the array-literal form and are rejected here; vectors use square brackets.
  EXPECT_FALSE(ParseVector("{1,2}").ok());
  EXPECT_FALSE(ParseVector("[1,,2]").ok());
}

// JSON keys come out in field declaration order. Fields with no JSON form, here Embedding, are
// left out.
TEST(Records, JsonKeysInFieldOrder) {
  FileEmbedding e;
  e.ID = 3;
  e.FileID = 9;
  e.Status = "failed";
  EXPECT_EQ(e.ToJson().dump(),
            "{\"id\":3,\"createdAt\":0,\"updatedAt\":0,\"fileId\":9,\"status\":\"failed\","
            "\"error\":null,\"beginTime\":0,\"endTime\":0}");
  // A default record still writes every key, with zero, false or empty values.
  FileAddition a;
  EXPECT_EQ(a.ToJson().dump(),
            "{\"id\":0,\"createdAt\":0,\"updatedAt\":0,\"fileId\":0,\"scanPDF\":false,"
            "\"textEncode\":\"\"}");
  FileSystemBtrfs b;
  // The token set here must not appear in the JSON output.
  b.BtrfsToken.data = "secret";
  EXPECT_EQ(b.ToJson().dump(), "{\"id\":0,\"createdAt\":0,\"updatedAt\":0,\"uid\":\"\"}");
  VideoKeyframeCaptionEmbeddingV3 c;
  c.Text = "a cat";
  c.Embedding = {1, 2};
  EXPECT_EQ(c.ToJson().dump(),
            "{\"id\":0,\"createdAt\":0,\"updatedAt\":0,\"fileId\":0,\"uid\":\"\",\"caption\":"
            "\"a cat\",\"second\":\"\"}");
  ImageOcr o;
  // This key is capitalised as "Bbox", unlike the others, and an absent box list is null.
  EXPECT_EQ(o.ToJson().dump(),
            "{\"id\":0,\"createdAt\":0,\"updatedAt\":0,\"fileId\":0,\"uid\":\"\",\"text\":\"\","
            "\"confidence\":0.0,\"Bbox\":null}");
}

TEST(Records, ViewsJsonAndAccessors) {
  ViewVideoSubtitleEmbedding s;
  s.Score = 0.7f;
  s.StartSecond = 1.5;
  // In views the keys mix snake_case and camelCase, and an unset thumbnail list is null rather
  // than [].
  EXPECT_EQ(s.ToJson().dump(),
            "{\"id\":0,\"createdAt\":0,\"updatedAt\":0,\"fileId\":0,\"text\":\"\","
            "\"start_second\":1.5,\"end_second\":0.0,\"score\":0.7,\"thumbnail_urls\":null}");
  ViewBgem3EmbeddingGroup g;
  g.FileID = 4;
  g.Total = 12;
  EXPECT_EQ(g.GetFileId(), 4);
  EXPECT_EQ(g.GetTotal(), 12);
  // Unset array columns of this view write [] each.
  EXPECT_EQ(g.ToJson().dump(),
            "{\"id\":0,\"createdAt\":0,\"updatedAt\":0,\"fileId\":4,\"total\":12,"
            "\"text_chunkIndexs\":[],\"text_chunkTexts\":[],\"page_idxs\":[],\"scores\":[]}");
  ViewImageOcr o;
  // A default ViewImageOcr reports a total of 100, not 0.
  EXPECT_EQ(o.GetTotal(), 100);
  ViewFileMetadataAndFileEmbeddings v;
  v.FileEmbeddings.Status = "finish";
  v.FileMetadataRecord.Path = "a.txt";
  auto j = v.ToJson();
  // A view made of two records nests each under its own key, with file_embeddings first.
  EXPECT_EQ(j.begin().key(), "file_embeddings");
  EXPECT_EQ(j["file_metadata"]["path"], "a.txt");
  EXPECT_EQ(j["file_embeddings"]["status"], "finish");
}

TEST(Records, ExtensionListsKeepOrderAndDuplicates) {
  // The counts include duplicate entries, so these lists are not sets.
  EXPECT_EQ(VideoExtensions.size(), 10u);
  EXPECT_EQ(ImageExtensions.size(), 13u);
  EXPECT_EQ(OfficeExtensions.size(), 20u);
  EXPECT_EQ(TextExtensions.size(), 30u);
  EXPECT_EQ(std::count(TextExtensions.begin(), TextExtensions.end(), ".csv"), 2);
  EXPECT_EQ(std::count(TextExtensions.begin(), TextExtensions.end(), ".xml"), 2);
  EXPECT_EQ(VideoExtensions.front(), ".mp4");
  EXPECT_EQ(TextExtensions.back(), ".bat");
  EXPECT_EQ(OfficeExtensions[15], ".pdf");
}

// Columns are checked by name and SQL type in declaration order, and indexes by name in order.
TEST(Records, TablesColumnsAndIndexes) {
  const TableDef& t = FileMetadata::Schema().table;
  EXPECT_EQ(t.name, "file_metadata");
  std::vector<std::string> cols;
  for (const auto& c : t.columns) cols.push_back(c.name + " " + c.sql_type);
  EXPECT_EQ(cols, (std::vector<std::string>{"id bigserial", "created_at bigint", "updated_at bigint",
                                            "deleted_at bigint", "uid text", "path text",
                                            "name text", "mime text", "size bigint",
                                            "modify_time bigint", "sha256 text", "ext text"}));
  std::vector<std::string> idx;
  for (const auto& i : t.indexes) idx.push_back(i.name);
  EXPECT_EQ(idx, (std::vector<std::string>{"idx_file_metadata_id", "idx_file_metadata_deleted_at",
                                           "idx_file_metadata_uid_path"}));
  // The third index is composite, over uid and then path.
  EXPECT_EQ(t.indexes[2].columns, (std::vector<std::string>{"uid", "path"}));
  EXPECT_EQ(ImageOcr::Schema().table.name, "image_ocrs");
  EXPECT_EQ(FileSystemBtrfs::Schema().table.name, "file_system_btrfs");
  EXPECT_EQ(ImageEmbeddingV3::Schema().table.columns.back().sql_type, "vector(768)");
  // Column 7 of this table uses the decimal type.
  EXPECT_EQ(VideoSubtitleEmbeddingV3::Schema().table.columns[7].sql_type, "decimal");
}

}  // namespace
}  // namespace semsearch::store
