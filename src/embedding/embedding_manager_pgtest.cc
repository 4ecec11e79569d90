// The scheduler and the per-file processing against a real database and the stand-in model
// services (in-process, on a loopback port).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>

#include "core/log.h"
#include "core/process.h"
#include "embedding/embedding_manager.h"
#include "embedding/progress_report.h"
#include "embedding/work_queue.h"
#include "http/curl_client.h"
#include "http/testing/fake_server.h"
#include "model_server.h"
#include "catalog/catalogue_store.h"
#include "store/record_ops.h"
#include "store/schema.h"
#include "store/testing/pg_test_db.h"
#include "userconfig/user_config.h"
#include "vindex/pg_index_manager.h"

namespace semsearch::embedding {
namespace {

using models::DecodeProcessImageOcrRes;
using models::ProcessImageOcrRes;

namespace fs = std::filesystem;

// Ignore rules for these tests: a path counts as ignored only when the exact string "uid/path" has
// been put into `ignored`. No pattern or glob matching takes place.
class FakeIgnore final : public userconfig::IgnoreRules {
 public:
  // Returns no patterns for any user, so IgnoreMatch alone decides what is ignored.
  std::vector<std::string> GetUserIgnorePatterns(const std::string&) const override { return {}; }
  bool IgnoreMatch(const std::string& uid, std::string_view path) const override {
    // The key joins the uid and the path with one slash. For example, uid "u1" and path
    // "secret/ignored.txt" give "u1/secret/ignored.txt", which is the entry the dropped-files test
    // inserts.
    return ignored.count(uid + "/" + std::string(path)) > 0;
  }
  // Tests fill this after the manager is built. The manager is given a pointer to this object, so
  // entries added later are seen by later passes.
  std::set<std::string> ignored;
};

// A text service whose calls are scripted: fails while `fail` is set, else returns `chunks`.
class ScriptedTextService final : public models::TextEmbedder {
 public:
  Result<std::vector<TextChunk>> GetTextEmbedding(const std::string&,
                                                  const std::string& path) const override {
    // Counted before the hook and before the failure check, so a failing call still counts. The
    // retry test relies on the count going 1, 2, 3 across failure, new file and retry.
    ++calls;
    // Runs while the manager is in the middle of a file. A test can use it to read the claim row
    // and the progress marks at that moment; it is skipped when empty.
    if (during) during();
    // Returns before any chunk is built. The manager turns this into the stored error "failed to
    // get embeddings: connection refused".
    if (fail) return Error("connection refused");
    std::vector<TextChunk> out;
    // Chunk i gets index i and page i / 10. For example, chunk 17 lands on page 1, which is the
    // row the batching test reads back.
    for (int i = 0; i < chunks; ++i) {
      TextChunk c;
      c.index = i;
      // The explicit length 3 is needed because the literal holds a NUL, which would otherwise end
      // the string. The stored text "chunk 17\t" shows that the NUL and the form feed are dropped
      // and the tab is kept.
      c.text = "chunk " + std::to_string(i) + std::string("\0\f\t", 3);
      c.metadata.page_idx = i / 10;
      // 1024 values, the width the bgem3 column holds. Each chunk's value differs by i + 1, so no
      // two chunks share a vector.
      c.embedding.assign(1024, 0.001f * static_cast<float>(i + 1));
      out.push_back(std::move(c));
    }
    return out;
  }
  std::function<void()> during;
  // Mutable and atomic because GetTextEmbedding is const and may run on the manager's loop thread
  // while the test reads the count.
  mutable std::atomic<int> calls{0};
  // Atomic so a test can flip it between passes.
  std::atomic<bool> fail{false};
  // Three by default; the batching tests raise it to 250.
  int chunks = 3;
};

// Notes the files in the order they reach the model services (by file name), and the operation
// each one reached.
class CallRecorder final : public models::TextEmbedder,
                           public models::ImageEmbedder,
                           public models::VideoEmbedder {
 public:
  Result<ProcessImageRes> GetImageEmbedding(const std::vector<std::string>& p) const override {
    // Only the first path is noted, and the reply is keyed by that same path so the manager finds
    // its vector. The width is 768, as the image table expects.
    Note(p[0], "image");
    ProcessImageRes r;
    r[p[0]] = std::vector<float>(768, 0.5f);
    return r;
  }
  Result<ProcessImageOcrRes> GetImageOcr(const std::string&) const override {
    // Returns an empty result and is not noted. `calls` therefore records only the embedding
    // operation, which lets the kinds test expect exactly one call for an image.
    return ProcessImageOcrRes{};
  }
  Result<std::vector<TextChunk>> GetTextEmbedding(const std::string&,
                                                  const std::string& p) const override {
    Note(p, "text");
    // Returns no chunks, yet the file still ends as "finish". The ladder test counts every file
    // but other.xyz as finished.
    return std::vector<TextChunk>{};
  }
  Result<ProcessVideoRes> GetVideoEmbedding(const std::string& p) const override {
    Note(p, "video");
    return ProcessVideoRes{};
  }
  // Records the base name, so tests compare "x.docx" rather than the full path under the temporary
  // home. `seen` and `calls` are pushed under one lock, so their entries stay paired by index.
  void Note(const std::string& p, const char* operation) const {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(fs::path(p).filename().string());
    calls.push_back(operation);
  }
  mutable std::mutex mu;  // guards seen and calls
  mutable std::vector<std::string> seen;
  mutable std::vector<std::string> calls;
};

// Gives each test a database, a local model server on a loopback port, a temporary home tree, and
// helpers to catalogue files and read their embedding rows.
class EmbeddingPgTest : public store::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // PgTest skips when no database is reachable. Returning here leaves dir_ empty, so TearDown
    // removes nothing.
    if (IsSkipped()) return;
    // The directory is named by process id so parallel test processes do not share a home tree.
    // remove_all clears what an earlier run with the same id left behind.
    dir_ = fs::temp_directory_path() / ("embed-pg-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "frames");
    devstack::ModelServerOptions mopt;
    mopt.frame_cache = (dir_ / "frames").string();
    // At most three keyframes per video keeps the video test short; its 2-second clip at 5 frames
    // per second has ten frames.
    mopt.max_keyframes = 3;
    models_ = std::make_unique<devstack::ModelServer>(mopt, SystemProcessRunner::Instance());
    // Handlers are registered on the server before it starts listening.
    models_->Register(server_.server());
    server_.Start();

    // The catalogue and user-config tables exist before any manager is built. The manager's own
    // embedding tables are created when the manager is constructed.
    ASSERT_TRUE(catalog::InitFileManager(db()).ok());
    ASSERT_TRUE(store::AutoMigrate<userconfig::UserConfig>(db()).ok());
    pgm_ = vindex::NewPGIndexManager(db());
  }
  void TearDown() override {
    // The manager goes first because it holds a reference to *pgm_ and may still have a loop
    // thread running. Only then are the index manager's background tasks awaited and the model
    // server stopped.
    manager_.reset();
    if (pgm_) pgm_->WaitForBackgroundTasks();
    pgm_.reset();
    server_.Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
    PgTest::TearDown();
  }

