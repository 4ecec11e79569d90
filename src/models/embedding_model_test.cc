/*
 * Unit tests of the JSON request encoders and reply decoders, with no network involved. Each
 * encoder's output is compared as an exact string, so key order and escaping are part of what is
 * checked. Each decoder gets hand-written replies, including malformed ones that must yield an
 * error rather than a partial result. The OCR and video cases pin down how missing, null or empty
 * fields decode.
 */
#include "models/embedding_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace semsearch::models {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The comparison is a whole-string match, so a reordered key, added whitespace or an omitted field
// that has a default (the empty "text" here) fails the test.
TEST(EmbeddingModelTest, RequestsAreEncodedWithTheirKeysInOrder) {
  EXPECT_EQ(EncodeLangchainEmbedRequest({"", "/home/u/a.txt", 1024, 50}),
            R"({"text":"","file_path":"/home/u/a.txt","chunk_size":1024,"chunk_overlap":50})");
  // batch_size is passed in, not derived from the list: here one path and a batch of 1.
  EXPECT_EQ(EncodeImageEmbedRequest({{"/a.png"}, 1}), R"({"file_paths":["/a.png"],"batch_size":1})");
  EXPECT_EQ(EncodeVideoEmbedRequest({"/v.mp4"}), R"({"path":"/v.mp4"})");
  EXPECT_EQ(EncodeOpenAIEmbeddingRequest({"bge-m3", {"a", "b"}}),
            R"({"model":"bge-m3","input":["a","b"]})");
  EXPECT_EQ(EncodeVideoragTextEmbeddingRequest({{"cat"}}), R"({"texts":["cat"]})");
  EXPECT_EQ(EncodeJiebaReq({"猫"}), R"({"text":"猫"})");
}

// The 0xFF byte is not valid UTF-8. The encoder must still succeed and emit the three bytes EF BF
// BD (U+FFFD) in its place.
TEST(EmbeddingModelTest, InvalidUtf8InAPathIsReplacedNotAFailure) {
  std::string path = "/home/u/bad\xff.txt";
  EXPECT_EQ(EncodeVideoEmbedRequest({path}), "{\"path\":\"/home/u/bad\xEF\xBF\xBD.txt\"}");
}

// The second chunk has no metadata object but must still decode. Embedding numbers written as
// integers, such as -1, decode to floats.
TEST(EmbeddingModelTest, TextChunksDecode) {
  auto chunks = DecodeTextChunks(
      R"([{"index":0,"text":"a","embedding":[0.5,-1],"metadata":{"page_idx":3}},
          {"index":1,"text":"b","embedding":[1]}])");
  ASSERT_TRUE(chunks.ok()) << chunks.error().message();
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ((*chunks)[0].metadata.page_idx, 3);
  EXPECT_THAT((*chunks)[0].embedding, ElementsAre(0.5f, -1.0f));
  EXPECT_EQ((*chunks)[1].index, 1);
  EXPECT_EQ((*chunks)[1].metadata.page_idx, 0);  // absent metadata
  // A JSON null reply is an empty, successful list, not an error.
  auto none = DecodeTextChunks("null");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Each lambda returns true when decoding fails, and the loop reports any case that decoded by its
