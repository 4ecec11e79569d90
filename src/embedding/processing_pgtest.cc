// Per-file processing against a real database and the stand-in model services: rows replaced per
// family, files read only inside their owner's home, broken and missing services, inspection
// failures that keep a file's rows, re-embeds asked for while a file is processed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "embedding/embedding_manager.h"
#include "embedding/management_routes.h"
#include "embedding/progress_report.h"
#include "embedding/testing/embedding_manager_fixture.h"
#include "embedding/testing/refused_writes.h"
#include "http/middleware.h"
#include "http/testing/closed_port.h"
#include "http/testing/test_server.h"

namespace semsearch::embedding {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A text service whose replies are scripted per call.
class ScriptedText final : public models::TextEmbedder {
 public:
  Result<std::vector<TextChunk>> GetTextEmbedding(const std::string&,
                                                  const std::string&) const override {
    int call = ++calls;
    if (during) during(call);
    std::vector<TextChunk> out;
    for (int i = 0; i < chunks; ++i) {
      TextChunk c;
      c.index = i;
      c.text = prefix + " chunk " + std::to_string(i);
      // A vector of the wrong width makes the database refuse that row's group.
      c.embedding.assign(i == bad_chunk ? 3 : 1024, 0.01f);
      out.push_back(std::move(c));
    }
    return out;
  }
  std::function<void(int call)> during;
  mutable std::atomic<int> calls{0};
  int chunks = 3;
  int bad_chunk = -1;
  std::string prefix = "first";
};

// A video service that fails to deliver usable subtitles until it is told to.
class ScriptedVideo final : public models::VideoEmbedder {
 public:
  Result<ProcessVideoRes> GetVideoEmbedding(const std::string& p) const override {
    ProcessVideoRes r;
    r.path = p;
    r.keyframe_embeddings["0.5"] = std::vector<float>(768, 0.2f);
    r.keyframe_embeddings["1.5"] = std::vector<float>(768, 0.3f);
    r.transcriptions.push_back({"hello", 0, 1, std::vector<float>(1024, 0.1f)});
    r.transcriptions.push_back({"there", 1, 2, std::vector<float>(good ? 1024 : 3, 0.1f)});
    r.keyframe_captions.push_back({"a caption", "0.5", std::vector<float>(1024, 0.1f)});
    return r;
  }
  std::atomic<bool> good{false};
};

// A loopback port that takes connections into its backlog and never answers.
class SilentPort {
 public:
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

class NoProgress final : public ProgressSource {
 public:
  void RefreshProgress(const std::string&) override {}
  std::optional<nlohmann::ordered_json> ProgressJson(const std::string&) override {
    return std::nullopt;
  }
};

// The shared embedding fixture, with two keyframes per video, a short hang for the stand-in's
// hanging replies, and a directory beside the home.
class ProcessingPgTest : public embedding::testing::EmbeddingPgTest {
 protected:
  ProcessingPgTest() {
    model_options_.max_keyframes = 2;
    model_options_.hang_limit = 3s;
  }
  void SetUp() override {
    EmbeddingPgTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(dir_ / "outside");
  }

