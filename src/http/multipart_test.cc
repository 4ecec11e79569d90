/*
 * Checks multipart bodies both as raw bytes and as a real server parses them. The fixture runs a
 * fake server whose /ocr handler parses each upload with the library's multipart reader. Under a
 * mutex, the handler records the content type, the parts, whether the body was read to its end,
 * and a count of handled requests. Tests post through the curl client and then inspect those
 * fields. SplitParts parses a raw body on its own, so the byte layout is checked without the
 * server.
 */
#include "http/multipart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "http/curl_client.h"
#include "http/testing/fake_server.h"

namespace semsearch::http {
namespace {

using ::testing::HasSubstr;

// One part of a raw body: the header lines without the blank line that ends them, and the bytes up
// to the next delimiter.
struct Part {
  std::string headers;  // raw header block
  std::string content;
};

// Splits a raw multipart body on `boundary`; fails the test on a malformed body.
std::vector<Part> SplitParts(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delim = "--" + boundary;
  // The first delimiter must open the body, because no CRLF is written before the first one.
  size_t pos = body.find(delim);
  EXPECT_EQ(pos, 0u) << "body must start with the boundary";
  for (;;) {
    pos += delim.size();
    // A delimiter followed by "--\r\n" is the closing one. Any other delimiter must be followed by
    // CRLF and a part.
    if (body.compare(pos, 4, "--\r\n") == 0) {
      EXPECT_EQ(pos + 4, body.size()) << "nothing may follow the closing boundary";
      break;
    }
    EXPECT_EQ(body.compare(pos, 2, "\r\n"), 0);
    pos += 2;
    size_t header_end = body.find("\r\n\r\n", pos);
    // A part's content ends at CRLF plus the delimiter. That CRLF belongs to the delimiter, not to
    // the content.
    size_t next = body.find("\r\n" + delim, pos);
    if (header_end == std::string::npos || next == std::string::npos) {
      ADD_FAILURE() << "truncated part";
      break;
    }
    parts.push_back({body.substr(pos, header_end - pos),
                     body.substr(header_end + 4, next - header_end - 4)});
    // Skips the CRLF, so pos sits at the next delimiter for the next round.
    pos = next + 2;
  }
  return parts;
}

class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test binaries running at the same time out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() / ("multipart-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    server_->Post("/ocr", [this](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
      std::vector<httplib::MultipartFormData> parts;
      // The reader's first callback opens each part and the second appends bytes to the part just
      // opened. The return value tells whether the whole body was read.
      const bool whole = reader(
          [&](const httplib::MultipartFormData& part) {
            parts.push_back(part);
            return true;
          },
          [&](const char* data, size_t n) {
            parts.back().content.append(data, n);
            return true;
          });
      // The results are published under mu_ and the waiter is woken, because the tests read them
      // from another thread.
      std::lock_guard<std::mutex> lock(mu_);
      content_type_ = req.get_header_value("Content-Type");
      parts_ = parts;
      last_body_whole_ = whole;
      ++handled_;
      handled_cv_.notify_all();
      // 207 is an unusual success status, so tests can see that the reply is passed through
      // unchanged.
      res.status = 207;
      res.set_content("{\"results\":[]}", "application/json");
    });
    server_.Start();
  }
  void TearDown() override {
    // The handler writes the fields below, also for an upload whose client has already given
    // up: the server stops (and its handlers end) before they go away.
    server_.Stop();
    std::filesystem::remove_all(dir_);
  }

  std::string WriteFile(const std::string& name, const std::string& content) {
    auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Waits until the server's handler has run `n` times in all. The limit only guards against a
  // hang; it measures nothing.
  bool WaitForHandled(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is checked under the lock, so a count reached before the wait starts is still
    // seen.
    return handled_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return handled_ >= n; });
  }

  std::filesystem::path dir_;
  CurlClient client_;
  testing::FakeServer server_;
  std::mutex mu_;  // guards the fields below, which the server's handler writes
  std::condition_variable handled_cv_;
  std::string content_type_;
  std::vector<httplib::MultipartFormData> parts_;  // as the server parsed them, in order
  bool last_body_whole_ = false;  // whether the server read the last body to its end
  int handled_ = 0;
};

TEST_F(MultipartTest, FieldsComeFirstThenTheFilePart) {
  std::string content(200000, '\0');
  // Byte i is i*7 truncated to char, so the file holds NULs, CR, LF and other binary values that
  // must arrive unchanged.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  // The space in the name must survive in the filename parameter.
  auto path = WriteFile("photo 1.png", content);

  std::vector<FieldFn> fields = {
      [](MultipartBody& f) { return f.WriteField("temperature", "0.0"); },
      [](MultipartBody& f) { return f.WriteField("stream", ""); },
  };
  auto res = PostMultipart(client_, server_.Url("/ocr"), path, fields);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 207);  // returned as it came
  EXPECT_EQ(res->body, "{\"results\":[]}");

  std::lock_guard<std::mutex> lock(mu_);
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(content_type_.rfind(prefix, 0), 0u) << content_type_;
  // Only a lower bound is checked here; MultipartBody itself draws sixty characters.
  EXPECT_GE(content_type_.size() - prefix.size(), 30u);
  ASSERT_EQ(parts_.size(), 3u);
  EXPECT_EQ(parts_[0].name, "temperature");
  EXPECT_EQ(parts_[0].filename, "");
  EXPECT_EQ(parts_[0].content, "0.0");
  EXPECT_EQ(parts_[1].name, "stream");
  EXPECT_EQ(parts_[1].content, "");
  EXPECT_EQ(parts_[2].name, "file");
  EXPECT_EQ(parts_[2].filename, "photo 1.png");
  EXPECT_EQ(parts_[2].content_type, "application/octet-stream");
  EXPECT_EQ(parts_[2].content, content);
}

