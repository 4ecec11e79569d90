// The scheduler: the order in which files are taken, files dropped from the catalogue, failed
// files retried, the claim and progress marks while a file is processed, users who turned
// indexing off, and the loop thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "embedding/embedding_manager.h"
#include "embedding/testing/embedding_manager_fixture.h"
#include "store/record_ops.h"
#include "userconfig/user_config.h"

namespace semsearch::embedding {
namespace {

using testing::CallRecorder;
using testing::EmbeddingPgTest;
using testing::ScriptedTextService;

namespace fs = std::filesystem;

TEST_F(EmbeddingPgTest, PriorityLadderOrder) {
  auto rec = std::make_shared<CallRecorder>();
  // The schema steps drop catalogued office documents once, so files come after the manager.
  EmbeddingManager& m = ManagerServedBy(rec);
  // Inserted in an order unlike the ladder's.
  AddFile("u1", "z.jpg", "img");
  AddFile("u1", "y.txt", "text");
  AddFile("u1", "pend.txt", "p");
  AddFile("u1", "v.mp4", "vid");
  AddFile("u1", "scan.pdf", "%PDF", true, true);       // scanned: after unmarked office docs
  AddFile("u1", "x.docx", "doc");
  AddFile("u1", "other.xyz", "?");                     // only the catch-all step
  uint64_t interrupted = AddFile("u1", "interrupted.md", "i");
  // "pend.txt" already pending; "interrupted.md" left "processing" by an earlier run.
  ASSERT_TRUE(db().Exec("INSERT INTO file_embeddings (file_id, status) SELECT id, 'pending' "
                        "FROM file_metadata WHERE path = 'pend.txt'").ok());
  ASSERT_TRUE(db().Exec("INSERT INTO file_embeddings (file_id, status) VALUES (?, 'processing')",
                        interrupted).ok());
  for (int i = 0; i < 20 && m.RunPass() == EmbeddingManager::PassResult::kHandled; ++i) {
  }
  std::vector<std::string> want = {"interrupted.md", "x.docx", "scan.pdf", "y.txt",
                                   "z.jpg",          "v.mp4",  "pend.txt"};
  EXPECT_EQ(rec->seen, want);
  auto xyz = db().Query("SELECT e.status FROM file_embeddings e JOIN file_metadata m ON "
                        "m.id = e.file_id WHERE m.path = 'other.xyz'");
  ASSERT_TRUE(xyz.ok());
  ASSERT_EQ(xyz->size(), 1);
  EXPECT_EQ(xyz->Text(0, "status"), "not_supported");
  auto states = db().Query("SELECT count(*) AS n FROM file_embeddings WHERE status <> 'finish'");
  EXPECT_EQ(states->Get<int64_t>(0, "n").value(), 1);  // only other.xyz
}

TEST_F(EmbeddingPgTest, MissingAdditionBlocksItsStepOnly) {
  auto rec = std::make_shared<CallRecorder>();
  uint64_t first = AddFile("u1", "a.txt", "a", true, std::nullopt, /*addition=*/false);
  AddFile("u1", "b.txt", "b");
  AddFile("u1", "c.jpg", "c");
  EmbeddingManager& m = ManagerServedBy(rec);
  EXPECT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  // The text step found a.txt first, which has no additions row: the step yields nothing.
  EXPECT_EQ(rec->seen, std::vector<std::string>{"c.jpg"});
  AddAddition(first);
  EXPECT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(rec->seen, (std::vector<std::string>{"c.jpg", "a.txt", "b.txt"}));
}

TEST_F(EmbeddingPgTest, VanishedAndIgnoredFilesAreDropped) {
  EmbeddingManager& m = Manager();  // creates the embedding tables
  uint64_t gone = AddFile("u1", "gone.txt", "x", /*on_disk=*/false);
  ASSERT_TRUE(db().Exec("INSERT INTO bgem3_embeddings (file_id, uid, text_chunk_index) VALUES (?, 'u1', 0)", gone).ok());
  uint64_t ign = AddFile("u1", "secret/ignored.txt", "x");
  ignore_.ignored.insert("u1/secret/ignored.txt");
  uint64_t dir = AddFile("u1", "adir.txt", "", false);
  fs::create_directories(dir_ / "home" / "u1" / "adir.txt");
  uint64_t escape = AddFile("u1", "../u2/x.txt", "x", false);
  fs::create_directories(dir_ / "home" / "u2");
  std::ofstream(dir_ / "home" / "u2" / "x.txt") << "other user";

  for (int i = 0; i < 4; ++i) ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(m.RunPass(), EmbeddingManager::PassResult::kIdle);
  for (uint64_t id : {gone, ign, dir, escape}) {
    auto meta = db().Query("SELECT id FROM file_metadata WHERE id = ?", id);
    EXPECT_EQ(meta->size(), 0) << id;
    EXPECT_EQ(Count("file_embeddings", id), 0) << id;
    EXPECT_EQ(Count("file_additions", id), 0) << id;
    EXPECT_EQ(Count("bgem3_embeddings", id), 0) << id;
  }
  EXPECT_TRUE(fs::exists(dir_ / "home" / "u1" / "secret" / "ignored.txt"));  // only the catalogue
}

class ManualClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(now.load()));
  }
  void SleepFor(std::chrono::milliseconds) const override {}
  std::atomic<int64_t> now{1000};
};

