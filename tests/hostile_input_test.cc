// Hostile requests to every route of the real service: malformed and oversized bodies, wrong
// types, odd bytes in targets and headers, traversal and link tricks, SQL metacharacters, odd user
// headers. Each must get its expected status from a service that stays up, opens nothing outside
// the caller's home, and leaves the stored data as it was when the request is refused.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "raw_http.h"
#include "stack.h"

namespace semsearch::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Counts opens of the files it watches (by any process: the service or a stand-in it was
// tricked into sending a path to).
class OpenWatch {
 public:
  // Non-blocking, so that Events() can empty the queue and stop when nothing is left instead of
  // blocking.
  OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenWatch() { ::close(fd_); }
  // IN_ACCESS adds reads to opens. A failed watch returns false, and the test asserts on that
  // before sending any case.
  bool Watch(const std::string& path) { return ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS) >= 0; }
  // Counts events, not distinct opens: one open followed by a read gives 2. The test only needs to
  // know whether the count is zero.
  int Events() {
    int count = 0;
    // Aligned so the inotify_event casts are valid. Each record is the fixed header followed by
    // e->len name bytes, so p moves forward by their sum.
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // A negative n, as when the non-blocking queue is empty, or zero ends the drain.
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        ++count;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count;
  }

 private:
  int fd_;
};

// Cases are filled by aggregate initialisation in field order. Status has no default, so every
// entry must give it, while content type, bob's header and changes_data can be left to their
// defaults.
struct Case {
  std::string name;
  std::string method;
  std::string target;  // sent exactly as written
  std::string body;
  std::string content_type = "application/json";
  Headers headers = {{"X-Zq-User-Id", "bob"}};
  int status;
  bool changes_data = false;  // a request that is meant to store something
};

// Repeat(R"({"pattern":"x"},)", 1000) makes 1000 pattern objects. With the closing
// {"pattern":"y"}, the "too many patterns" case sends 1001.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

class HostileInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Stack::Configured()) GTEST_SKIP() << "SEMSEARCH_TEST_PG* not set";
    outside_ = stack_.dir() / "outside";
    fs::create_directories(outside_);
    std::ofstream(outside_ / "secret.txt") << "outside secret";
    const std::string bob = stack_.home("bob");
    fs::create_directories(bob + "/Documents");
    std::ofstream(bob + "/Documents/garden.txt") << "tomatoes and basil";
    // escape.txt links from bob's home to the file outside. to-alice is a relative directory link:
    // from bob/Documents, "../../alice" reaches alice's home beside bob's.
    fs::create_symlink(outside_ / "secret.txt", bob + "/Documents/escape.txt");
    fs::create_directories(stack_.home("alice"));
    std::ofstream(stack_.home("alice") + "/private.txt") << "alice only";
    fs::create_directory_symlink("../../alice", bob + "/Documents/to-alice");
    // A frame in the video cache that is really a link out of it.
    frame_dir_ = "0123456789abcdef0123456789abcdef";
    // The frame file inside the video cache is a link to the file outside, so serving it would
    // mean following a link out of the cache.
    fs::create_directories(stack_.dir() / "videorag" / frame_dir_);
    fs::create_symlink(outside_ / "secret.txt", stack_.dir() / "videorag" / frame_dir_ / "frame_1_0.jpg");
    ASSERT_TRUE(stack_.Start()) << stack_.ServiceOutput();
  }

  // A fingerprint of the settings, catalogue and embedding status rows, plus the count of vector
  // rows. Rows are ordered by id, so the same data always gives the same md5 and any stored change
  // alters it.
  std::string Digest() {
    return stack_.Sql(
        "SELECT md5(concat_ws('|', (SELECT string_agg(t::text, ',' ORDER BY id) FROM user_configs t), "
        "(SELECT string_agg(t::text, ',' ORDER BY id) FROM file_metadata t), "
        "(SELECT string_agg(t::text, ',' ORDER BY id) FROM file_embeddings t), "
        "(SELECT count(*) FROM bgem3_embeddings)))");
  }

  // Uploads a file for `uid` and waits until it has been processed; returns its catalogue id.
  // (Uploads are stored under a fresh UUID name.)
  std::string UploadAndWait(const std::string& uid, const std::string& name, const std::string& text) {
    httplib::MultipartFormDataItems items = {{"file", text, name, "text/plain"}};
    auto res = stack_.Client().Post("/file/upload", Stack::As(uid), items);
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
    std::string id;
    EXPECT_TRUE(Stack::Eventually(
        [&] {
          // Matches only finished uploads under a UUID-shaped .txt name for this uid. The id comes
          // back as text and stays empty until processing ends.
          id = stack_.Sql("SELECT m.id FROM file_metadata m JOIN file_embeddings e ON e.file_id = m.id "
                          "WHERE m.uid = '" + uid + "' AND m.path ~ '^[0-9a-f-]{36}\\.txt$' AND e.status = 'finish'");
          return !id.empty();
        },
        120s))
        << stack_.Sql("SELECT m.uid, m.path, e.status, e.error FROM file_metadata m LEFT JOIN file_embeddings e ON e.file_id = m.id");
    return id;
  }

  Stack stack_;
  fs::path outside_;
  std::string frame_dir_;
};