  EmbeddingManagerOptions Options() {
    EmbeddingManagerOptions o;
    // The user home root ends with "/".
    o.user_home_dir = (dir_ / "home").string() + "/";
    std::string base = server_.Url();
    o.models.rag_address = server_.Address();
    o.models.video_rag_address = server_.Address();
    o.models.jieba_address = server_.Address();
    // Every address and every environment lookup resolve to the same local server, so no setting
    // can reach an outside service.
    o.models.getenv = [base](const char*) { return base; };
    o.http = &http_;
    // Zero waits keep RunPass and the loop from sleeping after an idle or failed pass.
    o.idle_wait = std::chrono::milliseconds(0);
    o.error_wait = std::chrono::milliseconds(0);
    // No loop thread by default; tests drive the scheduler one RunPass at a time.
    o.start_loop = false;
    return o;
  }

  EmbeddingManager& Manager(EmbeddingManagerOptions o) {
    // manager_db_ lets one test hand the manager a separate pool with a logging sink, while
    // fixture helpers keep using db(). Assigning manager_ destroys any earlier manager.
    auto m = NewEmbeddingManager(manager_db_ ? *manager_db_ : db(), *pgm_, nullptr, &ignore_,
                                 std::move(o));
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
    manager_ = std::move(*m);
    return *manager_;
  }
  EmbeddingManager& Manager() { return Manager(Options()); }
  // A manager whose text, image and video services all are `services`.
  EmbeddingManager& ManagerServedBy(std::shared_ptr<CallRecorder> services) {
    auto o = Options();
    // One recorder serves all three kinds, so `seen` holds a single order across text, image and
    // video.
    o.text_service = services;
    o.image_service = services;
    o.video_service = services;
    return Manager(o);
  }

  // Writes the file under the user's home and catalogues it; returns its id.
  uint64_t AddFile(const std::string& uid, const std::string& path, const std::string& content,
                   bool on_disk = true, std::optional<bool> scan_pdf = std::nullopt,
                   bool addition = true) {
    fs::path abs = dir_ / "home" / uid / path;
    // With on_disk false the file is catalogued but not written. Tests use this for vanished files
    // and for paths they build themselves, such as a directory or another user's file. The
    // catalogued size is still the content length.
    if (on_disk) {
      fs::create_directories(abs.parent_path());
      std::ofstream(abs, std::ios::binary) << content;
    }
    return Catalogue(uid, path, static_cast<int64_t>(content.size()), scan_pdf, addition);
  }
  // Catalogues a file already written under the user's home; returns its id.
  uint64_t CatalogueExisting(const std::string& uid, const std::string& path) {
    // The size is read from disk, for files that ffmpeg wrote.
    return Catalogue(uid, path, static_cast<int64_t>(fs::file_size(dir_ / "home" / uid / path)));
  }
  uint64_t Catalogue(const std::string& uid, const std::string& path, int64_t size,
                     std::optional<bool> scan_pdf = std::nullopt, bool addition = true) {
    fs::path abs = dir_ / "home" / uid / path;
    store::FileMetadata m;
    m.UID = uid;
    m.Path = path;
    m.Name = abs.filename().string();
    m.Size = size;
    std::string ext = abs.extension().string();
    // The extension is lowercased, so "Scan.PDF" is stored as ".pdf". By std::filesystem rules,
    // "README" and ".bashrc" get an empty extension, "trailing." gets ".", and "archive.tar.gz"
    // gets ".gz". The name keeps its case.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    m.Ext = ext;
    auto id = store::Create(db(), m);
    EXPECT_TRUE(id.ok());
    // With addition false the file has no file_additions row; the missing-addition test depends on
    // that.
    if (addition) AddAddition(*id, scan_pdf);
    return *id;
  }
  void AddAddition(uint64_t id, std::optional<bool> scan_pdf = std::nullopt) {
    store::FileAddition a;
    a.FileID = static_cast<int64_t>(id);
    // ScanPDF stays unset when no value is given, so the file counts as an unmarked document.
    if (scan_pdf) a.ScanPDF = store::NullBool{*scan_pdf, true};
    ASSERT_TRUE(store::Create(db(), a).ok());
  }