// name. Wrong JSON types count as failures: a string or fractional index, a string inside a
// vector, or an array where an object map is expected. Truncated text counts too.
TEST(EmbeddingModelTest, MalformedRepliesAreErrors) {
  struct Case {
    const char* name;
    std::function<bool()> fails;
  } cases[] = {
      {"not json", [] { return !DecodeTextChunks("<html>").ok(); }},
      {"object for chunk list", [] { return !DecodeTextChunks("{}").ok(); }},
      {"string index", [] { return !DecodeTextChunks(R"([{"index":"1"}])").ok(); }},
      {"fractional index", [] { return !DecodeTextChunks(R"([{"index":1.5}])").ok(); }},
      {"string in vector", [] { return !DecodeProcessImageRes(R"({"/a":["x"]})").ok(); }},
      {"array for image map", [] { return !DecodeProcessImageRes("[]").ok(); }},
      {"number caption", [] { return !DecodeProcessVideoRes(R"({"keyframe_embeddings2":{"1":2}})").ok(); }},
      {"data not array", [] { return !DecodeOpenAIEmbeddingResponse(R"({"data":{}})").ok(); }},
      {"words not array", [] { return !DecodeJiebaRes(R"({"words":"a"})").ok(); }},
      {"truncated", [] { return !DecodeOpenAIEmbeddingResponse(R"({"data":[)").ok(); }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.fails()) << c.name;
}

// confidence is compared as a double and each bbox entry is four integers. A present bbox leaves
// bbox_absent false.
TEST(EmbeddingModelTest, OcrReplyDecodes) {
  auto res = DecodeProcessImageOcrRes(
      R"({"results":[{"text":"Cat","confidence":0.93,"bbox":[[10,20,110,40],[1,2,3,4]]}]})");
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_EQ(res->results.size(), 1u);
  EXPECT_EQ(res->results[0].text, "Cat");
  EXPECT_DOUBLE_EQ(res->results[0].confidence, 0.93);
  ASSERT_EQ(res->results[0].bbox.size(), 2u);
  EXPECT_THAT(res->results[0].bbox[0], ElementsAre(10, 20, 110, 40));

  EXPECT_FALSE(res->results[0].bbox_absent);

  // An object without "results" is a reply with no text.
  auto empty = DecodeProcessImageOcrRes(R"({"detail":"nothing"})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->results.empty());
}

// bbox_absent is true only when the key is missing or null. An empty array counts as present with
// no boxes. A null element inside the array becomes an all-zero box, so later boxes keep their
// positions.
TEST(EmbeddingModelTest, OcrBoxesAbsentEmptyOrNull) {
  using Box = std::array<int64_t, 4>;
  struct Case {
    const char* line;
    bool absent;
    std::vector<Box> boxes;
  } cases[] = {
      {R"({"text":"a"})", true, {}},
      {R"({"text":"a","bbox":null})", true, {}},
      {R"({"text":"a","bbox":[]})", false, {}},
      {R"({"text":"a","bbox":[[1,2,3,4]]})", false, {{1, 2, 3, 4}}},
      {R"({"text":"a","bbox":[null,[5,6,7,8]]})", false, {{0, 0, 0, 0}, {5, 6, 7, 8}}},
  };
  for (const auto& c : cases) {
    // Each line is wrapped as the single element of "results", so only the bbox handling varies
    // between cases.
    auto res = DecodeProcessImageOcrRes(std::string(R"({"results":[)") + c.line + "]}");
    ASSERT_TRUE(res.ok()) << c.line << ": " << res.error().message();
    ASSERT_EQ(res->results.size(), 1u) << c.line;
    EXPECT_EQ(res->results[0].bbox_absent, c.absent) << c.line;
    EXPECT_EQ(res->results[0].bbox, c.boxes) << c.line;
  }
}

// The keyframe maps are keyed by the frame time as a string ("12.5"), and an integer end of 3
// decodes as 3.0.
TEST(EmbeddingModelTest, VideoReplyDecodes) {
  auto res = DecodeProcessVideoRes(R"({
      "path":"/v.mp4",
      "transcriptions":[{"text":"hello","start":1.5,"end":3,"embedding":[9]}],
      "keyframe_embeddings":{"12.5":[0.1,0.2]},
      "keyframe_embeddings2":{"12.5":"a cat"}})");
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->path, "/v.mp4");
  ASSERT_EQ(res->transcriptions.size(), 1u);
  EXPECT_DOUBLE_EQ(res->transcriptions[0].start, 1.5);
  EXPECT_DOUBLE_EQ(res->transcriptions[0].end, 3.0);
  EXPECT_THAT(res->keyframe_embeddings.at("12.5"), ElementsAre(0.1f, 0.2f));
  EXPECT_EQ(res->keyframe_embeddings2.at("12.5"), "a cat");
}

// The rerank result keeps the index into the submitted documents. Extra OpenAI fields such as
// "object" are accepted, and usage is read.
TEST(EmbeddingModelTest, RerankAndEmbeddingRepliesDecode) {
  auto rr = DecodeJinaAIRerankResponse(
      R"({"results":[{"index":1,"document":{"text":"b"},"relevance_score":0.75}]})");
  ASSERT_TRUE(rr.ok());
  ASSERT_EQ(rr->results.size(), 1u);
  EXPECT_EQ(rr->results[0].index, 1);
  EXPECT_FLOAT_EQ(rr->results[0].relevance_score, 0.75f);

  auto emb = DecodeOpenAIEmbeddingResponse(
      R"({"object":"list","data":[{"object":"embedding","embedding":[1,2],"index":0}],
          "model":"bge-m3","usage":{"prompt_tokens":2,"total_tokens":2}})");
  ASSERT_TRUE(emb.ok());
  EXPECT_EQ(emb->model, "bge-m3");
  EXPECT_EQ(emb->usage.total_tokens, 2);
  EXPECT_THAT(emb->data.at(0).embedding, ElementsAre(1.0f, 2.0f));
}

}  // namespace
}  // namespace semsearch::models
