// The indexing loop's own cost per file.
//
//   SEMSEARCH_TEST_PGHOST=127.0.0.1 SEMSEARCH_TEST_PGPORT=5432 SEMSEARCH_TEST_PGUSER=postgres
//   build/bench/embedding/processing_bench [--files 2000]
//
// In a fresh database, catalogues --files small text files of one user (each with its additions
// row), then lets the scheduler take them one at a time (RunPass on this thread, exactly as the
// loop thread does) until the ladder runs dry. The stand-in model services answer on a loopback
// port in this process. Prints files per second, and per file: the database statements and the
// time the database took for them (every statement is timed by the statement logger), with the
// share of the family replacement (the DELETE before each family's INSERT).
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/process.h"
#include "embedding/embedding_manager.h"
#include "model_server.h"
#include "catalog/catalogue_store.h"
#include "store/record_ops.h"
#include "store/testing/pg_test_db.h"
#include "vindex/pg_index_manager.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace semsearch;

namespace {

// Counts statements and sums their logged time, by kind.
struct StatementTally {
  std::mutex mu;  // guards the fields below
  int64_t statements = 0, deletes = 0;
  double ms = 0, delete_ms = 0;
  bool counting = false;

  void Add(const std::string& entry) {
    static const std::regex kTime(R"(\[([0-9.]+)ms\])");
    std::smatch m;
    if (!std::regex_search(entry, m, kTime)) return;
    double t = std::stod(m[1].str());
    bool family_delete = entry.find("DELETE FROM") != std::string::npos &&
                         entry.find("WHERE file_id = ") != std::string::npos;
    std::lock_guard<std::mutex> lock(mu);
    if (!counting) return;
    ++statements;
    ms += t;
    if (family_delete) {
      ++deletes;
      delete_ms += t;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  int files = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
  }
  logging::SetAllLevels(spdlog::level::err);

  StatementTally tally;
  store::DbOptions dopt;
  dopt.logger.level = store::LogLevel::kInfo;
  dopt.logger.colorful = false;
  dopt.logger.sink = [&tally](const std::string& e) { tally.Add(e); };
  auto database = store::testing::PgTestDatabase::Create(dopt);
  if (!database.ok()) {
    std::fprintf(stderr, "processing_bench: %s\n", database.error().message().c_str());
    return 1;
  }
  const store::Db& db = (*database)->db();

  const fs::path root = fs::temp_directory_path() / ("processing-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "home" / "bench" / "docs");
  fs::create_directories(root / "frames");

  devstack::ModelServerOptions mopt;
  mopt.frame_cache = (root / "frames").string();
  devstack::ModelServer models(mopt, SystemProcessRunner::Instance());
  httplib::Server server;
  models.Register(server);
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string address = "127.0.0.1:" + std::to_string(port);

  if (!catalog::InitFileManager(db).ok()) return 1;
  // The selection joins the users' settings; no user here has any.
  if (!db.Exec("CREATE TABLE IF NOT EXISTS user_configs (id bigserial PRIMARY KEY, uid text, "
               "disable_rag boolean)").ok()) {
    return 1;
  }
  auto pgm = vindex::NewPGIndexManager(db);
  embedding::EmbeddingManagerOptions o;
  o.user_home_dir = (root / "home").string() + "/";
  o.models.rag_address = address;
  o.models.video_rag_address = address;
  o.models.getenv = [address](const char*) { return "http://" + address; };
  o.idle_wait = std::chrono::milliseconds(0);
  o.start_loop = false;
  auto manager = embedding::NewEmbeddingManager(db, *pgm, nullptr, nullptr, std::move(o));
  if (!manager.ok()) {
    std::fprintf(stderr, "processing_bench: %s\n", manager.error().message().c_str());
    return 1;
  }

  // Catalogue: one record and one additions row per file.
  std::vector<store::FileMetadata> records;
  for (int i = 0; i < files; ++i) {
    std::string name = "note-" + std::to_string(i) + ".txt";
    std::ofstream(root / "home" / "bench" / "docs" / name)
        << "note " << i << " about the garden, the tomatoes and the basil on the balcony";
    store::FileMetadata m;
    m.UID = "bench";
    m.Path = "docs/" + name;
    m.Name = name;
    m.Size = 70;
    m.Ext = ".txt";
    records.push_back(std::move(m));
  }
  if (!store::CreateInBatches(db, std::span<const store::FileMetadata>(records), 500).ok()) return 1;
  if (!db.Exec("INSERT INTO file_additions (file_id, created_at, updated_at) "
               "SELECT id, 0, 0 FROM file_metadata").ok()) {
    return 1;
  }
  if (!db.Exec("ANALYZE").ok()) return 1;

  {
    std::lock_guard<std::mutex> lock(tally.mu);
    tally.counting = true;
  }
  auto start = Steady::now();
  int handled = 0;
  while ((*manager)->RunPass() == embedding::EmbeddingManager::PassResult::kHandled) ++handled;
  double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  {
    std::lock_guard<std::mutex> lock(tally.mu);
    tally.counting = false;
  }
  auto done = db.Query("SELECT count(*) FROM file_embeddings WHERE status = 'finish'");
  int64_t finished = done.ok() ? done->Get<int64_t>(0, 0).value_or(0) : -1;

  std::printf("files: %d, handled: %d, finish: %lld\n", files, handled, static_cast<long long>(finished));
  std::printf("catalogued -> finish: %.2f s, %.1f files/s (one at a time)\n", seconds, handled / seconds);
  std::printf("per file: %.2f statements, %.3f ms database time\n",
              static_cast<double>(tally.statements) / handled, tally.ms / handled);
  std::printf("  of which family replacement (DELETE): %.2f statements, %.3f ms\n",
              static_cast<double>(tally.deletes) / handled, tally.delete_ms / handled);
  std::printf("  without it: %.2f statements, %.3f ms\n",
              static_cast<double>(tally.statements - tally.deletes) / handled,
              (tally.ms - tally.delete_ms) / handled);

  manager->reset();
  pgm->WaitForBackgroundTasks();
  server.stop();
  serving.join();
  fs::remove_all(root);
  return 0;
}
