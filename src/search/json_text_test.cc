// The reply text written directly must be byte for byte the text of the reply's JSON document
// dumped the way the router dumps every other reply.
#include "search/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "search/response.h"
#include "store/records.h"

namespace semsearch::search {
namespace {

// The reference text: compact, with UTF-8 kept and invalid bytes replaced, matching how the other
// replies are dumped.
std::string Dumped(const store::Json& j) {
  return j.dump(-1, ' ', false, store::Json::error_handler_t::replace);
}

// The text JsonText produces for one string value, quotes included.
std::string Written(std::string_view s) {
  JsonText w;
  w.String(s);
  return w.Take();
}

// Hand-picked strings covering each escape and the control characters. They also cover multibyte
// characters and each listed way UTF-8 can be ill-formed: bad lead byte, stray continuation,
// overlong, surrogate, too large, and cut short at the end or before ASCII, a quote or another
// lead byte.
TEST(JsonTextTest, StringsAreEscapedAsTheDocumentDumpsThem) {
  const std::vector<std::string> cases = {
      "",
      "plain words",
      "quote \" backslash \\ slash /",
      std::string("\x00\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x20\x7f", 11),
      "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80",  // 2-, 3- and 4-byte characters
      "\xE2\x80\xA8 line separator",
      "\xFF lone bad byte",
      "\x80 lone continuation",
      "\xC0\xAF overlong slash",
      "\xE0\x80\xAF overlong three",
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80 above the last code point",
      "\xF5\x80",
      "cut short \xE4\xB8",
      "cut short at the end \xF0\x9F\x98",
      "\xE4\xB8" "A broken then ASCII",
      "\xC3\xC3\xA9 broken then whole",
      "\xF0\x9F\x98\"quote after a cut",
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(testing::PrintToString(s));
    EXPECT_EQ(Written(s), Dumped(store::Json(s)));
  }
}

// Fuzzes the escaper against the library. The fixed seed makes any failure repeat, and ASSERT
// stops at the first mismatching string.
TEST(JsonTextTest, RandomBytesAreEscapedAsTheDocumentDumpsThem) {
  // Bytes around every boundary of the UTF-8 rules, mixed with plain ASCII.
  const unsigned char pool[] = {0x00, 0x07, 0x08, 0x0A, 0x1F, 0x22, 0x41, 0x5C, 0x7E, 0x7F,
                                0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4,
                                0xF5, 0xFE, 0xFF};
  std::mt19937 rng(12345);
  // Lengths 0 to 12 keep strings short, so sequences that are cut short, broken and followed by
  // new leads occur often.
  std::uniform_int_distribution<size_t> length(0, 12), pick(0, sizeof pool - 1);
  for (int n = 0; n < 50000; ++n) {
    std::string s;
    for (size_t i = length(rng); i > 0; --i) s.push_back(static_cast<char>(pool[pick(rng)]));
    ASSERT_EQ(Written(s), Dumped(store::Json(s))) << testing::PrintToString(s);
  }
}

// Floats go through a record's Score, so the float-to-JSON path the records use is compared as
// well as plain double output.
TEST(JsonTextTest, NumbersAreWrittenAsTheDocumentDumpsThem) {
  const std::vector<float> floats = {0.0f, -0.0f, 0.1f, 0.3f, 1.0f, 100.0f, 1e-7f, 1e-8f, 3e10f,
                                     0.123456789f, std::numeric_limits<float>::max(),
                                     std::numeric_limits<float>::min(),
                                     std::numeric_limits<float>::denorm_min(), -2.5f,
                                     std::nanf(""), std::numeric_limits<float>::infinity()};
  std::vector<float> all = floats;
  std::mt19937 rng(99);
  for (int n = 0; n < 20000; ++n) {
    // Random bit patterns reach NaNs, infinities, denormals and negative zero, which both sides
    // must write alike, non-finite values as null.
    uint32_t bits = static_cast<uint32_t>(rng());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    all.push_back(f);
  }
  for (float f : all) {
    store::ViewImageEmbedding r;
    r.Score = f;
    JsonText w;
    w.Record(r);
    ASSERT_EQ(w.Take(), Dumped(r.ToJson())) << f;
  }
  // Doubles at the edges: a magnitude near the top of the range, the smallest denormal, and
  // non-finite values.
  for (double d : {0.0, -1.5, 1e300, 5e-324, 0.1, 123456789.125, std::nan(""), -HUGE_VAL}) {
    JsonText w;
    w.Double(d);
    EXPECT_EQ(w.Take(), Dumped(store::Json(d))) << d;
  }
  // Both int64 ends; the minimum, with its sign, is the longest text the 24-byte buffer must hold.
  for (int64_t i : {int64_t{0}, int64_t{-1}, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max()}) {
    JsonText w;
    w.Int(i);
    EXPECT_EQ(w.Take(), Dumped(store::Json(i)));
  }
  JsonText w;
  // The largest uint64 does not fit int64, so it takes the Uint path and the library's
  // number_unsigned type.
  w.Uint(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(w.Take(), Dumped(store::Json(std::numeric_limits<uint64_t>::max())));
}

// A full file record with a negative timestamp and a name holding a non-ASCII letter and quotes,
// so record fields exercise escaping too.
store::FileMetadata File(uint64_t id, std::string path) {
  store::FileMetadata f;
  f.ID = id;
  f.CreatedAt = 1700000000;
  f.UpdatedAt = -1;
  f.UID = "alice";
  f.Path = path;
  f.Name = "n\xC3\xA4me \"quoted\"";
  f.Mime = "application/pdf";
  f.Size = 1 << 20;
  f.ModifyTime = 1699999999;
  f.Ext = ".pdf";
  return f;
}

template <typename Item>
void ExpectSameText(const SearchResponse<Item>& res) {
  EXPECT_EQ(res.ToJsonText(), Dumped(res.ToJson()));
}

// Wraps groups in a reply with a negative offset and tiny and zero timings. When words is set, it
// adds three keywords, the last holding an invalid byte.
template <typename Item>
SearchResponse<Item> Envelope(std::vector<SearchGroupResponse<Item>> groups, bool words) {
  SearchResponse<Item> res;
  res.Total = 7;
  res.Data = std::move(groups);
  res.Offset = -1;
  res.Limit = 100;
  res.Stat.QueryEmbedding = 0.001234567;
  res.Stat.Search = 1e-9;
  res.Stat.Rerank = 0;
  res.Stat.Words = 2.5;
  if (words) res.Words = std::vector<std::string>{"solar", "\xE5\xA4\xAA\xE9\x98\xB3", "bad \xFF"};
  return res;
}

// Covers each Item type the replies carry, with zero, one and two hits per group.
TEST(JsonTextTest, EveryReplyKindIsTheDocumentsText) {
  // No groups at all, with and without words.
  ExpectSameText(Envelope<store::ViewBgem3Embedding>({}, false));
  ExpectSameText(Envelope<store::ViewBgem3Embedding>({}, true));
  {
    // Words present but empty must be written as an empty array rather than null.
    SearchResponse<store::ViewBgem3Embedding> empty_words;
    empty_words.Words = std::vector<std::string>{};
    ExpectSameText(empty_words);
  }

  std::vector<SearchGroupResponse<store::ViewBgem3Embedding>> text;
  for (int g = 0; g < 3; ++g) {
    // Group g holds g hits, so the first group writes an empty data array.
    SearchGroupResponse<store::ViewBgem3Embedding> group{File(10 + g, "docs/f" + std::to_string(g)), {}};
    for (int i = 0; i < g; ++i) {  // the first group has no hits
      store::ViewBgem3Embedding item;
      item.FileID = 10 + g;
      item.TextChunkIndex = i;
      // Each chunk text ends in a cut-short sequence, so replacement also happens inside hit
      // records.
      item.TextChunkText = "chunk\n\t" + std::to_string(i) + " \xE4\xB8";
      item.PageIdx = -i;
      item.Score = 0.7f - 0.01f * static_cast<float>(i);
      item.RerankScore = i == 1 ? 0.98765f : 0.0f;
      group.Data.push_back(item);
    }
    text.push_back(std::move(group));
  }
  ExpectSameText(Envelope(std::move(text), true));

  std::vector<SearchGroupResponse<store::ViewImageEmbedding>> image;
  store::ViewImageEmbedding hit;
  hit.FileID = 5;
  hit.Total = 12;
  hit.Score = 0.25f;
  image.push_back({File(5, "Pictures/a.png"), {hit}});
  image.push_back({File(5, "Pictures/a.png"), {hit}});  // one file, two groups
  ExpectSameText(Envelope(std::move(image), false));

  std::vector<SearchGroupResponse<store::ViewImageOcr>> ocr;
  store::ViewImageOcr text_hit;
  text_hit.FileID = 6;
  text_hit.Text = "NO PARKING\r\nFIRE EXIT";
  text_hit.Confidence = 0.9312;
  ocr.push_back({File(6, "Pictures/sign.png"), {text_hit}});
  ExpectSameText(Envelope(std::move(ocr), false));

  std::vector<SearchGroupResponse<store::ViewVideoKeyframeEmbedding>> video;
  // One frame carries thumbnail addresses and the other leaves ThumbnailUrls at its default, so
  // both forms of the field are compared.
  store::ViewVideoKeyframeEmbedding frame, no_frame;
  frame.FileID = 8;
  frame.Second = "12.5";
  frame.Score = 0.61f;
  frame.ThumbnailUrls = std::vector<std::string>{"/thumbnail/image/abc/frame_12_0.jpg",
                                                 "/thumbnail/image/abc/frame_12_480.jpg"};
  no_frame.FileID = 8;
  no_frame.Second = "12";
  no_frame.Score = 0.3f;
  video.push_back({File(8, "Videos/v.mp4"), {frame, no_frame}});
  ExpectSameText(Envelope(std::move(video), false));

  std::vector<SearchGroupResponse<store::ViewVideoSubtitleEmbedding>> subtitle;
  store::ViewVideoSubtitleEmbedding line;
  line.FileID = 9;
  line.Text = "the old \"lighthouse\"";
  line.StartSecond = 10.2;
  line.EndSecond = 12.7;
  line.Score = 0.45f;
  // An explicitly empty list, set apart from the frame above that leaves the field at its default.
  line.ThumbnailUrls = std::vector<std::string>{};
  subtitle.push_back({File(9, "Videos/v.mp4"), {line}});
  ExpectSameText(Envelope(std::move(subtitle), false));
}

}  // namespace
}  // namespace semsearch::search