  store::FileEmbedding State(uint64_t id) {
    // Reads the file's file_embeddings row through FirstWithDefault. Tests that need to tell a
    // missing row from a present one use Count instead.
    auto r = store::FirstWithDefault<store::FileEmbedding>(db(), store::Where("file_id = ?", id));
    EXPECT_TRUE(r.ok());
    return *r;
  }
  int64_t Count(const std::string& table, uint64_t id) {
    // The table name is pasted into the SQL text; only the id is bound.
    auto r = db().Query("SELECT count(*) AS n FROM " + table + " WHERE file_id = ?", id);
    EXPECT_TRUE(r.ok());
    return r->Get<int64_t>(0, "n").value();
  }

  fs::path dir_;
  std::unique_ptr<devstack::ModelServer> models_;
  http::testing::FakeServer server_;
  http::CurlClient http_;
  FakeIgnore ignore_;
  std::unique_ptr<vindex::PgIndexManager> pgm_;
  std::unique_ptr<EmbeddingManager> manager_;
  // When empty, Manager uses db().
  std::optional<store::Db> manager_db_;  // the manager's pool when set
};

// Expected order: the file left "processing" first, then the unmarked office document, then the
// scanned PDF, then text, image and video. The already pending file comes last, and the unknown
// extension is marked not_supported without any service call.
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
  // Up to 20 passes, stopping at the first pass that is not kHandled. Eight files need eight
  // handled passes, and the ninth goes idle.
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
  // Every catalogued file got a file_embeddings row, and only other.xyz holds a status other than
  // "finish".
  auto states = db().Query("SELECT count(*) AS n FROM file_embeddings WHERE status <> 'finish'");
  EXPECT_EQ(states->Get<int64_t>(0, "n").value(), 1);  // only other.xyz
}

// A file without an additions row stalls only the step that picked it. Later steps in the same
// pass still run, and the file is taken once its row exists.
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
  // a.txt now has its row and, as the earliest text file, goes before b.txt.
  EXPECT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(rec->seen, (std::vector<std::string>{"c.jpg", "a.txt", "b.txt"}));
}

// Runs against the local model server itself rather than a scripted service. About 300 sentences
// make the text long enough for at least two chunks.
TEST_F(EmbeddingPgTest, TextFileEndToEnd) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "The quick brown fox jumps over the lazy dog number " + std::to_string(i) + ". ";
  uint64_t id = AddFile("u1", "Documents/notes.txt", text);
  EmbeddingManager& m = Manager();
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  store::FileEmbedding st = State(id);
  EXPECT_EQ(st.Status, "finish");
  // A finished file stores an empty error string, not a null.
  ASSERT_TRUE(st.Error.has_value());
  EXPECT_EQ(*st.Error, "");
  EXPECT_GT(st.BeginTime, 0);
  EXPECT_GE(st.EndTime, st.BeginTime);
  auto rows = db().Query("SELECT uid, text_chunk_index, text_chunk_text, vector_dims(embedding) AS d "
                         "FROM bgem3_embeddings WHERE file_id = ? ORDER BY text_chunk_index", id);
  ASSERT_TRUE(rows.ok());
  ASSERT_GE(rows->size(), 2);
  for (int i = 0; i < rows->size(); ++i) {
    EXPECT_EQ(rows->Text(i, "uid"), "u1");
    // Chunk indexes run from 0 with no gaps, in the order they were stored.
    EXPECT_EQ(rows->Get<int64_t>(i, "text_chunk_index").value(), i);
    EXPECT_EQ(rows->Get<int64_t>(i, "d").value(), 1024);
    EXPECT_NE(std::string(rows->Text(i, "text_chunk_text")).find("fox"), std::string::npos);
  }
  // Progress marks are cleared once the file is done.
  auto p = m.progress().Get("u1");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->MarkFile, "");
  EXPECT_EQ(p->CurrentFile, "");
  // A finished file is not chosen again, so the next pass finds nothing.
  EXPECT_EQ(m.RunPass(), EmbeddingManager::PassResult::kIdle);
}

TEST_F(EmbeddingPgTest, ChunksBatchedAndCleaned) {
  auto svc = std::make_shared<ScriptedTextService>();
  svc->chunks = 250;
  auto o = Options();
  o.text_service = svc;
  uint64_t id = AddFile("u1", "big.txt", "x");
  EmbeddingManager& m = Manager(o);
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(State(id).Status, "finish");
  EXPECT_EQ(Count("bgem3_embeddings", id), 250);
  auto r = db().Query("SELECT text_chunk_text, page_idx FROM bgem3_embeddings WHERE file_id = ? "
                      "AND text_chunk_index = 17", id);
  ASSERT_EQ(r->size(), 1);
  // Of the suffix "\0\f\t" only the tab survives storage.
  EXPECT_EQ(r->Text(0, "text_chunk_text"), "chunk 17\t");
  // Chunk 17 was given page 17 / 10 = 1.
  EXPECT_EQ(r->Get<int64_t>(0, "page_idx").value(), 1);
}

