// The stand-in model services, exercised through the service's own clients.
#include "model_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "core/strings.h"
#include "embedder.h"
#include "http/curl_client.h"
#include "http/multipart.h"
#include "http/testing/fake_server.h"
#include "models/image_embedding_service.h"
#include "models/jieba.h"
#include "models/langchain_embedding_service.h"
#include "models/openai_embedding.h"
#include "models/rerank.h"
#include "models/video_embedding_service.h"
#include "models/videorag_embedding.h"

namespace semsearch::devstack {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// True when the shell finds `program` on PATH. Tests that need an external tool skip without it.
bool Have(const std::string& program) {
  ProcessOptions p;
  p.argv = {"sh", "-c", "command -v " + program};
  auto r = SystemProcessRunner::Instance().Run(p);
  return r.ok() && r->Succeeded();
}

// Runs the command with a 60-second limit and reports only whether it ran and succeeded.
bool RunOk(std::vector<std::string> argv) {
  ProcessOptions p;
  p.argv = std::move(argv);
  p.timeout = std::chrono::seconds(60);
  auto r = SystemProcessRunner::Instance().Run(p);
  return r.ok() && r->Succeeded();
}

// A two-page PDF with one line of text on each page.
std::string TwoPagePdf(const std::string& first, const std::string& second) {
  // Objects are numbered by position: 1 is the catalog, 2 the page tree, 3 and 4 the pages, 5 and
  // 6 the content streams, 7 the font. The "N 0 R" references depend on that order.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 5 0 R "
      "/Resources << /Font << /F1 7 0 R >> >> >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 6 0 R "
      "/Resources << /Font << /F1 7 0 R >> >> >>",
  };
  for (const auto& text : {first, second}) {
    // The text goes into a PDF string literal as given. /Length is the exact byte count of this
    // stream.
    std::string stream = "BT /F1 12 Tf 20 100 Td (" + text + ") Tj ET";
    objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
                      "\nendstream");
  }
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Each object's byte offset is recorded before the object is appended, for the cross-reference
    // table.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  // Entry 0 is the head of the free list, so the table has one entry more than there are objects.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // Each entry is exactly 20 bytes: a 10-digit offset, generation 00000, the letter n and a
    // space-newline ending.
    std::snprintf(line, sizeof(line), "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One directory per process. Leftovers from an earlier run with the same pid are removed
    // first.
    dir_ = fs::temp_directory_path() / ("standin-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "frames");
    ModelServerOptions options;
    options.frame_cache = (dir_ / "frames").string();
    // The keyframe test below expects exactly this many frames when ffmpeg is present.
    options.max_keyframes = 4;
    models_ = std::make_unique<ModelServer>(options, SystemProcessRunner::Instance());
    models_->Register(server_.server());
    server_.Start();
    config_.rag_address = server_.Address();
    config_.video_rag_address = server_.Address();
    config_.jieba_address = server_.Address();
    config_.api_key = "sk-1234";
    std::string base = server_.Url();
    // Points the four base-URL variables at the fake server and reports every other variable as
    // unset.
    config_.getenv = [base](const char* name) {
      std::string n = name;
      return n == "OCR_BASE_URL" || n == "BGE_M3_BASE_URL" || n == "KEYWORD_BGE_M3_BASE_URL" ||
                     n == "BGE_RERANKER_BASE_URL"
                 ? base
                 : std::string();
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes `content` under the test directory, creating parent folders, and returns the full path.
  std::string Write(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  fs::path dir_;
  std::unique_ptr<ModelServer> models_;
  http::testing::FakeServer server_;
  http::CurlClient http_;
  models::ModelServiceConfig config_;
};

TEST_F(StandInTest, TextFilesAreChunkedWithOverlapAndEmbedded) {
  std::string text;
  // Adds numbered sentences until the text reaches 3000 bytes, so it has to split into several
  // chunks.
  for (int i = 0; text.size() < 3000; ++i) text += "sentence number " + std::to_string(i) + " about gardens. ";
  auto path = Write("Documents/long.txt", text);
  models::LangchainEmbeddingService svc(config_, http_);
  auto chunks = svc.GetTextEmbedding("", path);
  ASSERT_TRUE(chunks.ok()) << chunks.error().message();
  ASSERT_GE(chunks->size(), 3u);
  for (size_t i = 0; i < chunks->size(); ++i) {
    const auto& c = (*chunks)[i];
    EXPECT_EQ(c.index, static_cast<int64_t>(i));
    // The text is ASCII, so a limit of 1024 characters is also a limit of 1024 bytes.
    EXPECT_LE(c.text.size(), 1024u);
    EXPECT_EQ(c.embedding.size(), 1024u);
    EXPECT_EQ(c.metadata.page_idx, 0);
    if (i + 1 < chunks->size()) {
      // The next chunk starts with words from the end of this one.
      std::string next_head = (*chunks)[i + 1].text.substr(0, 20);
      EXPECT_THAT(c.text, HasSubstr(next_head));
    }
  }
  // Together the chunks cover the whole text.
  EXPECT_THAT(chunks->back().text, HasSubstr(text.substr(text.size() - 30, 25)));
}

TEST_F(StandInTest, PdfChunksCarryTheirPage) {
  // The test is skipped, not failed, when pdftotext is absent.
  if (!Have("pdftotext")) GTEST_SKIP() << "pdftotext is not installed";
  auto path = Write("Documents/two.pdf", TwoPagePdf("first page alpha", "second page beta"));
  models::LangchainEmbeddingService svc(config_, http_);
  auto chunks = svc.GetTextEmbedding("", path);
  ASSERT_TRUE(chunks.ok()) << chunks.error().message();
  // Each page's text is short, so each page gives one chunk that carries its own page index.
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ((*chunks)[0].text, "first page alpha");
  EXPECT_EQ((*chunks)[0].metadata.page_idx, 0);
  EXPECT_EQ((*chunks)[1].text, "second page beta");
  EXPECT_EQ((*chunks)[1].metadata.page_idx, 1);
}

TEST_F(StandInTest, MissingDocumentIsAServiceError) {
  models::LangchainEmbeddingService svc(config_, http_);
  auto chunks = svc.GetTextEmbedding("", (dir_ / "nope.txt").string());
  ASSERT_FALSE(chunks.ok());
  // The client reports the server's 500 as an error that includes the status code.
  EXPECT_THAT(chunks.error().message(), HasSubstr("unexpected status: code: 500"));
}

TEST_F(StandInTest, ImagesAndQueryTextsShareOneSpace) {
  // These files are not images. The test relies on their file-name words, so "red bicycle" matches
  // only the first file.
  auto bike = Write("Pictures/red-bicycle.png", "not really a png");
  auto cake = Write("Pictures/chocolate-cake.png", "not really a png");
  models::ImageEmbeddingService svc(config_, http_);
  auto res = svc.GetImageEmbedding({bike, cake});
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_EQ(res->size(), 2u);
  ASSERT_EQ(res->at(bike).size(), 768u);
  auto query = models::GetVideoRagTextEmbedding(config_, http_, "red bicycle");
  ASSERT_TRUE(query.ok()) << query.error().message();
  ASSERT_EQ(query->size(), 768u);
  // The query shares both words with one name and none with the other. The 0.2 margin leaves room
  // for hash collisions.
  EXPECT_GT(Cosine(*query, res->at(bike)), Cosine(*query, res->at(cake)) + 0.2f);
}

TEST_F(StandInTest, OcrReadsTextInAnImage) {
  if (!Have("tesseract") || !Have("ffmpeg")) GTEST_SKIP() << "tesseract or ffmpeg missing";
  auto path = (dir_ / "sign.png").string();
  // Renders "OPEN DAILY" in black on a white 640×200 frame, giving tesseract one clear line to
  // read.
  ASSERT_TRUE(RunOk({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=white:s=640x200:d=1",
                     "-vf",
                     "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:"
                     "text='OPEN DAILY':fontsize=64:fontcolor=black:x=40:y=60",
                     "-frames:v", "1", path}));
  models::ImageEmbeddingService svc(config_, http_);
  auto ocr = svc.GetImageOcr(path);
  ASSERT_TRUE(ocr.ok()) << ocr.error().message();
  ASSERT_EQ(ocr->results.size(), 1u);
  EXPECT_EQ(ocr->results[0].text, "OPEN DAILY");
  EXPECT_GT(ocr->results[0].confidence, 0.5);
  ASSERT_EQ(ocr->results[0].bbox.size(), 1u);
  // The box is left, top, right, bottom, so its first number must be less than its third.
  EXPECT_LT(ocr->results[0].bbox[0][0], ocr->results[0].bbox[0][2]);
}

TEST_F(StandInTest, VideosGetKeyframesCaptionsAndSubtitles) {
  auto video = (dir_ / "Videos/beach-day.mp4").string();
  fs::create_directories(dir_ / "Videos");
  // Without ffmpeg the video is a placeholder file. The subtitle and caption checks still run;
  // only the frame checks need a real video.
  bool have_ffmpeg = Have("ffmpeg") && Have("ffprobe");
  if (have_ffmpeg) {
    ASSERT_TRUE(RunOk({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=s=160x120:d=9",
                       "-pix_fmt", "yuv420p", video}));
  } else {
    Write("Videos/beach-day.mp4", "not a video");
  }
  // The sidecar sits next to the video with the same stem, which is where ReadSidecarSrt looks.
  Write("Videos/beach-day.srt",
        "1\n00:00:01,000 --> 00:00:02,500\nhello from the beach\n\n"
        "2\n00:00:03,000 --> 00:00:04,200\nwaves and sand\n");
  models::VideoEmbeddingService svc(config_, http_);
  auto res = svc.GetVideoEmbedding(video);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->path, video);
  ASSERT_EQ(res->transcriptions.size(), 2u);
  EXPECT_EQ(res->transcriptions[1].text, "waves and sand");
  EXPECT_DOUBLE_EQ(res->transcriptions[1].start, 3.0);
  // Cue times come straight from the SRT: 00:00:04,200 is 4.2 seconds.
  EXPECT_DOUBLE_EQ(res->transcriptions[1].end, 4.2);
  EXPECT_EQ(res->transcriptions[0].embedding.size(), 1024u);

  ASSERT_FALSE(res->keyframe_embeddings.empty());
  EXPECT_EQ(res->keyframe_embeddings.size(), res->keyframe_embeddings2.size());
  EXPECT_EQ(res->keyframe_captions.size(), res->keyframe_embeddings2.size());
  for (const auto& c : res->keyframe_captions) {
    EXPECT_EQ(c.embedding.size(), 1024u);
    // Each caption carries the video's file-name words, with "beach-day" split into "beach day".
    EXPECT_THAT(c.caption, HasSubstr("beach day"));
  }
  if (!have_ffmpeg) return;
  // This matches max_keyframes as set in SetUp.
  EXPECT_EQ(res->keyframe_embeddings.size(), 4u);
  // Each keyframe second has a fraction, and its frame lies in the cache under the MD5 of the path.
  const fs::path frames = dir_ / "frames" / Md5Hex(video);
  for (const auto& [second, vec] : res->keyframe_embeddings) {
    EXPECT_EQ(vec.size(), 768u);
    double t = std::stod(second);
    // A whole-number second would mean the fractional part of the time was lost.
    EXPECT_NE(t, std::floor(t)) << second;
    long ms = std::lround(t * 1000);
    // The frame name splits the milliseconds into seconds and remainder: 2.25 s gives 2250 ms and
    // frame_2_250.jpg.
    auto frame = frames / ("frame_" + std::to_string(ms / 1000) + "_" + std::to_string(ms % 1000) + ".jpg");
    EXPECT_TRUE(fs::is_regular_file(frame)) << frame;
  }
}

TEST_F(StandInTest, SidecarSubtitlesAreNeverReadThroughALink) {
  const std::string secret = Write("elsewhere/secret.srt", "1\n00:00:01,000 --> 00:00:02,000\nzebra quantum\n");
  const std::string srt = "1\n00:00:01,000 --> 00:00:02,000\nharbour lights\n";
  Write("Videos/own.mp4", "v");
  Write("Videos/own.srt", srt);
  Write("Videos/linked.mp4", "v");
  // linked.srt is a symbolic link to a file outside the video directory.
  fs::create_symlink(secret, dir_ / "Videos" / "linked.srt");
  Write("Videos/linked2.mp4", "v");
  fs::create_symlink(secret, dir_ / "Videos" / "linked2.mp4.srt");
  // A video reached through a linked directory finds the sidecar in the real directory.
  fs::create_symlink(dir_ / "Videos", dir_ / "alias");
  struct Case {
    std::string video, want;
  } cases[] = {{(dir_ / "Videos/own.mp4").string(), srt},
               {(dir_ / "alias/own.mp4").string(), srt},
               {(dir_ / "Videos/linked.mp4").string(), ""},
               {(dir_ / "Videos/linked2.mp4").string(), ""},
               {(dir_ / "Videos/none.mp4").string(), ""}};
  // Only the real sidecar next to own.mp4 is read, through either path. Links and a missing file
  // both give "".
  for (const auto& c : cases) EXPECT_EQ(ReadSidecarSrt(c.video), c.want) << c.video;

  models::VideoEmbeddingService svc(config_, http_);
  auto res = svc.GetVideoEmbedding((dir_ / "Videos/linked.mp4").string());
  ASSERT_TRUE(res.ok()) << res.error().message();
  // The service sees no subtitles for a video whose sidecar is a link.
  EXPECT_TRUE(res->transcriptions.empty());
}

TEST_F(StandInTest, SimilarTextsScoreHigherThanUnrelatedOnes) {
  struct Case {
    const char* query;
    const char* related;
    const char* unrelated;
  } cases[] = {
      {"pancake recipe", "Mix flour, milk and eggs for the pancakes.", "Pump the bicycle tyre to 4 bar."},
      {"flat tire", "Fixing a flat tyre: find the puncture in the tire.", "Plant tomatoes in May."},
      {"meeting notes", "Notes from the meeting on Monday", "Chocolate cake with cream"},
      {"红色汽车", "一辆红色的汽车", "今天天气很好"},
  };
  // Each CJK character is a word of its own, so the last case's query shares single characters
  // with its related text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto q = models::GetOpenAIBgem3Embedding(config_, http_, c.query);
    auto client = models::NewOpenAIEmbeddingClient(http_, server_.Url(), "k", std::chrono::seconds(5));
    auto docs = client.CreateEmbedding("bge-m3", {c.related, c.unrelated});
    ASSERT_TRUE(q.ok() && docs.ok());
    ASSERT_EQ(q->size(), 1024u);
    ASSERT_EQ(docs->data.size(), 2u);
    EXPECT_EQ(docs->data[1].index, 1);
    float related = Cosine(*q, docs->data[0].embedding);
    float unrelated = Cosine(*q, docs->data[1].embedding);
    // Related texts must beat unrelated ones by a margin, not just tie with them.
    EXPECT_GT(related, unrelated + 0.05f);
    // Related texts pass the text search's distance limit (0.7), unrelated ones do not.
    EXPECT_LT(1 - related, 0.7f);
    // Unrelated texts sit near the 0.23 baseline, a distance of about 0.77, which is beyond the
    // limit.
    EXPECT_GT(1 - unrelated, 0.7f);
  }
}

TEST_F(StandInTest, RerankOrdersPassagesAndKeywordsCutTheQuery) {
  auto reranker = models::NewCrossEncoderReranker(config_, http_);
  auto res = reranker.Rerank("bicycle repair", {"chocolate cake", "repair a bicycle chain", "garden"});
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_EQ(res->results.size(), 3u);
  // Index 1 is the only passage that shares both query words.
  EXPECT_EQ(res->results[0].index, 1);
  EXPECT_GT(res->results[0].relevance_score, res->results[1].relevance_score);

  auto words = models::JiebaCut(config_, http_, "Red cars in the city");
  ASSERT_TRUE(words.ok()) << words.error().message();
  // The words are lower-cased, and "in" and "the" are dropped as stop words.
  EXPECT_THAT(*words, ::testing::ElementsAre("red", "cars", "city"));
}

TEST_F(StandInTest, SubtitlesAndTranscriptions) {
  auto video = Write("Videos/talk.mp4", "not a video");
  Write("Videos/talk.srt", "1\n00:00:01,000 --> 00:00:02,000\nhi there\n");
  // A hand-built JSON request to the subtitle endpoint, carrying the video path.
  auto sub = http_.Do(http::Request::Post(server_.Url("/get_video_subtitle"),
                                          R"({"path":")" + video + R"(","lang_code":"","format":"srt"})",
                                          {{"Content-Type", "application/json"}}));
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub->status, 200);
  // The answer ends with a blank line after the cue, one newline more than the file holds.
  EXPECT_EQ(sub->body, "1\n00:00:01,000 --> 00:00:02,000\nhi there\n\n");

  http::MultipartBody form;
  ASSERT_TRUE(form.WriteField("temperature", "0.0").ok());
  ASSERT_TRUE(form.WriteField("response_format", "verbose_json").ok());
  ASSERT_TRUE(form.WriteField("stream", "false").ok());
  std::string audio(100000, 'a');
  size_t sent = 0;
  // Feeds the 100000 bytes in pieces of at most `len`. Returning 0 once everything has been sent
  // ends the upload.
  form.SetStream("file", "audio.mp3", [&](char* buf, size_t len) -> Result<size_t> {
    size_t n = std::min(len, audio.size() - sent);
    std::memcpy(buf, audio.data() + sent, n);
    sent += n;
    return n;
  });
  http::Request req;
  req.method = "POST";
  req.url = server_.Url("/v1/audio/transcriptions");
  req.headers = {{"Content-Type", form.ContentType()}};
  req.body_source = form.Source();
  auto tr = http_.Do(std::move(req));
  ASSERT_TRUE(tr.ok()) << tr.error().message();
  EXPECT_EQ(tr->status, 200);
  auto j = nlohmann::json::parse(tr->body);
  // The reply names the upload and its size, which shows that the whole stream arrived.
  EXPECT_THAT(j["text"].get<std::string>(), HasSubstr("audio.mp3 (100000 bytes)"));
  // The temperature form field comes back as the string it was sent as.
  EXPECT_EQ(j["temperature"], "0.0");
  EXPECT_EQ(j["segments"].size(), 1u);
}

