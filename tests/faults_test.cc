// Faults around the service, each bounded in time: the database restarted while the scanner and
// the scheduler work, the platform gateway absent at start, the service killed in mid-file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "media_fixtures.h"
#include "stack.h"

namespace semsearch::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A PostgreSQL cluster of the test's own (scripts/pg), so that restarting it disturbs no other
// test binary.
class OwnCluster {
 public:
  OwnCluster() : dir_(fs::temp_directory_path() / ("faults-pg-" + std::to_string(::getpid()))), port_(FreePort()) {}
  ~OwnCluster() {
    Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool Start() { return Run("start " + dir_.string() + " " + std::to_string(port_)); }
  bool Stop() { return Run("stop " + dir_.string()); }
  std::string port() const { return std::to_string(port_); }

 private:
  bool Run(const std::string& args) {
    std::string command = "SEMSEARCH_PG_THROWAWAY=1 " + SourceDir() + "/scripts/pg " + args + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }
  fs::path dir_;
  int port_;
};

int64_t Count(const Stack& stack, const std::string& sql) {
  std::string out = stack.Sql(sql);
  try {
    return std::stoll(out);
  } catch (...) {
    return -1;
  }
}

// A PDF check that holds the scanner inside its second pass: it says that it started, then
// waits (at most 50 s, below the service's 60 s limit) until the test opens the gate.
constexpr char kGatedPdfCheck[] = R"py(#!/usr/bin/env python3
import json, os, time
here = os.path.dirname(os.path.abspath(__file__))
open(os.path.join(here, "pdf-check-started"), "w").close()
deadline = time.time() + 50
while not os.path.exists(os.path.join(here, "pdf-check-gate")) and time.time() < deadline:
    time.sleep(0.1)
print(json.dumps({"filename": "held.pdf", "total_pages": 1, "sampled_pages": 1,
                  "pages_with_text": 1, "pages_without_text": 0, "text_page_percentage": 100.0,
                  "is_text_pdf": True, "analysis_confidence": "high"}))
)py";