  std::string Abs(const std::string& uid, const std::string& path) {
    return (dir_ / "home" / uid / path).string();
  }
  // What the re-embed route writes: processing, with the claim token reset.
  void Reembed(uint64_t id) {
    ASSERT_TRUE(db().Exec("UPDATE file_embeddings SET status = 'processing', begin_time = 0 "
                          "WHERE file_id = ?", id).ok());
  }
  std::string Scalar(const std::string& sql) {
    auto r = db().Query(store::Sql(sql));
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message());
    if (!r.ok() || r->empty() || r->IsNull(0, 0)) return "<null>";
    return std::string(r->Text(0, 0));
  }
  std::string Status(uint64_t id) { return State(id).Status; }
  std::string ErrorText(uint64_t id) { return State(id).Error.value_or("<null>"); }
  void RunUntilIdle(EmbeddingManager& m, int limit = 20) {
    for (int i = 0; i < limit && m.RunPass() != EmbeddingManager::PassResult::kIdle; ++i) {
    }
  }
};

TEST_F(ProcessingPgTest, ReprocessingLeavesOneSetOfRowsPerFamily) {
  EmbeddingManager& m = Manager();
  std::string words;
  for (int i = 0; i < 400; ++i) words += "lighthouse keeper log entry " + std::to_string(i) + ". ";
  uint64_t text = AddFile("u1", "Documents/log.txt", words);
  uint64_t video = AddFile("u1", "Videos/walk.mp4", "not really a video");
  std::ofstream(Abs("u1", "Videos/walk.srt")) << "1\n00:00:01,000 --> 00:00:02,000\nalong the pier\n\n"
                                                 "2\n00:00:03,000 --> 00:00:04,000\ngulls overhead\n";
  uint64_t image = AddFile("u1", "Pictures/pier.png", "not really an image");
  RunUntilIdle(m);
  const char* tables[] = {"bgem3_embeddings", "video_keyframe_embedding_v3",
                          "video_subtitle_embedding_v3", "video_keyframe_caption_embedding_v3",
                          "image_embedding_v3", "image_ocrs"};
  std::map<std::string, int64_t> first;
  for (uint64_t id : {text, video, image}) {
    ASSERT_EQ(Status(id), "finish") << id << ": " << ErrorText(id);
    for (const char* t : tables) first[std::string(t) + std::to_string(id)] = Count(t, id);
  }
  ASSERT_GE(first["bgem3_embeddings" + std::to_string(text)], 2);
  ASSERT_EQ(first["video_subtitle_embedding_v3" + std::to_string(video)], 2);
  ASSERT_EQ(first["image_embedding_v3" + std::to_string(image)], 1);

  // Re-embed all three, then retry them as failed files are retried. The image has changed
  // since its rows were written, so both its halves are made again each time.
  ASSERT_TRUE(db().Exec("UPDATE file_metadata SET modify_time = ? WHERE id = ?",
                        db().clock().NowUnix() + 3600, image).ok());
  std::string image_row = Scalar("SELECT id FROM image_embedding_v3 WHERE file_id = " + std::to_string(image));
  for (const char* status : {"processing", "pending"}) {
    SCOPED_TRACE(status);
    for (uint64_t id : {text, video, image}) {
      ASSERT_TRUE(db().Exec("UPDATE file_embeddings SET status = ?, begin_time = 0 WHERE file_id = ?",
                            status, id).ok());
    }
    RunUntilIdle(m);
    for (uint64_t id : {text, video, image}) {
      EXPECT_EQ(Status(id), "finish") << id;
      for (const char* t : tables) {
        EXPECT_EQ(Count(t, id), first[std::string(t) + std::to_string(id)]) << t << " of file " << id;
      }
    }
    std::string now_row = Scalar("SELECT id FROM image_embedding_v3 WHERE file_id = " + std::to_string(image));
    EXPECT_NE(now_row, image_row);  // made again, the earlier row replaced
    image_row = now_row;
  }
}

TEST_F(ProcessingPgTest, RetryAfterPartialFailureKeepsOneSetOfEachFamily) {
  auto video = std::make_shared<ScriptedVideo>();
  auto o = Options();
  o.video_service = video;
  EmbeddingManager& m = Manager(o);
  uint64_t id = AddFile("u1", "clip.mkv", "v");
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  ASSERT_EQ(Status(id), "failed");
  EXPECT_EQ(Count("video_keyframe_embedding_v3", id), 2);
  EXPECT_EQ(Count("video_subtitle_embedding_v3", id), 0);
  video->good = true;
  ASSERT_TRUE(db().Exec("UPDATE file_embeddings SET status = 'pending' WHERE file_id = ?", id).ok());
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(Status(id), "finish") << ErrorText(id);
  EXPECT_EQ(Count("video_keyframe_embedding_v3", id), 2);
  EXPECT_EQ(Count("video_subtitle_embedding_v3", id), 2);
  EXPECT_EQ(Count("video_keyframe_caption_embedding_v3", id), 1);
}

TEST_F(ProcessingPgTest, FailureInTheMiddleOfAFamilyKeepsTheEarlierSet) {
  auto svc = std::make_shared<ScriptedText>();
  svc->chunks = 250;
  auto o = Options();
  o.text_service = svc;
  EmbeddingManager& m = Manager(o);
  uint64_t id = AddFile("u1", "big.txt", "x");
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  ASSERT_EQ(Status(id), "finish");
  // Second pass: the second group of 100 holds a row the database refuses.
  svc->prefix = "second";
  svc->bad_chunk = 150;
  Reembed(id);
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(Status(id), "failed");
  EXPECT_TRUE(ErrorText(id).starts_with("failed to store embeddings: ")) << ErrorText(id);
  EXPECT_EQ(Count("bgem3_embeddings", id), 250);
  EXPECT_EQ(Scalar("SELECT count(*) FROM bgem3_embeddings WHERE text_chunk_text LIKE 'first %'"), "250");
  // A good third pass replaces them all.
  svc->bad_chunk = -1;
  Reembed(id);
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(Status(id), "finish");
  EXPECT_EQ(Scalar("SELECT count(*) FROM bgem3_embeddings WHERE text_chunk_text LIKE 'second %'"), "250");
  EXPECT_EQ(Count("bgem3_embeddings", id), 250);
}

TEST_F(ProcessingPgTest, BrokenRepliesFailTheirFileWithAStorableError) {
  EmbeddingManager& m = Manager();
  struct Case {
    std::string path;
    std::string status;
    std::string error_part;  // expected inside the stored error ("" for none)
  } cases[] = {
      {"a/standin-error-bytes.txt", "failed",
       "failed to get embeddings: unexpected status: code: 500, body: stand-in failure \xEF\xBF\xBD\xEF\xBF\xBD after the nul"},
      {"a/standin-bad-json.txt", "failed", "failed to get embeddings: failed to read response: "},
      {"a/standin-error-bytes.png", "failed", "failed to get image embeddings: unexpected status: code: 500"},
      {"a/standin-bad-json.mp4", "failed", "failed to get video embeddings: failed to read response: "},
      {"a/standin-nul-text.txt", "finish", ""},
      {"a/standin-nul-text.mp4", "finish", ""},
      {"a/standin-nul-text.jpg", "finish", ""},
      {"a/z-ordinary.txt", "finish", ""},
  };
  std::vector<uint64_t> ids;
  for (const auto& c : cases) ids.push_back(AddFile("u1", c.path, "plain words for the index"));
  std::ofstream(Abs("u1", "a/standin-nul-text.srt")) << "1\n00:00:01,000 --> 00:00:02,000\nspoken line\n";
  RunUntilIdle(m, 40);
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(Status(ids[i]), cases[i].status);
    if (!cases[i].error_part.empty()) {
      EXPECT_NE(ErrorText(ids[i]).find(cases[i].error_part), std::string::npos) << ErrorText(ids[i]);
    }
  }
  // Texts with a NUL are stored without it and without cutting what follows.
  for (const char* table : {"video_subtitle_embedding_v3", "video_keyframe_caption_embedding_v3", "image_ocrs"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Scalar(std::string("SELECT count(*) FROM ") + table +
                     " WHERE text LIKE '%nul\xC2\x85tail'"),
              "1") << Scalar(std::string("SELECT string_agg(text, '|') FROM ") + table);
  }
  EXPECT_GE(std::stoll(Scalar("SELECT count(*) FROM bgem3_embeddings WHERE text_chunk_text LIKE '%nultail'")), 1);
}

