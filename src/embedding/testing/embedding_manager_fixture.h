// The embedding manager's database tests share this fixture: the catalogue and settings tables,
// the stand-in model services (in-process, on a loopback port), a home directory, and scripted
// or recording model services for the tests that choose what the services answer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog/catalogue_store.h"
#include "core/process.h"
#include "embedding/embedding_manager.h"
#include "http/curl_client.h"
#include "http/testing/fake_server.h"
#include "model_server.h"
#include "store/record_ops.h"
#include "store/schema.h"
#include "store/testing/pg_test_db.h"
#include "userconfig/user_config.h"
#include "vindex/pg_index_manager.h"

namespace semsearch::embedding::testing {

using models::ProcessImageOcrRes;

namespace fs = std::filesystem;

// Ignores exactly the strings "uid/path" placed in `ignored`, and has no user patterns.
class FakeIgnore final : public userconfig::IgnoreRules {
 public:
  std::vector<std::string> GetUserIgnorePatterns(const std::string&) const override { return {}; }
  bool IgnoreMatch(const std::string& uid, std::string_view path) const override {
    return ignored.count(uid + "/" + std::string(path)) > 0;
  }
  std::set<std::string> ignored;
};

// A text service whose calls are scripted: fails while `fail` is set, else returns `chunks`.
class ScriptedTextService final : public models::TextEmbedder {
 public:
  Result<std::vector<TextChunk>> GetTextEmbedding(const std::string&,
                                                  const std::string& path) const override {
    // Every call is counted, failing ones too. `during` runs before the fail check, so a test can
    // act in the middle of a call.
    ++calls;
    if (during) during();
    if (fail) return Error("connection refused");
    std::vector<TextChunk> out;
    for (int i = 0; i < chunks; ++i) {
      TextChunk c;
      c.index = i;
      // The explicit length 3 keeps the NUL, form feed and tab. A plain literal would stop at the
      // NUL.
      c.text = "chunk " + std::to_string(i) + std::string("\0\f\t", 3);
      // Chunks 0 to 9 fall on page 0, and chunks 10 to 19 on page 1.
      c.metadata.page_idx = i / 10;
      // Each chunk gets 1024 equal values of 0.001 × (i+1), so chunk 0 holds 0.001 and chunk 2
      // holds 0.003.
      c.embedding.assign(1024, 0.001f * static_cast<float>(i + 1));
      out.push_back(std::move(c));
    }
    return out;
  }
  std::function<void()> during;
  mutable std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  int chunks = 3;
};

// Notes the files in the order they reach the model services (by file name), and the operation
// each one reached.
class CallRecorder final : public models::TextEmbedder,
                           public models::ImageEmbedder,
                           public models::VideoEmbedder {
 public:
  Result<ProcessImageRes> GetImageEmbedding(const std::vector<std::string>& p) const override {
    // Only the first path is noted and answered, with 768 values of 0.5 keyed by that path.
    Note(p[0], "image");
    ProcessImageRes r;
    r[p[0]] = std::vector<float>(768, 0.5f);
    return r;
  }
  Result<ProcessImageOcrRes> GetImageOcr(const std::string&) const override {
    // OCR calls are not noted.
    return ProcessImageOcrRes{};
  }
  Result<std::vector<TextChunk>> GetTextEmbedding(const std::string&,
                                                  const std::string& p) const override {
    Note(p, "text");
    return std::vector<TextChunk>{};
  }
  Result<ProcessVideoRes> GetVideoEmbedding(const std::string& p) const override {
    Note(p, "video");
    return ProcessVideoRes{};
  }
  void Note(const std::string& p, const char* operation) const {
    std::lock_guard<std::mutex> lock(mu);
    // Only the file name is kept, so tests compare names without the temporary directory.
    seen.push_back(fs::path(p).filename().string());
    calls.push_back(operation);
  }
  mutable std::mutex mu;  // guards seen and calls
  mutable std::vector<std::string> seen;
  mutable std::vector<std::string> calls;
};

class EmbeddingPgTest : public store::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // PgTest::SetUp may skip when there is no database. The fixture then builds nothing, and
    // TearDown sees an empty dir_.
    if (IsSkipped()) return;
    // The directory name carries the process id, and remove_all clears what a crashed run left
    // behind.
    dir_ = fs::temp_directory_path() / ("embed-pg-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "frames");
    model_options_.frame_cache = (dir_ / "frames").string();
    models_ = std::make_unique<devstack::ModelServer>(model_options_, SystemProcessRunner::Instance());
    // The model services are registered on the server before it starts.
    models_->Register(server_.server());
    server_.Start();

    ASSERT_TRUE(catalog::InitFileManager(db()).ok());
    ASSERT_TRUE(store::AutoMigrate<userconfig::UserConfig>(db()).ok());
    pgm_ = vindex::NewPGIndexManager(db());
  }
  void TearDown() override {
    // The manager is given *pgm_ when it is made, so it is destroyed first. The index manager's
    // background tasks are awaited before that manager goes, and the server stops after both.
    manager_.reset();
    if (pgm_) pgm_->WaitForBackgroundTasks();
    pgm_.reset();
    server_.Stop();
    if (!dir_.empty()) fs::remove_all(dir_);
    PgTest::TearDown();
  }