// Captures the SQL the manager's own pool sends, to count how many rows each bgem3 INSERT carries.
TEST_F(EmbeddingPgTest, ChunksWrittenInGroupsOfHundred) {
  auto mu = std::make_shared<std::mutex>();
  auto entries = std::make_shared<std::vector<std::string>>();
  store::DbOptions dopt;
  dopt.logger.level = store::LogLevel::kInfo;
  dopt.logger.parameterized = true;
  dopt.logger.colorful = false;
  dopt.logger.sink = [mu, entries](const std::string& e) {
    std::lock_guard<std::mutex> lock(*mu);
    entries->push_back(e);
  };
  // A second pool on the same database. Only the manager uses it, so the fixture's inserts through
  // db() are not captured.
  auto capdb = store::Db::Open(database().conninfo(), dopt);
  ASSERT_TRUE(capdb.ok());
  manager_db_ = *capdb;
  auto svc = std::make_shared<ScriptedTextService>();
  svc->chunks = 250;
  auto o = Options();
  o.text_service = svc;
  EmbeddingManager& m = Manager(o);
  // The file is added after the manager exists. The log is then cleared so that only the pass's
  // statements are counted.
  uint64_t id = AddFile("u1", "big.txt", "x");
  {
    std::lock_guard<std::mutex> lock(*mu);
    entries->clear();
  }
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(Count("bgem3_embeddings", id), 250);
  std::vector<size_t> groups;
  std::lock_guard<std::mutex> lock(*mu);
  for (const auto& e : *entries) {
    if (e.find("INSERT INTO") == std::string::npos || e.find("bgem3_embeddings") == std::string::npos) continue;
    // One "(" per row group of the VALUES list: count the row tuples by their placeholders.
    size_t rows = 0;
    // Each "),(" separates two row tuples, so rows = separators + 1. 250 chunks give groups of
    // 100, 100 and 50.
    for (size_t p = e.find("),("); p != std::string::npos; p = e.find("),(", p + 1)) ++rows;
    groups.push_back(rows + 1);
  }
  EXPECT_EQ(groups, (std::vector<size_t>{100, 100, 50}));
}

// A video service whose reply has a subtitle vector of the wrong width.
class BadSubtitleVideo final : public models::VideoEmbedder {
 public:
  // Two valid keyframes, one subtitle whose vector is only 3 wide (which the 1024-wide column
  // rejects), and one valid caption.
  Result<ProcessVideoRes> GetVideoEmbedding(const std::string& p) const override {
    ProcessVideoRes r;
    r.path = p;
    r.keyframe_embeddings["0.0"] = std::vector<float>(768, 0.2f);
    r.keyframe_embeddings["1.0"] = std::vector<float>(768, 0.3f);
    r.transcriptions.push_back({"ok", 0, 1, std::vector<float>(1024, 0.1f)});
    r.transcriptions.push_back({"bad", 1, 2, std::vector<float>(3, 0.1f)});
    r.keyframe_captions.push_back({"cap", "0.0", std::vector<float>(1024, 0.1f)});
    return r;
  }
};

TEST_F(EmbeddingPgTest, VideoSubtitleInsertFailureKeepsKeyframes) {
  auto o = Options();
  o.video_service = std::make_shared<BadSubtitleVideo>();
  EmbeddingManager& m = Manager(o);
  // Catalogued after the manager is built.
  uint64_t id = AddFile("u1", "v.mkv", "v");
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  store::FileEmbedding st = State(id);
  EXPECT_EQ(st.Status, "failed");
  // The prefix is the manager's and the rest is the database's own error text.
  EXPECT_TRUE(st.Error.value_or("").starts_with("failed to store embeddings: ERROR: ")) << st.Error.value_or("");
  EXPECT_EQ(Count("video_keyframe_embedding_v3", id), 2);
  // Two keyframe rows remain after the failure, so keyframes are not written in the same
  // transaction as subtitles. The valid caption is not stored either.
  EXPECT_EQ(Count("video_subtitle_embedding_v3", id), 0);  // the family is all or nothing
  EXPECT_EQ(Count("video_keyframe_caption_embedding_v3", id), 0);
}

TEST_F(EmbeddingPgTest, ImageEmbeddingAndOcr) {
  // A PNG the stand-in can read; OCR lines depend on tesseract, so only the row shape is checked.
  fs::path img = dir_ / "home" / "u1" / "Pictures" / "a.png";
  fs::create_directories(img.parent_path());
  ProcessOptions png;
  // ffmpeg draws one white 64x64 frame. Its result is ignored and the test skips if no file
  // appears.
  png.argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=white:s=64x64:d=1",
       "-frames:v", "1", img.string()};
  (void)SystemProcessRunner::Instance().Run(png);
  if (!fs::exists(img)) GTEST_SKIP() << "ffmpeg cannot write a PNG here";
  uint64_t id = CatalogueExisting("u1", "Pictures/a.png");
  EmbeddingManager& m = Manager();
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  store::FileEmbedding st = State(id);
  EXPECT_EQ(st.Status, "finish") << st.Error.value_or("");
  auto v = db().Query("SELECT vector_dims(embedding) AS d, uid FROM image_embedding_v3 WHERE file_id = ?", id);
  ASSERT_EQ(v->size(), 1);
  EXPECT_EQ(v->Get<int64_t>(0, "d").value(), 768);
  EXPECT_GE(Count("image_ocrs", id), 1);
  // A blank image has no text: one placeholder row with empty text, confidence 0, bbox null.
  auto ocr = db().Query("SELECT text, confidence::float8 AS c, bbox IS NULL OR bbox = 'null'::jsonb AS nb "
                        "FROM image_ocrs WHERE file_id = ?", id);
  ASSERT_EQ(ocr->size(), 1);
  EXPECT_EQ(ocr->Text(0, "text"), "");
  EXPECT_EQ(ocr->Get<double>(0, "c").value(), 0.0);
  EXPECT_TRUE(ocr->Get<bool>(0, "nb").value());

  // Processing again (re-embed) adds nothing: both halves exist.
  ASSERT_TRUE(db().Exec("UPDATE file_embeddings SET status = 'processing' WHERE file_id = ?", id).ok());
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(Count("image_embedding_v3", id), 1);
  EXPECT_EQ(Count("image_ocrs", id), 1);
}