TEST_F(ProcessingPgTest, InspectionFailuresKeepRowsOnlyNotFoundForgets) {
  struct Case {
    int err;
    bool forgotten;
  } cases[] = {{ENOENT, true}, {ENOTDIR, true}, {EACCES, false},
               {EIO, false},   {ELOOP, false},  {ENAMETOOLONG, false}};
  auto failing = std::make_shared<std::map<std::string, int>>();
  auto o = Options();
  o.open_file = [failing](const BasePathFs& view, const std::string& path) {
    auto it = failing->find(path);
    if (it == failing->end()) return OpenConfined(view, path);
    ConfinedFile f;
    f.presence = PresenceOfErrno(it->second);
    f.error_number = it->second;
    f.reason = "open " + path + ": " + ErrnoText(it->second);
    return f;
  };
  EmbeddingManager& m = Manager(o);
  std::vector<uint64_t> ids;
  for (const auto& c : cases) ids.push_back(AddFile("u1", "f" + std::to_string(c.err) + ".txt", "kept words"));
  RunUntilIdle(m);
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(Status(ids[i]), "finish");
    (*failing)[Abs("u1", "f" + std::to_string(cases[i].err) + ".txt")] = cases[i].err;
    Reembed(ids[i]);
  }
  RunUntilIdle(m);
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ErrnoText(cases[i].err));
    const std::string id = std::to_string(ids[i]);
    if (cases[i].forgotten) {
      EXPECT_EQ(Scalar("SELECT count(*) FROM file_metadata WHERE id = " + id), "0");
      EXPECT_EQ(Count("bgem3_embeddings", ids[i]), 0);
      EXPECT_EQ(Count("file_embeddings", ids[i]), 0);
    } else {
      EXPECT_EQ(Scalar("SELECT count(*) FROM file_metadata WHERE id = " + id), "1");
      EXPECT_GE(Count("bgem3_embeddings", ids[i]), 1);
      EXPECT_EQ(Status(ids[i]), "failed");
      EXPECT_NE(ErrorText(ids[i]).find("cannot read file: open "), std::string::npos) << ErrorText(ids[i]);
      EXPECT_NE(ErrorText(ids[i]).find(ErrnoText(cases[i].err)), std::string::npos) << ErrorText(ids[i]);
    }
  }
  // Nothing is taken again at once: the loop is idle.
  EXPECT_EQ(m.RunPass(), EmbeddingManager::PassResult::kIdle);

  // A real link loop where a directory was: kept as well.
  uint64_t looped = AddFile("u1", "loop/inner.txt", "loop words");
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  ASSERT_EQ(Status(looped), "finish");
  fs::remove_all(Abs("u1", "loop"));
  fs::create_symlink(Abs("u1", "loop"), Abs("u1", "loop"));
  Reembed(looped);
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(Status(looped), "failed");
  EXPECT_GE(Count("bgem3_embeddings", looped), 1);
}