// The exact bytes: every part opened by the boundary, fields then the file, then the closing one.
TEST_F(MultipartTest, BodyBytesAreWellFormed) {
  // The content holds CRLF and "--", so a writer or parser that confused content with a delimiter
  // would break the split.
  auto path = WriteFile("a.txt", "hello\r\n--not a boundary");
  MultipartBody form;
  ASSERT_TRUE(form.WriteField("response_format", "verbose_json").ok());
  form.SetFile("file", "a.txt", path);
  auto source = form.Source();
  std::string body;
  char buf[7];  // small reads cross every piece boundary
  for (;;) {
    auto n = source(buf, sizeof(buf));
    ASSERT_TRUE(n.ok()) << n.error().message();
    // A zero count marks the end of the body.
    if (*n == 0) break;
    body.append(buf, *n);
  }
  auto parts = SplitParts(body, form.boundary());
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].headers, "Content-Disposition: form-data; name=\"response_format\"");
  EXPECT_EQ(parts[0].content, "verbose_json");
  EXPECT_EQ(parts[1].headers,
            "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
            "Content-Type: application/octet-stream");
  EXPECT_EQ(parts[1].content, "hello\r\n--not a boundary");
}

TEST_F(MultipartTest, EachBodyHasItsOwnBoundary) {
  MultipartBody a, b;
  // Each boundary is drawn independently.
  EXPECT_NE(a.boundary(), b.boundary());
  EXPECT_EQ(a.ContentType(), "multipart/form-data; boundary=" + a.boundary());
}

TEST_F(MultipartTest, FileThatCannotBeOpenedFailsTheSend) {
  const std::string missing = (dir_ / "missing.png").string();
  // No field writers are given, so the file stage's open failure comes back as the send's error.
  auto res = PostMultipart(client_, server_.Url("/ocr"), missing);
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().message(), HasSubstr("failed to open file: "));
  // The reason is strerror's text with its first letter lowered.
  EXPECT_THAT(res.error().message(), HasSubstr("open " + missing + ": no such file or directory"));
}

TEST_F(MultipartTest, FieldWriterErrorFailsTheSend) {
  auto path = WriteFile("a.png", "x");
  // A failing writer stops PostMultipart before any request is made.
  std::vector<FieldFn> fields = {[](MultipartBody&) -> Status { return Error("bad field"); }};
  auto res = PostMultipart(client_, server_.Url("/ocr"), path, fields);
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.error().message(), HasSubstr("failed to write field: bad field"));
}

TEST_F(MultipartTest, StreamedPartCopiesTheSourceAndReportsItsErrors) {
  // A source that yields three pieces then ends.
  int calls = 0;
  MultipartBody form;
  ASSERT_TRUE(form.WriteField("vad_filter", "true").ok());
  // Each call writes one digit and counts up. The fourth call returns 0, which ends the part with
  // "012".
  form.SetStream("file", "audio.mp3", [&](char* buf, size_t len) -> Result<size_t> {
    if (calls >= 3) return size_t{0};
    buf[0] = static_cast<char>('0' + calls++);
    return size_t{1};
  });
  Request req;
  req.method = "POST";
  req.url = server_.Url("/ocr");
  req.headers = {{"Content-Type", form.ContentType()}};
  req.body_source = form.Source();
  auto res = client_.Do(std::move(req));
  ASSERT_TRUE(res.ok()) << res.error().message();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ASSERT_EQ(parts_.size(), 2u);
    EXPECT_EQ(parts_[0].name, "vad_filter");
    EXPECT_EQ(parts_[0].content, "true");
    EXPECT_EQ(parts_[1].name, "file");
    EXPECT_EQ(parts_[1].filename, "audio.mp3");
    EXPECT_EQ(parts_[1].content, "012");
  }

  // A source that fails on its first call, with no text fields before it.
  MultipartBody broken;
  broken.SetStream("file", "audio.mp3",
                   [](char*, size_t) -> Result<size_t> { return Error("connection reset"); });
  Request req2;
  req2.method = "POST";
  req2.url = server_.Url("/ocr");
  req2.headers = {{"Content-Type", broken.ContentType()}};
  req2.body_source = broken.Source();
  auto res2 = client_.Do(std::move(req2));
  ASSERT_FALSE(res2.ok());
  // The source's error ends the send, and it is reported wrapped by the file-copy message.
  EXPECT_THAT(res2.error().message(), HasSubstr("failed to copy file content: connection reset"));
  // The server side of the aborted upload may still be running: it sees a body that ends early,
  // never a complete form.
  ASSERT_TRUE(WaitForHandled(2));
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_FALSE(last_body_whole_);
}

TEST_F(MultipartTest, QuotesInNamesAreEscaped) {
  auto path = WriteFile("x.png", "x");
  MultipartBody form;
  // The filename carries a quote and a CRLF that would otherwise start an extra header line.
  form.SetFile("file", "we\"ird\r\nX-Injected: 1.png", path);
  auto source = form.Source();
  char buf[4096];
  // The first call returns only the head, because the producer fills a call from one stage and the
  // head is shorter than the buffer.
  auto n = source(buf, sizeof(buf));
  ASSERT_TRUE(n.ok());
  std::string head(buf, *n);
  // The quote is escaped with a backslash and the line break is percent-encoded, which keeps the
  // file name inside one header line.
  EXPECT_THAT(head, HasSubstr("filename=\"we\\\"ird%0D%0AX-Injected: 1.png\""));
}

}  // namespace
}  // namespace semsearch::http