TEST_F(EmbeddingPgTest, VideoKeyframesCaptionsSubtitles) {
  fs::path vid = dir_ / "home" / "u1" / "Movies" / "clip.mp4";
  fs::create_directories(vid.parent_path());
  ProcessOptions mk;
  // A 2-second test pattern at 5 frames per second; SetUp caps the keyframes at three.
  mk.argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             "testsrc=duration=2:size=64x64:rate=5", "-pix_fmt", "yuv420p", vid.string()};
  (void)SystemProcessRunner::Instance().Run(mk);
  if (!fs::exists(vid)) GTEST_SKIP() << "ffmpeg cannot write a video here";
  // A subtitle file beside the video gives the stand-in speech segments.
  std::ofstream(vid.parent_path() / "clip.srt")
      << "1\n00:00:00,000 --> 00:00:01,000\nhello world\n\n2\n00:00:01,000 --> 00:00:02,000\nsecond line\n";
  // Catalogued after the .srt is written, and only the video gets a catalogue row.
  uint64_t id = CatalogueExisting("u1", "Movies/clip.mp4");
  EmbeddingManager& m = Manager();
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  store::FileEmbedding st = State(id);
  EXPECT_EQ(st.Status, "finish") << st.Error.value_or("");
  auto kf = db().Query("SELECT second, vector_dims(embedding) AS d FROM video_keyframe_embedding_v3 "
                       "WHERE file_id = ?", id);
  ASSERT_GE(kf->size(), 1);
  EXPECT_EQ(kf->Get<int64_t>(0, "d").value(), 768);
  auto cap = db().Query("SELECT second, vector_dims(embedding) AS d FROM "
                        "video_keyframe_caption_embedding_v3 WHERE file_id = ?", id);
  ASSERT_GE(cap->size(), 1);
  EXPECT_EQ(cap->Get<int64_t>(0, "d").value(), 1024);
  // Captions carry the keyframes' second keys.
  std::set<std::string> seconds;
  for (int i = 0; i < kf->size(); ++i) seconds.insert(std::string(kf->Text(i, "second")));
  // Every caption's second key must appear among the keyframe seconds.
  for (int i = 0; i < cap->size(); ++i) EXPECT_TRUE(seconds.count(std::string(cap->Text(i, "second"))));
  auto sub = db().Query("SELECT text, start_second::float8 AS s, end_second::float8 AS e, "
                        "vector_dims(embedding) AS d FROM video_subtitle_embedding_v3 "
                        "WHERE file_id = ? ORDER BY id", id);
  ASSERT_TRUE(sub.ok());
  ASSERT_EQ(sub->size(), 2);
  EXPECT_EQ(sub->Text(0, "text"), "hello world");
  EXPECT_EQ(sub->Get<double>(0, "s").value(), 0.0);
  // The second segment ends at 2.0, taken from its "00:00:02,000" end stamp.
  EXPECT_EQ(sub->Get<double>(1, "e").value(), 2.0);
  EXPECT_EQ(sub->Get<int64_t>(0, "d").value(), 1024);
}

// Four cases are dropped from the catalogue: a file missing from disk, an ignored file, a
// directory at the file's path, and a path that climbs out of the user's home with "../". Each
// takes one pass, and the fifth pass goes idle.
TEST_F(EmbeddingPgTest, VanishedAndIgnoredFilesAreDropped) {
  EmbeddingManager& m = Manager();  // creates the embedding tables
  uint64_t gone = AddFile("u1", "gone.txt", "x", /*on_disk=*/false);
  // A chunk row for the missing file shows that its embedding rows go along with its catalogue
  // rows.
  ASSERT_TRUE(db().Exec("INSERT INTO bgem3_embeddings (file_id, uid, text_chunk_index) VALUES (?, 'u1', 0)", gone).ok());
  uint64_t ign = AddFile("u1", "secret/ignored.txt", "x");
  ignore_.ignored.insert("u1/secret/ignored.txt");
  uint64_t dir = AddFile("u1", "adir.txt", "", false);
  fs::create_directories(dir_ / "home" / "u1" / "adir.txt");
  // The target of "../u2/x.txt" really exists under u2, yet the file is still dropped.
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

// A clock whose time is set by hand in whole seconds. Its SleepFor returns at once, so no wait the
// manager asks for delays a test.
class ManualClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(now.load()));
  }
  void SleepFor(std::chrono::milliseconds) const override {}
  // Atomic because the test thread sets it while the manager reads it.
  std::atomic<int64_t> now{1000};
};