  EmbeddingManagerOptions Options() {
    EmbeddingManagerOptions o;
    // The home path ends with a slash.
    o.user_home_dir = (dir_ / "home").string() + "/";
    std::string base = server_.Url();
    o.models.rag_address = server_.Address();
    o.models.video_rag_address = server_.Address();
    o.models.jieba_address = server_.Address();
    // Any environment variable the models read resolves to the server's base URL.
    o.models.getenv = [base](const char*) { return base; };
    o.http = &http_;
    // Zero idle and error waits, with 10 to 40 ms outage pauses, keep tests fast. start_loop false
    // lets the test drive the processing.
    o.idle_wait = std::chrono::milliseconds(0);
    o.error_wait = std::chrono::milliseconds(0);
    o.outage_wait = std::chrono::milliseconds(10);
    o.outage_wait_max = std::chrono::milliseconds(40);
    o.start_loop = false;
    return o;
  }

  EmbeddingManager& Manager(EmbeddingManagerOptions o) {
    // The old manager is destroyed before the new one is made, so two managers never share the
    // database at once.
    manager_.reset();
    // When manager_db_ is set, the manager gets that pool. Otherwise it uses the fixture's
    // connection.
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
    // With on_disk false, the file is only catalogued, with the content's length as its size, and
    // nothing is written.
    if (on_disk) {
      fs::create_directories(abs.parent_path());
      std::ofstream(abs, std::ios::binary) << content;
    }
    return Catalogue(uid, path, static_cast<int64_t>(content.size()), scan_pdf, addition);
  }
  // Catalogues a file already written under the user's home; returns its id.
  uint64_t CatalogueExisting(const std::string& uid, const std::string& path) {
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
    // The extension is lowercased, so "Scan.PDF" is catalogued with ".pdf".
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    m.Ext = ext;
    auto id = store::Create(db(), m);
    EXPECT_TRUE(id.ok());
    // The addition row gets ScanPDF only when scan_pdf is given. NullBool holds the value and a
    // valid flag.
    if (addition) AddAddition(*id, scan_pdf);
    return *id;
  }
  void AddAddition(uint64_t id, std::optional<bool> scan_pdf = std::nullopt) {
    store::FileAddition a;
    a.FileID = static_cast<int64_t>(id);
    if (scan_pdf) a.ScanPDF = store::NullBool{*scan_pdf, true};
    ASSERT_TRUE(store::Create(db(), a).ok());
  }

  store::FileEmbedding State(uint64_t id) {
    auto r = store::FirstWithDefault<store::FileEmbedding>(db(), store::Where("file_id = ?", id));
    EXPECT_TRUE(r.ok());
    return *r;
  }
  int64_t Count(const std::string& table, uint64_t id) {
    // The table name is spliced into the SQL text, while the id is bound as a parameter.
    auto r = db().Query("SELECT count(*) AS n FROM " + table + " WHERE file_id = ?", id);
    EXPECT_TRUE(r.ok());
    return r->Get<int64_t>(0, "n").value();
  }

  // What the stand-in services are started with; a fixture may change it before SetUp.
  devstack::ModelServerOptions model_options_ = [] {
    devstack::ModelServerOptions o;
    o.max_keyframes = 3;
    return o;
  }();
  fs::path dir_;
  std::unique_ptr<devstack::ModelServer> models_;
  http::testing::FakeServer server_;
  http::CurlClient http_;
  FakeIgnore ignore_;
  std::unique_ptr<vindex::PgIndexManager> pgm_;
  std::unique_ptr<EmbeddingManager> manager_;
  std::optional<store::Db> manager_db_;  // the manager's pool when set
};

}  // namespace semsearch::embedding::testing