TEST_F(HostileInputTest, EveryRouteRefusesHostileInputAndStaysUp) {
  // Real ids of each user's own file let the reembed and search cases aim at another user's valid
  // id instead of a made-up one.
  const std::string bob_file = UploadAndWait("bob", "notes.txt", "bob's shopping list");
  const std::string alice_file = UploadAndWait("alice", "diary.txt", "alice's diary");
  ASSERT_FALSE(bob_file.empty());
  ASSERT_FALSE(alice_file.empty());
  // Nothing else runs in the background once both are processed.
  ASSERT_TRUE(Stack::Eventually([&] { return Digest() == Digest(); }, 30s));

  OpenWatch watch;
  ASSERT_TRUE(watch.Watch((outside_ / "secret.txt").string()));
  const std::string canary = (outside_ / "secret.txt").string();
  // 3 << 20 gives 3,145,728 bytes of text inside one JSON string.
  const std::string big_json = R"({"text":")" + std::string(3 << 20, 'a') + R"("})";

  // Sizes used below: 5 << 20 is 5 MiB, 100 << 10 is 100 KiB, and the deep-nesting body is 100000
  // "[" followed by 100000 "]". Only the SQL-looking pattern update is marked as storing data, and
  // it is expected to get a 200.
  const std::vector<Case> cases = {
      // User settings.
      {"update: not JSON", "PUT", "/user/update", "{", "application/json", {{"X-Zq-User-Id", "bob"}}, 400},
      {"update: array body", "PUT", "/user/update", "[1,2]", "application/json", {{"X-Zq-User-Id", "bob"}}, 400},
      {"update: patterns not a list", "PUT", "/user/update", R"({"ignorePatterns":"*"})", "application/json", {{"X-Zq-User-Id", "bob"}}, 400},
      {"update: wrong bool type", "PUT", "/user/update", R"({"disableRAG":1})", "application/json", {{"X-Zq-User-Id", "bob"}}, 400},
      {"update: non-UTF-8 in a string", "PUT", "/user/update", "{\"filechatConfig\":\"\xff\xfe\"}", "application/json", {{"X-Zq-User-Id", "bob"}}, 400},
      {"update: NUL in a pattern", "PUT", "/user/update", R"({"ignorePatterns":[{"pattern":"a\u0000b"}]})", "application/json", {{"X-Zq-User-Id", "bob"}}, 400},
      {"update: too many patterns", "PUT", "/user/update",
       R"({"ignorePatterns":[)" + Repeat(R"({"pattern":"x"},)", 1000) + R"({"pattern":"y"}]})", "application/json", {{"X-Zq-User-Id", "bob"}}, 400},
      {"update: oversized body", "PUT", "/user/update", R"({"filechatConfig":")" + std::string(5 << 20, 'c') + R"("})", "application/json", {{"X-Zq-User-Id", "bob"}}, 413},
      {"update: deep nesting", "PUT", "/user/update", std::string(100000, '[') + std::string(100000, ']'), "application/json", {{"X-Zq-User-Id", "bob"}}, 400},
      {"update: SQL in a pattern is stored as text", "PUT", "/user/update",
       R"({"disableRAG":true,"ignorePatterns":[{"pattern":"'; DROP TABLE user_configs; --"}]})", "application/json", {{"X-Zq-User-Id", "bob"}}, 200, true},
      // Embedding management.
      {"reembed: not JSON", "POST", "/embedding/reembed", "{", "application/json", {{"X-Zq-User-Id", "bob"}}, 400},
      {"reembed: id as text", "POST", "/embedding/reembed", R"({"file_id":")" + bob_file + R"("})", "application/json", {{"X-Zq-User-Id", "bob"}}, 400},
      {"reembed: huge id", "POST", "/embedding/reembed", R"({"file_id":1e300})", "application/json", {{"X-Zq-User-Id", "bob"}}, 400},
      {"reembed: another user's file", "POST", "/embedding/reembed", R"({"file_id":)" + alice_file + "}", "application/json", {{"X-Zq-User-Id", "bob"}}, 400},
      {"reembed: oversized body", "POST", "/embedding/reembed", R"({"file_id":1,"x":")" + std::string(100 << 10, 'x') + R"("})", "application/json", {{"X-Zq-User-Id", "bob"}}, 413},
      // Sort names that are no column, and filters that do not parse, are ignored.
      {"processed: SQL in sort", "GET", "/embedding/processed?sort=id%3BDROP%20TABLE%20file_metadata", "", "", {{"X-Zq-User-Id", "bob"}}, 400},
      {"processed: quote in sort", "GET", "/embedding/processed?sort=%22id", "", "", {{"X-Zq-User-Id", "bob"}}, 400},
      {"processed: SQL in filters", "GET", "/embedding/processed?filters=%5B%5B%22uid%22%2C%22%3D%22%2C%22x%27%20OR%20%271%27%3D%271%22%5D%5D", "", "", {{"X-Zq-User-Id", "bob"}}, 200},
      {"processed: broken filters", "GET", "/embedding/processed?filters=%5B%5B", "", "", {{"X-Zq-User-Id", "bob"}}, 400},
      {"processed: negative paging", "GET", "/embedding/processed?page=-3&size=-1", "", "", {{"X-Zq-User-Id", "bob"}}, 200},
      {"ocr text: id not a number", "GET", "/embedding/image/ocr/text/1%27%20OR%20%271%27=%271", "", "", {{"X-Zq-User-Id", "bob"}}, 200},
      {"caption: SQL in second", "GET", "/embedding/video/caption/1/1%27%20OR%201=1--", "", "", {{"X-Zq-User-Id", "bob"}}, 200},
      // Search.
      {"search: SQL in q", "GET", "/embedding/search?q=%27%3B%20DROP%20TABLE%20file_metadata%3B%20--&rerank=false", "", "", {{"X-Zq-User-Id", "bob"}}, 200},
      {"search: OCR wildcards", "GET", "/embedding/search?type=ocr&q=%25_%25", "", "", {{"X-Zq-User-Id", "bob"}}, 200},
      {"search: non-UTF-8 q", "GET", "/embedding/search?q=%FF%FE%FD&rerank=false", "", "", {{"X-Zq-User-Id", "bob"}}, 200},
      {"search: control characters in q", "GET", "/embedding/search?q=a%00b%01%1B%5B31m&type=ocr", "", "", {{"X-Zq-User-Id", "bob"}}, 200},
      {"search: SQL in path", "GET", "/embedding/search?q=x&path=%27%20OR%201%3D1%20--", "", "", {{"X-Zq-User-Id", "bob"}}, 400},
      {"search: traversal in path", "GET", "/embedding/search?q=x&path=../alice/diary.txt", "", "", {{"X-Zq-User-Id", "bob"}}, 400},
      // Finds nothing: every search is limited to the caller's rows.
      {"search: another user's file id", "GET", "/embedding/search?q=diary&fileId=" + alice_file, "", "", {{"X-Zq-User-Id", "bob"}}, 200},
      {"search: negative limit", "GET", "/embedding/search?q=x&limit=-1&rerank=false", "", "", {{"X-Zq-User-Id", "bob"}}, 400},
      {"search: odd video style", "GET", "/embedding/search?q=x&type=video&video_search_style=%27%3B--", "", "", {{"X-Zq-User-Id", "bob"}}, 200},
      {"search: overlong target", "GET", "/embedding/search?q=" + std::string(9000, 'q'), "", "", {{"X-Zq-User-Id", "bob"}}, 414},
      // Files and thumbnails.
      {"files: dot-dot", "GET", "/files/../alice/private.txt", "", "", {{"X-Zq-User-Id", "bob"}}, 400},
      {"files: encoded dot-dot", "GET", "/files/%2e%2e/alice/private.txt", "", "", {{"X-Zq-User-Id", "bob"}}, 400},
      {"files: link out of the home", "GET", "/files/Documents/escape.txt", "", "", {{"X-Zq-User-Id", "bob"}}, 400},
      {"files: link to another home", "GET", "/files/Documents/to-alice/private.txt", "", "", {{"X-Zq-User-Id", "bob"}}, 400},
      {"files: NUL in path", "GET", "/files/Documents/garden.txt%00.png", "", "", {{"X-Zq-User-Id", "bob"}}, 400},
      {"files: non-UTF-8 path", "GET", "/files/Documents/\xff\xfe.txt", "", "", {{"X-Zq-User-Id", "bob"}}, 404},
      {"files: absolute path", "GET", "/files//etc/passwd", "", "", {{"X-Zq-User-Id", "bob"}}, 404},
      {"thumbnail: dot-dot", "GET", "/thumbnail/image/../../outside/secret.txt", "", "", {{"X-Zq-User-Id", "bob"}}, 400},
      {"thumbnail: link out of the cache", "GET", "/thumbnail/image/" + frame_dir_ + "/frame_1_0.jpg", "", "", {{"X-Zq-User-Id", "bob"}}, 404},
      {"thumbnail: cache directory listing", "GET", "/thumbnail/image/" + frame_dir_ + "/", "", "", {{"X-Zq-User-Id", "bob"}}, 404},
      // Media.
      {"subtitle: not JSON", "POST", "/video/get_video_subtitle", "[", "application/json", {{"X-Zq-User-Id", "bob"}}, 400},
      {"subtitle: path of wrong type", "POST", "/video/get_video_subtitle", R"({"path":5})", "application/json", {{"X-Zq-User-Id", "bob"}}, 400},
      {"subtitle: dot-dot", "POST", "/video/get_video_subtitle", R"({"path":"../alice/private.txt"})", "application/json", {{"X-Zq-User-Id", "bob"}}, 400},
      {"subtitle: link out of the home", "POST", "/video/get_video_subtitle", R"({"path":"Documents/escape.txt"})", "application/json", {{"X-Zq-User-Id", "bob"}}, 400},
      {"subtitle: absolute path", "POST", "/video/get_video_subtitle", R"({"path":")" + canary + R"("})", "application/json", {{"X-Zq-User-Id", "bob"}}, 400},
      {"subtitle: oversized body", "POST", "/video/get_video_subtitle", R"({"path":")" + std::string(100 << 10, 'p') + R"("})", "application/json", {{"X-Zq-User-Id", "bob"}}, 413},
      {"transcription: file URL", "POST", "/v1/audio/transcriptions", "url=file%3A%2F%2F" + canary, "application/x-www-form-urlencoded", {}, 400},
      {"transcription: bad escape", "POST", "/v1/audio/transcriptions", "url=%zz", "application/x-www-form-urlencoded", {}, 400},
      {"transcription: oversized form", "POST", "/v1/audio/transcriptions", "url=" + std::string(100 << 10, 'u'), "application/x-www-form-urlencoded", {}, 413},
      {"transcription: multipart without boundary", "POST", "/v1/audio/transcriptions", "--x\r\n", "multipart/form-data", {}, 400},
      {"pdf: not JSON", "POST", "/v1/tools/generate/pdf", "nope", "application/json", {}, 400},
      {"pdf: text of wrong type", "POST", "/v1/tools/generate/pdf", R"({"text":[1]})", "application/json", {}, 400},
      {"pdf: oversized body", "POST", "/v1/tools/generate/pdf", big_json, "application/json", {}, 413},
      {"upload: no file part", "POST", "/file/upload", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\ny\r\n--b--\r\n", "multipart/form-data; boundary=b", {{"X-Zq-User-Id", "bob"}}, 400},
      {"upload: not multipart", "POST", "/file/upload", "{}", "application/json", {{"X-Zq-User-Id", "bob"}}, 400},
      {"log level: odd value", "GET", "/debug/log?level=%00%FF", "", "", {}, 200},
      {"body on GET", "GET", "/embedding/progress", std::string(100 << 10, 'g'), "text/plain", {{"X-Zq-User-Id", "bob"}}, 413},
      // User headers.
      {"user: missing", "GET", "/embedding/progress", "", "", {}, 401},
      {"user: dot-dot", "GET", "/files/Documents/garden.txt", "", "", {{"X-Zq-User-Id", ".."}}, 401},
      {"user: with a slash", "GET", "/files/private.txt", "", "", {{"X-Zq-User-Id", "../alice"}}, 401},
      {"user: another home through a slash", "GET", "/files/private.txt", "", "", {{"X-Zq-User-Id", "bob/../alice"}}, 401},
      {"user: SQL", "GET", "/embedding/failed.json", "", "", {{"X-Zq-User-Id", "x' OR '1'='1"}}, 200},
      // The database refuses the id as a parameter: nothing can match it.
      {"user: non-UTF-8", "GET", "/embedding/failed.json", "", "", {{"X-Zq-User-Id", "\xff\xfe"}}, 400},
      {"user: control characters", "GET", "/embedding/failed.json", "", "", {{"X-Zq-User-Id", "a\x01\x1b[31m"}}, 200},
      {"user: header line too long", "GET", "/embedding/failed.json", "", "", {{"X-Zq-User-Id", std::string(9000, 'u')}}, 400},
      {"user: two headers, the first counts", "GET", "/files/Documents/garden.txt", "", "",
       {{"X-Zq-User-Id", "bob"}, {"X-Zq-User-Id", "alice"}}, 200},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The digest is taken fresh for each case, so the one case that stores data does not hide
    // changes made by any later case.
    const std::string before = Digest();
    Headers headers = c.headers;
    // Cases with an empty content type are sent without a Content-Type header. Each case's own
    // headers come first, and the Content-Type, when present, is added after them.
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    RawReply reply = SendRaw(stack_.port(), c.method, c.target, headers, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.head << "\n" << reply.body.substr(0, 300);
    // An ASSERT here stops the loop if the service died, because every later case would then fail
    // for the wrong reason.
    ASSERT_TRUE(stack_.service().Running()) << stack_.ServiceOutput();
    // A refused or read-only request must leave the fingerprint exactly as it was before the
    // request.
    if (!c.changes_data) {
      EXPECT_EQ(Digest(), before);
    }
  }

  // The settings stored from the SQL-looking pattern are plain text, and their table is intact.
  EXPECT_EQ(stack_.Sql("SELECT ignore_patterns->0->>'pattern' FROM user_configs WHERE uid = 'bob'"),
            "'; DROP TABLE user_configs; --");
  // Exactly one catalogue row for bob is left after all the cases, so no case added or removed
  // one.
  EXPECT_EQ(stack_.Sql("SELECT count(*) FROM file_metadata WHERE uid = 'bob'"), "1");
  // Empties the events gathered during the whole run. Opens by the service or by any process it
  // started all count.
  EXPECT_EQ(watch.Events(), 0) << "a file outside the caller's home was opened";
  // Nothing was written outside the homes.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
  // An ordinary request after all the cases shows that the service still serves bob's own file
  // with its content.
  auto alive = stack_.Client().Get("/files/Documents/garden.txt", Stack::As("bob"));
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->body, "tomatoes and basil");
}

}  // namespace
}  // namespace semsearch::testing