// The worked timeline: the failure at 1000 stores begin = end = 1000. The idle pass at 1000 uses
// cut-off 1000 − 3600, so there is no retry. At 4601 the idle pass still uses the earlier idle
// moment, giving cut-off −2600, and then records 4601. The next pass uses cut-off 4601 − 3600 =
// 1001, which is later than 1000, so the file is retried.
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
  // 1572864 bytes is 1.5 × 1048576, which the marks show as "1.50 MB".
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
  // Claiming changes the status and sets a begin time; the old error and the end time stay until
  // the file ends.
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
  // The claim and the finish both reuse the pending row rather than adding one.
  EXPECT_EQ(n->Get<int64_t>(0, "n").value(), 1);
}

// The stored end time 100 lies long before the real clock's present minus an hour, so the first
// pass retries the failed file. There is nothing newer ahead of it.
TEST_F(EmbeddingPgTest, FailedBeforeStartRetriedOnFirstDryRun) {
  uint64_t id = AddFile("u1", "old.txt", "some text to embed");
  ASSERT_TRUE(db().Exec("INSERT INTO file_embeddings (file_id, status, error, end_time) "
                        "VALUES (?, 'failed', 'boom', 100)", id).ok());
  EmbeddingManager& m = Manager();
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(State(id).Status, "finish");
  EXPECT_EQ(State(id).Error.value_or("x"), "");
}

// With nightly set, a picture under Pictures is marked not_supported and gets no image row. An
// unsupported file keeps whatever error it had: null for the new mp3, "old" for the earlier
// failure.
TEST_F(EmbeddingPgTest, NotSupportedKeepsOldErrorAndNightlyPictures) {
  auto o = Options();
  o.nightly = true;
  EmbeddingManager& m = Manager(o);
  uint64_t mp3 = AddFile("u1", "song.mp3", "ID3");
  uint64_t xlsx = AddFile("u1", "sheet.xlsx", "PK");
  ASSERT_TRUE(db().Exec("INSERT INTO file_embeddings (file_id, status, error, end_time) "
                        "VALUES (?, 'failed', 'old', 1)", xlsx).ok());
  uint64_t pic = AddFile("u1", "Pictures/n.jpg", "jpg");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(State(mp3).Status, "not_supported");
  EXPECT_FALSE(State(mp3).Error.has_value());
  EXPECT_EQ(State(xlsx).Status, "not_supported");
  EXPECT_EQ(State(xlsx).Error.value_or(""), "old");
  EXPECT_EQ(State(pic).Status, "not_supported");
  EXPECT_EQ(Count("image_embedding_v3", pic), 0);
}

// A user with DisableRAG set is never picked. Their uncatalogued-state file gets no row, and their
// pending file stays pending; only the other user's file is handled.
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

// Calls ProcessFile directly. With EmbeddingOption{true} a scanned PDF is deferred as kTempSkip,
// with no service call and no progress entry. With EmbeddingOption{false} it goes to the text
// service.
TEST_F(EmbeddingPgTest, ScannedPdfDeferredWithoutServiceCall) {
  auto rec = std::make_shared<CallRecorder>();
  auto o = Options();
  o.text_service = rec;
  uint64_t id = AddFile("u1", "scan.pdf", "%PDF", true, true);
  EmbeddingManager& m = Manager(o);
  store::FileMetadata info;
  info.ID = id;
  info.UID = "u1";
  info.Path = "scan.pdf";
  store::FileAddition add;
  add.ScanPDF = store::NullBool{true, true};
  ProcessOutcome out = m.ProcessFile(EmbeddingOption{true}, 0, info, add);
  EXPECT_EQ(out.kind, ProcessOutcome::kTempSkip);
  EXPECT_TRUE(rec->seen.empty());
  EXPECT_FALSE(m.progress().Get("u1").has_value());  // progress untouched
  out = m.ProcessFile(EmbeddingOption{false}, 0, info, add);
  EXPECT_EQ(out.kind, ProcessOutcome::kDone);
  EXPECT_EQ(rec->seen, std::vector<std::string>{"scan.pdf"});
}