TEST(EmbedderTest, UnitLengthDeterministicAndWordBased) {
  auto a = Embed("Red Bicycle", kImageDims);
  ASSERT_EQ(a.size(), static_cast<size_t>(kImageDims));
  // Case does not change the vector, because words are lower-cased before hashing.
  EXPECT_EQ(a, Embed("red bicycle", kImageDims));
  EXPECT_NEAR(Cosine(a, a), 1.0f, 1e-5);
  double norm = 0;
  for (float x : a) norm += x * x;
  EXPECT_NEAR(norm, 1.0, 1e-5);
  // Empty text and white space both have no words, so both take the same fallback vector.
  EXPECT_EQ(Embed("", kTextDims), Embed("  ", kTextDims));  // empty texts share one direction
  // Words with nothing in common should land near the baseline. The 0.08 tolerance allows for
  // bucket collisions.
  EXPECT_NEAR(Cosine(Embed("alpha", kTextDims), Embed("zulu", kTextDims)), kBaseline, 0.08);
  // The stop words "The" and "and" are dropped, punctuation splits words, and digits stay.
  EXPECT_THAT(Words("The Pancakes, and 2 EGGS!"), ::testing::ElementsAre("pancakes", "2", "eggs"));
}

TEST(SplitTextTest, RespectsSizeOverlapAndPages) {
  std::string page(2500, 'x');
  // Every tenth byte is a space, which gives the splitter places to break.
  for (size_t i = 9; i < page.size(); i += 10) page[i] = ' ';
  auto chunks = SplitText({page, "short second page"}, 1024, 50);
  // 2500 characters at a size of 1024 with an overlap of 50 need three chunks on page 0. The
  // second page is one chunk.
  ASSERT_EQ(chunks.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_LE(chunks[i].text.size(), 1024u);
    EXPECT_EQ(chunks[i].page, 0);
  }
  EXPECT_EQ(chunks[3].text, "short second page");
  EXPECT_EQ(chunks[3].page, 1);
  // Multi-byte text is cut between characters, never inside one.
  std::string cjk;
  // Each "汉" is three bytes, and there is no white space to break at.
  for (int i = 0; i < 1500; ++i) cjk += "汉";
  auto cut = SplitText({cjk}, 1024, 50);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].text.size(), 1024u * 3);
  // The second chunk starts 50 characters before the first one ends: 1500 − 1024 + 50 = 526
  // characters, which is 1578 bytes.
  EXPECT_EQ(cut[1].text.size(), (1500u - 1024u + 50u) * 3);
}

TEST(ParseSrtTest, ReadsCues) {
  // Mixes CRLF line ends with a dot before the milliseconds, so both forms are read.
  auto cues = ParseSrt("1\r\n00:01:02,500 --> 00:01:04,000\r\nline one\r\nline two\r\n\r\n2\n00:01:05.000 --> 00:01:06.000\nnext\n");
  ASSERT_EQ(cues.size(), 2u);
  // 00:01:02,500 is 60 + 2 + 0.5 = 62.5 seconds. The cue's two text lines are joined with a space.
  EXPECT_DOUBLE_EQ(cues[0].start, 62.5);
  EXPECT_EQ(cues[0].text, "line one line two");
  EXPECT_DOUBLE_EQ(cues[1].end, 66.0);
}

TEST(Md5HexTest, KnownDigest) {
  // The standard MD5 digest of empty input.
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  // Any input gives 32 hex characters.
  EXPECT_EQ(Md5Hex("/kstapp/run/mnt/home/alice/Videos/a.mp4").size(), 32u);
}

}  // namespace
}  // namespace semsearch::devstack