TEST(FaultsTest, DatabaseRestartedMidScanAndMidEmbeddingLosesAndDuplicatesNothing) {
  OwnCluster cluster;
  ASSERT_TRUE(cluster.Start());
  Stack stack;
  stack.UsePostgres("127.0.0.1", cluster.port());
  constexpr int kNotes = 30;
  constexpr int kLateNotes = 5;
  fs::create_directories(stack.home("alice") + "/notes");
  for (int i = 0; i < kNotes; ++i) {
    std::ofstream(stack.home("alice") + "/notes/note-" + std::to_string(i) + ".txt")
        << "note number " << i << " about topic " << (i * 7919) % 1000;
  }
  // The scanner is held on the PDF's check.
  fs::create_directories(stack.home("alice") + "/held");
  std::ofstream(stack.home("alice") + "/held/held.pdf") << "%PDF-1.4 held";
  const fs::path scripts = stack.dir() / "scripts";
  std::ofstream(scripts / "check_pdf.py") << kGatedPdfCheck;
  ASSERT_TRUE(stack.Start()) << stack.ServiceOutput();
  auto diagnose = [&] {
    return stack.Sql("SELECT m.path, e.status, e.begin_time, e.end_time, left(e.error, 80) FROM file_metadata m "
                     "LEFT JOIN file_embeddings e ON e.file_id = m.id WHERE e.status IS DISTINCT FROM 'finish'") +
           "\n" + stack.Sql("SELECT status, count(*) FROM file_embeddings GROUP BY status");
  };

  // Mid-scan: the second pass waits on the PDF check.
  ASSERT_TRUE(Stack::Eventually([&] { return fs::exists(scripts / "pdf-check-started"); }, 300s))
      << stack.ServiceOutput();
  ASSERT_TRUE(cluster.Stop());
  ASSERT_TRUE(cluster.Start());
  EXPECT_EQ(Count(stack, "SELECT count(*) FROM file_additions a JOIN file_metadata m ON m.id = a.file_id "
                         "WHERE m.path = 'held/held.pdf'"),
            0)
      << "the scan was not held during the restart";
  std::ofstream(scripts / "pdf-check-gate") << "open";

  // Mid-embedding: the notes are done; an image added now (catalogued by the next scan) is being
  // processed, the model services holding its request for 30 s before they refuse it.
  const std::string notes_done =
      "SELECT count(*) FROM file_embeddings e JOIN file_metadata m ON m.id = e.file_id "
      "WHERE e.status = 'finish' AND m.path LIKE 'notes/note-%'";
  ASSERT_TRUE(Stack::Eventually([&] { return Count(stack, notes_done) == kNotes; }, 300s)) << diagnose();
  std::ofstream(stack.home("alice") + "/held/standin-hang.png") << "held by the model services";
  const std::string image_status =
      "SELECT e.status FROM file_embeddings e JOIN file_metadata m ON m.id = e.file_id "
      "WHERE m.path = 'held/standin-hang.png'";
  ASSERT_TRUE(Stack::Eventually([&] { return stack.Sql(image_status) == "processing"; }, 300s)) << diagnose();
  ASSERT_TRUE(cluster.Stop());
  ASSERT_TRUE(cluster.Start());

  // Indexing resumes: files uploaded after the restart are done, after the held image.
  for (int i = 0; i < kLateNotes; ++i) {
    httplib::MultipartFormDataItems items = {
        {"file", "late note " + std::to_string(i) + " about the harbour", "late.txt", "text/plain"}};
    auto res = stack.Client().Post("/file/upload", Stack::As("alice"), items);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }
  const std::string late_done =
      "SELECT count(*) FROM file_embeddings e JOIN file_metadata m ON m.id = e.file_id "
      "WHERE e.status = 'finish' AND m.path ~ '^[0-9a-f-]{36}\\.txt$'";
  ASSERT_TRUE(Stack::Eventually([&] { return Count(stack, late_done) == kLateNotes; }, 300s)) << diagnose();
  EXPECT_EQ(Count(stack, notes_done), kNotes) << diagnose();
  EXPECT_EQ(stack.Sql(image_status), "failed") << diagnose();
  EXPECT_EQ(Count(stack, "SELECT count(*) FROM file_embeddings WHERE status IN ('pending', 'processing')"), 0)
      << diagnose();
  ASSERT_TRUE(stack.service().Running());

  // Every catalogue row kept, none twice.
  constexpr int kFiles = kNotes + kLateNotes + 2;
  EXPECT_EQ(Count(stack, "SELECT count(*) FROM file_metadata"), kFiles);
  EXPECT_EQ(Count(stack, "SELECT count(DISTINCT path) FROM file_metadata"), kFiles);
  EXPECT_EQ(Count(stack, "SELECT count(DISTINCT file_id) FROM file_additions"), kFiles);
  EXPECT_EQ(Count(stack, "SELECT count(*) FROM file_additions"), kFiles);
  EXPECT_EQ(Count(stack, "SELECT count(*) FROM file_embeddings"), kFiles);
  // Each note is one chunk: one row per note, none twice.
  const std::string note_rows =
      "FROM bgem3_embeddings b JOIN file_metadata m ON m.id = b.file_id "
      "WHERE m.path LIKE 'notes/note-%' OR m.path ~ '^[0-9a-f-]{36}\\.txt$'";
  EXPECT_EQ(Count(stack, "SELECT count(DISTINCT b.file_id) " + note_rows), kNotes + kLateNotes);
  EXPECT_EQ(Count(stack, "SELECT count(*) " + note_rows), kNotes + kLateNotes)
      << stack.Sql("SELECT file_id, count(*) FROM bgem3_embeddings GROUP BY file_id HAVING count(*) > 1 LIMIT 5");
  auto res = stack.Client().Get("/embedding/search?q=note+number+7&rerank=false", Stack::As("alice"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
}

TEST(FaultsTest, GatewayAbsentAtStartIsWaitedFor) {
  if (!Stack::Configured()) GTEST_SKIP() << "SEMSEARCH_TEST_PG* not set";
  Stack stack;
  stack.DelayGateway();
  ASSERT_TRUE(stack.Start(/*wait=*/false));
  // Start-up waits for the gateway: alive, not yet serving.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(stack.service().Running()) << stack.ServiceOutput();
  httplib::Client probe("127.0.0.1", stack.port());
  probe.set_connection_timeout(1, 0);
  EXPECT_FALSE(probe.Get("/debug/log"));
  stack.StartGateway();
  ASSERT_TRUE(WaitForHttp(stack.service(), stack.port(), 60s)) << stack.ServiceOutput();
  auto res = stack.Client().Get("/user/config", Stack::As("alice"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["disableRAG"], false) << "the gateway's answer (administrator) was not used";
}

// A model service that takes every request and answers none until the test lets go of it, so
// that a file stays "processing" for as long as the test needs.
class HeldModels {
 public:
  explicit HeldModels(int port) {
    auto hold = [this](const httplib::Request&, httplib::Response& res) {
      const auto guard = std::chrono::steady_clock::now() + 300s;  // only against a hang
      while (!released_ && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(10ms);
      res.status = 503;
    };
    server_.Get(".*", hold);
    server_.Post(".*", hold);
    bound_ = server_.bind_to_port("127.0.0.1", port);
    if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HeldModels() { Stop(); }
  bool bound() const { return bound_; }
  // Answers what is held and frees the port.
  void Stop() {
    released_ = true;
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

 private:
  std::atomic<bool> released_{false};
  httplib::Server server_;
  bool bound_ = false;
  std::thread thread_;
};

TEST(FaultsTest, AFileInProcessingWhenKilledIsProcessedFirstAfterRestart) {
  if (!Stack::Configured()) GTEST_SKIP() << "SEMSEARCH_TEST_PG* not set";
  Stack stack;
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(MakeVideo(stack.home("alice") + "/Videos/" + name + ".mp4", 60));
  }
  // The model services hold the first file's request: it is "processing" when the service is
  // killed, whatever the timing.
  stack.SetStartModels(false);
  ASSERT_TRUE(stack.Start()) << stack.ServiceOutput();
  HeldModels held(stack.models_port());
  ASSERT_TRUE(held.bound());
  std::string killed;
  ASSERT_TRUE(Stack::Eventually(
      [&] {
        killed = stack.Sql("SELECT m.path FROM file_embeddings e JOIN file_metadata m ON m.id = e.file_id "
                           "WHERE e.status = 'processing'");
        return !killed.empty();
      },
      180s));
  stack.KillService();
  held.Stop();
  ASSERT_TRUE(stack.StartModels());
  ASSERT_EQ(stack.Sql("SELECT e.status FROM file_embeddings e JOIN file_metadata m ON m.id = e.file_id WHERE m.path = '" +
                      killed + "'"),
            "processing");
  const int64_t restart = Count(stack, "SELECT extract(epoch FROM now())::bigint");
  ASSERT_TRUE(stack.RestartService()) << stack.ServiceOutput();
  const std::string status_of_killed =
      "SELECT e.status FROM file_embeddings e JOIN file_metadata m ON m.id = e.file_id WHERE m.path = '" + killed + "'";
  ASSERT_TRUE(Stack::Eventually([&] { return stack.Sql(status_of_killed) == "finish"; }, 120s))
      << stack.Sql("SELECT m.path, e.status, e.error FROM file_embeddings e JOIN file_metadata m ON m.id = e.file_id");
  // One file at a time: the killed file ended before any other file began after the restart.
  const int64_t killed_end = Count(stack, "SELECT e.end_time FROM file_embeddings e JOIN file_metadata m ON m.id = e.file_id "
                                          "WHERE m.path = '" + killed + "'");
  const int64_t others_begin = Count(stack, "SELECT coalesce(min(e.begin_time), 9223372036854775807) FROM file_embeddings e "
                                            "JOIN file_metadata m ON m.id = e.file_id WHERE m.path <> '" + killed +
                                            "' AND e.begin_time >= " + std::to_string(restart));
  EXPECT_LE(killed_end, others_begin);
  EXPECT_GE(killed_end, restart);
}

}  // namespace
}  // namespace semsearch::testing