TEST_F(EmbeddingPgTest, ImageKeyMismatchAndOcrOnlyHalf) {
  class Mismatch final : public models::ImageEmbedder {
   public:
    Result<ProcessImageRes> GetImageEmbedding(const std::vector<std::string>&) const override {
      // Counted so the test can show the second file skips the embedding half.
      ++embeds;
      ProcessImageRes r;
      // The reply is keyed by a path the manager never sent, so its lookup by the file's absolute
      // path fails.
      r["/elsewhere.jpg"] = std::vector<float>(768, 0.1f);
      return r;
    }
    Result<ProcessImageOcrRes> GetImageOcr(const std::string&) const override {
      ++ocrs;
      ProcessImageOcrRes r;
      r.results.push_back({"hello", 0.9, {{1, 2, 3, 4}}});
      return r;
    }
    mutable int embeds = 0, ocrs = 0;
  };
  auto svc = std::make_shared<Mismatch>();
  auto o = Options();
  o.image_service = svc;
  EmbeddingManager& m = Manager(o);
  uint64_t bad = AddFile("u1", "a.jpg", "a");
  uint64_t half = AddFile("u1", "b.jpg", "b");
  // An existing embedding row for b.jpg leaves only its OCR half to do.
  ASSERT_TRUE(db().Exec("INSERT INTO image_embedding_v3 (file_id, uid) VALUES (?, 'u1')", half).ok());
  {
    logging::Capture logs;
    ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
    // The log carries the whole reply, vectors included.
    std::string abs = (dir_ / "home" / "u1" / "a.jpg").string();
    EXPECT_EQ(logs.Count("embedding not found! filepath=" + abs + " res="), 1) << logs.Text();
    EXPECT_EQ(logs.Count("/elsewhere.jpg"), 1);
    EXPECT_EQ(logs.Count(":[0.1,0.1,0.1,"), 1);
  }
  EXPECT_EQ(State(bad).Status, "failed");
  EXPECT_EQ(State(bad).Error.value_or(""), "embedding not found.");
  EXPECT_EQ(svc->embeds, 1);
  // OCR is not called once the embedding half fails.
  EXPECT_EQ(svc->ocrs, 0);
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  EXPECT_EQ(State(half).Status, "finish");
  EXPECT_EQ(svc->embeds, 1);  // only the OCR half ran
  EXPECT_EQ(svc->ocrs, 1);
  auto r = db().Query("SELECT text, bbox::text AS b FROM image_ocrs WHERE file_id = ?", half);
  ASSERT_EQ(r->size(), 1);
  EXPECT_EQ(r->Text(0, "text"), "hello");
  // The bbox is stored as jsonb, whose text form adds a space after each comma.
  EXPECT_EQ(r->Text(0, "b"), "[[1, 2, 3, 4]]");
}

TEST_F(EmbeddingPgTest, OcrBoxesStoredAsReceived) {
  EmbeddingManager& m = Manager();
  uint64_t id = AddFile("u1", "ocr.png", "png");
  store::FileMetadata meta;
  meta.ID = id;
  meta.UID = "u1";
  // Four results: bbox absent, bbox null, an empty list, and two boxes.
  auto res = DecodeProcessImageOcrRes(
      R"({"results":[{"text":"none"},{"text":"null","bbox":null},{"text":"empty","bbox":[]},)"
      R"({"text":"two","bbox":[[1,2,3,4],[5,6,7,8]]}]})");
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_TRUE(m.StoreImageOcr("u1", meta, res->results).ok());
  auto rows = db().Query("SELECT text, bbox::text AS b FROM image_ocrs WHERE file_id = ?", id);
  ASSERT_TRUE(rows.ok());
  std::map<std::string, std::string> got;
  for (int i = 0; i < rows->size(); ++i) got[std::string(rows->Text(i, "text"))] = rows->Text(i, "b");
  std::map<std::string, std::string> want = {{"none", "null"},
                                             {"null", "null"},
                                             {"empty", "[]"},
                                             {"two", "[[1, 2, 3, 4], [5, 6, 7, 8]]"}};
  // Both an absent and a null bbox are stored as JSON null; an empty list and several boxes are
  // kept as received.
  EXPECT_EQ(got, want);
}

// A progress source built on the manager's own cache writes the refreshed counters where
// m.progress() reads them.
TEST_F(EmbeddingPgTest, ProgressRefreshWritesIntoTheManagersCache) {
  EmbeddingManager& m = Manager();
  AddFile("u1", "a.txt", std::string(100, 'a'));
  AddFile("u1", "b.zip", std::string(50, 'b'));
  ASSERT_EQ(m.RunPass(), EmbeddingManager::PassResult::kHandled);
  CacheProgressSource<ProgressCache> source(db(), m.progress());
  source.RefreshProgress("u1");
  auto j = source.ProgressJson("u1");
  ASSERT_TRUE(j.has_value());
  // Two files totalling 100 + 50 bytes.
  EXPECT_EQ((*j)["total_files"], 2);
  EXPECT_EQ((*j)["total_size"], 150);
  // A single pass finished a.txt; b.zip is not processed yet but is counted as a file to skip, and
  // it is also counted as processed.
  EXPECT_EQ((*j)["processed_files"], 2);  // a.txt finished, b.zip will be skipped
  EXPECT_EQ((*j)["try_skip_files"], 1);
  EXPECT_EQ((*j)["mark_file"], "");
  // A user with no files has no entry.
  EXPECT_FALSE(source.ProgressJson("nobody").has_value());
}