TEST_F(ProcessingPgTest, FileSwappedForALinkOutsideTheHomeIsNeverRead) {
  auto svc = std::make_shared<ScriptedText>();
  auto o = Options();
  std::ofstream(dir_ / "outside" / "secret.txt") << "zebra quantum xylophone";
  EmbeddingManager& m = Manager(o);
  uint64_t id = AddFile("u1", "Documents/plain.txt", "ordinary words");
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  ASSERT_EQ(Status(id), "finish");
  ASSERT_GE(Count("bgem3_embeddings", id), 1);

  // Swapped before the next pass: forgotten without any service call.
  fs::remove(Abs("u1", "Documents/plain.txt"));
  fs::create_symlink(dir_ / "outside" / "secret.txt", Abs("u1", "Documents/plain.txt"));
  Reembed(id);
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(Scalar("SELECT count(*) FROM file_metadata WHERE id = " + std::to_string(id)), "0");
  EXPECT_EQ(Count("bgem3_embeddings", id), 0);
  EXPECT_EQ(Scalar("SELECT count(*) FROM bgem3_embeddings WHERE text_chunk_text LIKE '%zebra%'"), "0");

  // Swapped while the service reads it: the reply is dropped and the file forgotten.
  o = Options();
  o.text_service = svc;
  EmbeddingManager& m2 = Manager(o);
  uint64_t id2 = AddFile("u1", "Documents/other.txt", "other words");
  svc->during = [&](int) {
    fs::remove(Abs("u1", "Documents/other.txt"));
    fs::create_symlink(dir_ / "outside" / "secret.txt", Abs("u1", "Documents/other.txt"));
  };
  ASSERT_EQ(m2.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(svc->calls.load(), 1);
  EXPECT_EQ(Scalar("SELECT count(*) FROM file_metadata WHERE id = " + std::to_string(id2)), "0");
  EXPECT_EQ(Count("bgem3_embeddings", id2), 0);

  // Replaced by another file inside the home while read: dropped, queued again, done next time.
  svc->during = nullptr;
  uint64_t id3 = AddFile("u1", "Documents/edited.txt", "draft");
  svc->during = [&](int call) {
    if (call != 2) return;
    // Written beside it and renamed over it, as editors save: a new file under the same name.
    std::ofstream(Abs("u1", "Documents/edited.txt.tmp")) << "final";
    fs::rename(Abs("u1", "Documents/edited.txt.tmp"), Abs("u1", "Documents/edited.txt"));
  };
  ASSERT_EQ(m2.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(Status(id3), "pending");
  EXPECT_EQ(Count("bgem3_embeddings", id3), 0);
  ASSERT_EQ(m2.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(Status(id3), "finish");
  EXPECT_EQ(Count("bgem3_embeddings", id3), 3);
}

TEST_F(ProcessingPgTest, UnreachableOrHungServiceLeavesFilesPending) {
  SilentPort silent;
  http::testing::ClosedPort refusing;
  struct Case {
    std::string address;
    const char* what;
  } cases[] = {{refusing.Address(), "refused"}, {silent.Address(), "never answers"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = Options();
    o.models.rag_address = c.address;
    o.models.connect_timeout = 500ms;
    o.models.text_timeout = 500ms;
    EmbeddingManager& m = Manager(o);
    uint64_t id = AddFile("u1", std::string("docs/") + c.what + ".txt", "words");
    ASSERT_TRUE(db().Exec("INSERT INTO file_embeddings (file_id, status, error) VALUES (?, 'failed', 'old')", id).ok());
    ASSERT_TRUE(db().Exec("UPDATE file_embeddings SET status = 'pending' WHERE file_id = ?", id).ok());
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
    // Half-second limits with room for a busy machine; without them the pass would hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(Status(id), "pending");
    EXPECT_EQ(ErrorText(id), "old");
    // The service is back: the file is done without any retry request.
    Manager();
    ASSERT_EQ(manager_->RunPass(), EmbeddingManager::PassResult::kHandled);
    EXPECT_EQ(Status(id), "finish");
  }
}

TEST_F(ProcessingPgTest, ReembedDuringProcessingLeadsToASecondPass) {
  NoProgress progress;
  ManagementRoutes routes(db(), progress, [] {}, {});
  http::Router router;
  auto group = router.Group("/embedding", {http::AuthMiddleware((dir_ / "home").string() + "/")});
  routes.Register(group, nullptr);
  http::testing::TestServer web(router);

  auto svc = std::make_shared<ScriptedText>();
  auto o = Options();
  o.text_service = svc;
  EmbeddingManager& m = Manager(o);
  uint64_t id = AddFile("alice", "notes.txt", "n");
  int replies = 0;
  svc->during = [&](int call) {
    if (call != 1) return;
    auto res = web.Client().Post("/embedding/reembed", {{"X-Zq-User-Id", "alice"}},
                                 R"({"file_id": )" + std::to_string(id) + "}", "application/json");
    replies = res ? res->status : -1;
  };
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(replies, 200);
  EXPECT_EQ(Status(id), "processing");  // the first pass's outcome gave way
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(svc->calls.load(), 2);
  EXPECT_EQ(Status(id), "finish");
  EXPECT_EQ(Count("bgem3_embeddings", id), 3);
  EXPECT_EQ(m.RunPass(), EmbeddingManager::PassResult::kIdle);
}

class FixedClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return at; }
  void SleepFor(std::chrono::milliseconds) const override {}
  std::chrono::system_clock::time_point at = std::chrono::system_clock::now();
};

TEST_F(ProcessingPgTest, FailedStatusWritesNeverLeaveAFileProcessingInALoop) {
  auto svc = std::make_shared<ScriptedText>();
  FixedClock clock;  // failed files of this second are not retried by this test's passes
  auto o = Options();
  o.text_service = svc;
  o.pass_over_wait = 1h;
  o.clock = &clock;
  EmbeddingManager& m = Manager(o);
  uint64_t refuses_finish = AddFile("u1", "a.txt", "a");
  uint64_t refuses_all = AddFile("u1", "b.txt", "b");
  uint64_t ordinary = AddFile("u1", "c.txt", "c");
  // The database refuses some writes of these two files' status rows.
  ASSERT_TRUE(embedding::testing::RefuseStatusWrites(db(), "UPDATE",
                                          {{refuses_all, "NEW.status <> 'processing'"},
                                           {refuses_finish, "NEW.status = 'finish'"}})
                  .ok());

  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(Status(refuses_finish), "failed");
  EXPECT_EQ(ErrorText(refuses_finish), "failed to record the outcome");

  // Neither write lands: the pass reports the error and the file is passed over.
  EXPECT_EQ(m.RunPass(), EmbeddingManager::PassResult::kError);
  EXPECT_EQ(Status(refuses_all), "processing");
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(Status(ordinary), "finish");
  EXPECT_EQ(m.RunPass(), EmbeddingManager::PassResult::kIdle);
  EXPECT_EQ(svc->calls.load(), 3);
}

// A file whose claim cannot be written waits out its pause without holding up the files after it
// in the same step; once the pause has ended it is taken again.
TEST_F(ProcessingPgTest, PassedOverFileDoesNotHoldUpItsStep) {
  auto svc = std::make_shared<ScriptedText>();
  FixedClock clock;
  auto o = Options();
  o.text_service = svc;
  o.pass_over_wait = 30s;
  o.clock = &clock;
  EmbeddingManager& m = Manager(o);
  uint64_t refused = AddFile("u1", "a.txt", "a");
  uint64_t next = AddFile("u1", "b.txt", "b");
  uint64_t last = AddFile("u1", "c.txt", "c");
  ASSERT_TRUE(embedding::testing::RefuseStatusWrites(db(), "INSERT OR UPDATE", {{refused}}).ok());

  // The first file of the text step cannot be claimed: passed over.
  EXPECT_EQ(m.RunPass(), EmbeddingManager::PassResult::kError);
  EXPECT_EQ(Count("file_embeddings", refused), 0);  // no state row was written
  // The same step goes on with the files after it.
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(Status(next), "finish");
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(Status(last), "finish");
  EXPECT_EQ(m.RunPass(), EmbeddingManager::PassResult::kIdle);
  EXPECT_EQ(svc->calls.load(), 2);

  // Still paused just before the pause ends; taken again once it has.
  ASSERT_TRUE(db().Exec("DROP TRIGGER refuse ON file_embeddings").ok());
  clock.at += 29s;
  EXPECT_EQ(m.RunPass(), EmbeddingManager::PassResult::kIdle);
  clock.at += 1s;
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(Status(refused), "finish");
  EXPECT_EQ(svc->calls.load(), 3);
}

}  // namespace
}  // namespace semsearch::embedding