TEST_F(EmbeddingPgTest, FailedThenRetriedAtLowestPriority) {
  auto svc = std::make_shared<ScriptedTextService>();
  svc->fail = true;
  ManualClock clock;
  auto o = Options();
  o.text_service = svc;
  o.clock = &clock;
  uint64_t id = AddFile("u1", "a.txt", "a");
  EmbeddingManager& m = Manager(o);
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  store::FileEmbedding st = State(id);
  EXPECT_EQ(st.Status, "failed");
  EXPECT_EQ(st.Error.value_or(""), "failed to get embeddings: connection refused");
  EXPECT_EQ(st.BeginTime, 1000);
  EXPECT_EQ(st.EndTime, 1000);
  EXPECT_EQ(svc->calls.load(), 1);

  // The failure did not end before the first arrival at the failed step: no retry, idle.
  EXPECT_EQ(m.RunPass(), EmbeddingManager::PassResult::kIdle);
  EXPECT_EQ(svc->calls.load(), 1);
  // A new file goes first.
  svc->fail = false;
  uint64_t b = AddFile("u1", "b.txt", "b");
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(State(b).Status, "finish");
  EXPECT_EQ(State(id).Status, "failed");
  EXPECT_EQ(svc->calls.load(), 2);
  // An hour later the cut-off is still the last idle moment (1000) minus an hour.
  clock.now = 1000 + 3601;
  EXPECT_EQ(m.RunPass(), EmbeddingManager::PassResult::kIdle);
  EXPECT_EQ(State(id).Status, "failed");
  // Now the failure ended more than an hour before the latest idle moment (4601): retried.
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  st = State(id);
  EXPECT_EQ(st.Status, "finish");
  EXPECT_EQ(st.Error.value_or("x"), "");
  EXPECT_EQ(st.BeginTime, 4601);
  EXPECT_EQ(svc->calls.load(), 3);
}

TEST_F(EmbeddingPgTest, ClaimAndProgressMarksWhileProcessing) {
  auto svc = std::make_shared<ScriptedTextService>();
  auto o = Options();
  o.text_service = svc;
  uint64_t id = AddFile("u1", "Docs/p.txt", std::string(1572864, 'x'));
  // A pending file with an old error and end time keeps both while it is claimed.
  ASSERT_TRUE(db().Exec("INSERT INTO file_embeddings (file_id, status, error, end_time) "
                        "VALUES (?, 'pending', 'old', 7)", id).ok());
  EmbeddingManager& m = Manager(o);
  store::FileEmbedding seen;
  std::optional<EmbeddingProgress> marks;
  svc->during = [&] {
    seen = State(id);
    marks = m.progress().Get("u1");
  };
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(seen.Status, "processing");
  EXPECT_EQ(seen.Error.value_or(""), "old");
  EXPECT_EQ(seen.EndTime, 7);
  EXPECT_GT(seen.BeginTime, 0);
  ASSERT_TRUE(marks.has_value());
  EXPECT_EQ(marks->MarkFile, "Docs/p.txt (1.50 MB)");
  EXPECT_EQ(marks->CurrentFile, "Docs/p.txt (1.50 MB)");
  EXPECT_FALSE(marks->CurrentFileBeginAt.empty());
  store::FileEmbedding after = State(id);
  EXPECT_EQ(after.ID, seen.ID);  // the same row
  EXPECT_EQ(after.Status, "finish");
  EXPECT_EQ(after.Error.value_or("x"), "");
  auto p = m.progress().Get("u1");
  EXPECT_EQ(p->MarkFile, "");
  EXPECT_EQ(p->CurrentFile, "");
  EXPECT_EQ(p->CurrentFileBeginAt, "");
  auto n = db().Query("SELECT count(*) AS n FROM file_embeddings WHERE file_id = ?", id);
  EXPECT_EQ(n->Get<int64_t>(0, "n").value(), 1);
}

TEST_F(EmbeddingPgTest, FailedBeforeStartRetriedOnFirstDryRun) {
  uint64_t id = AddFile("u1", "old.txt", "some text to embed");
  ASSERT_TRUE(db().Exec("INSERT INTO file_embeddings (file_id, status, error, end_time) "
                        "VALUES (?, 'failed', 'boom', 100)", id).ok());
  EmbeddingManager& m = Manager();
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(State(id).Status, "finish");
  EXPECT_EQ(State(id).Error.value_or("x"), "");
}

TEST_F(EmbeddingPgTest, DisabledUserNeverSelected) {
  userconfig::UserConfig cfg;
  cfg.UID = "off";
  cfg.DisableRAG = true;
  ASSERT_TRUE(store::Create(db(), cfg).ok());
  uint64_t a = AddFile("off", "a.txt", "a");
  uint64_t b = AddFile("off", "b.txt", "b");
  ASSERT_TRUE(db().Exec("INSERT INTO file_embeddings (file_id, status) VALUES (?, 'pending')", b).ok());
  uint64_t c = AddFile("on", "c.txt", "c");
  EmbeddingManager& m = Manager();
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(m.RunPass(), EmbeddingManager::PassResult::kIdle);
  EXPECT_EQ(State(c).Status, "finish");
  EXPECT_EQ(Count("file_embeddings", a), 0);
  EXPECT_EQ(State(b).Status, "pending");
}

TEST_F(EmbeddingPgTest, LoopThreadProcessesAndStops) {
  uint64_t id = AddFile("u1", "t.txt", "thread text");
  auto o = Options();
  o.start_loop = true;
  o.idle_wait = std::chrono::milliseconds(60000);  // Stop must interrupt this wait
  EmbeddingManager& m = Manager(o);
  // The limit only guards against a hang.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (State(id).Status != "finish" && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(State(id).Status, "finish");
  auto t0 = std::chrono::steady_clock::now();
  m.Stop();
  // Far below the minute-long idle wait the loop is in.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

}  // namespace
}  // namespace semsearch::embedding