// What each part of the pipeline makes of a file by its name and sniffed type: the ladder steps
// that would choose it, what the per-file processing does with it, and the progress bucket of a
// file not yet processed. The sniffed type is stored but decides nothing.
TEST_F(EmbeddingPgTest, FileKindSeenAlikeByLadderProcessingAndProgress) {
  auto rec = std::make_shared<CallRecorder>();
  EmbeddingManager& m = ManagerServedBy(rec);
  // One case per file name; `mime` is written into the catalogue row to show that it changes
  // nothing.
  struct Case {
    const char* name;
    const char* mime;
    std::vector<std::string> steps;  // the kind steps of the ladder that choose the file
    const char* processing;          // service reached, "deferred" or "not supported"
    int64_t skipped;                 // 1 when the progress report counts it as skipped
  } cases[] = {
      {"report.pdf", "application/pdf", {"office unscanned", "office"}, "deferred", 0},
      {"Scan.PDF", "application/pdf", {"office unscanned", "office"}, "deferred", 0},
      {"letter.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       {"office unscanned", "office"}, "text", 0},
      {"slides.key", "application/zip", {"office unscanned", "office"}, "text", 0},
      {"memo.rtf", "text/rtf", {"office unscanned", "office", "text"}, "text", 0},
      {"notes.txt", "text/plain", {"text"}, "text", 0},
      {"page.HTML", "text/html", {"text"}, "text", 0},
      {"table.csv", "text/csv", {"text"}, "text", 0},
      {"photo.jpg", "image/jpeg", {"image"}, "image", 0},
      {"drawing.svg", "image/svg+xml", {"image"}, "image", 0},
      {"IMG_1.HEIC", "image/heic", {"image"}, "image", 0},
      {"clip.mkv", "video/x-matroska", {"video"}, "video", 0},
      {"song.mp3", "audio/mpeg", {}, "not supported", 1},
      {"sound.flac", "audio/flac", {}, "not supported", 1},
      {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", {},
       "not supported", 1},
      {"README", "text/plain", {}, "not supported", 1},
      {"archive.tar.gz", "application/gzip", {}, "not supported", 1},
      {".bashrc", "text/plain", {}, "not supported", 1},
      {"trailing.", "text/plain", {}, "not supported", 1},
      // The sniffed type disagreeing with the name: the name decides.
      {"picture.txt", "image/png", {"text"}, "text", 0},
      {"movie.jpg", "video/mp4", {"image"}, "image", 0},
      {"data.bin", "application/pdf", {}, "not supported", 1},
      {"paper.pdf", "text/plain", {"office unscanned", "office"}, "deferred", 0},
  };
  // The kind steps checked in turn; the catch-all step is queried separately below.
  const std::pair<LadderRung, const char*> kind_steps[] = {
      {LadderRung::kNewOfficeUnscanned, "office unscanned"},
      {LadderRung::kNewOffice, "office"},
      {LadderRung::kNewText, "text"},
      {LadderRung::kNewImage, "image"},
      {LadderRung::kNewVideo, "video"},
  };
  for (const Case& c : cases) {
    // Every table is emptied first, so the one catalogued file is the only candidate. A step that
    // returns a file has therefore chosen this one.
    ASSERT_TRUE(db().Exec("DELETE FROM file_metadata; DELETE FROM file_embeddings; "
                          "DELETE FROM file_additions; DELETE FROM image_embedding_v3; "
                          "DELETE FROM image_ocrs")
                    .ok());
    const std::string path = std::string("kinds/") + c.name;
    const uint64_t id = AddFile("u1", path, "content");
    // Overwrites the sniffed type after cataloguing.
    ASSERT_TRUE(db().Exec("UPDATE file_metadata SET mime = ? WHERE id = ?", c.mime, id).ok());

    std::vector<std::string> steps;
    for (const auto& [rung, label] : kind_steps) {
      auto chosen = SelectLadderFile(db(), rung);
      ASSERT_TRUE(chosen.ok()) << chosen.error().message();
      if (chosen->has_value() && (*chosen)->ID == id) steps.push_back(label);
    }
    auto any = SelectLadderFile(db(), LadderRung::kNew);
    ASSERT_TRUE(any.ok() && any->has_value()) << c.name;  // the catch-all step takes every file
    EXPECT_EQ(steps, c.steps) << c.name;

    // Read before the file is processed, when it still counts as not yet handled.
    EXPECT_EQ(QueryProgressCounters(db(), "u1").TrySkipFiles, c.skipped) << c.name;

    // Only `calls` is cleared and checked; `seen` keeps growing across cases.
    rec->calls.clear();
    store::FileAddition scanned;
    // Every case is passed a scanned addition. Every ".pdf" file is therefore deferred, while
    // other office documents go to the text service regardless.
    scanned.ScanPDF = store::NullBool{true, true};
    ProcessOutcome out = m.ProcessFile(EmbeddingOption{true}, 0, **any, scanned);
    std::string got;
    if (out.kind == ProcessOutcome::kTempSkip) {
      got = "deferred";
    } else if (out.kind == ProcessOutcome::kNotSupported) {
      got = "not supported";
    } else if (out.kind == ProcessOutcome::kDone && rec->calls.size() == 1) {
      got = rec->calls[0];
    } else {
      // Anything else is spelled out with the outcome, the error and the call count, so a mismatch
      // prints what happened.
      got = "outcome " + std::to_string(out.kind) + " " + out.error + " after " +
            std::to_string(rec->calls.size()) + " calls";
    }
    EXPECT_EQ(got, c.processing) << c.name;
    if (got == "deferred" || got == "not supported") {
      // A deferred or unsupported file must reach no service.
      EXPECT_TRUE(rec->calls.empty()) << c.name;
    }
  }
}

TEST_F(EmbeddingPgTest, LoopThreadProcessesAndStops) {
  uint64_t id = AddFile("u1", "t.txt", "thread text");
  auto o = Options();
  o.start_loop = true;
  // A minute-long idle wait, so a quick Stop shows that it interrupts the wait.
  o.idle_wait = std::chrono::milliseconds(60000);  // Stop must interrupt this wait
  EmbeddingManager& m = Manager(o);
  // The limit only guards against a hang.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Polls every 50 ms until the loop thread finishes the file or 120 seconds pass.
  while (State(id).Status != "finish" && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(State(id).Status, "finish");
  auto t0 = std::chrono::steady_clock::now();
  // Called while the loop has gone idle after the only file and is in its long wait.
  m.Stop();
  // Far below the minute-long idle wait the loop is in.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

}  // namespace
}  // namespace semsearch::embedding
