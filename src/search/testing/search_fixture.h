// The search route's database tests share this fixture: the search tables, stand-in model
// services on a loopback port, a home directory and a served router.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/path.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/testing/fake_server.h"
#include "http/testing/test_server.h"
#include "search/frame_keys.h"
#include "search/search.h"
#include "search/testing/search_tables.h"
#include "search/thumbnail.h"
#include "store/record_ops.h"
#include "store/records.h"
#include "store/testing/pg_test_db.h"
#include "userconfig/ignore_cache.h"

namespace semsearch::search::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// A unit vector whose cosine similarity with e0 is `sim` (rotated towards axis `axis`).
inline std::vector<float> Vec(size_t dims, double sim, size_t axis = 1) {
  // Sets e0 to `sim` and puts the remainder on `axis`, so the vector's length is 1 and its cosine
  // with e0 is `sim`. For example, sim 0.6 gives v[0]=0.6 and v[1]=sqrt(1-0.36)=0.8. For |sim|
  // above 1, max() clamps the remainder to 0. `dims` must exceed `axis`, because v[axis] is not
  // bounds-checked.
  std::vector<float> v(dims, 0.0f);
  v[0] = static_cast<float>(sim);
  v[axis] = static_cast<float>(std::sqrt(std::max(0.0, 1 - sim * sim)));
  return v;
}

// Has no user patterns. Only uid "alice" ignores anything, and only paths that begin with
// "ignored/".
class FakeIgnore : public userconfig::IgnoreRules {
 public:
  std::vector<std::string> GetUserIgnorePatterns(const std::string&) const override { return {}; }
  bool IgnoreMatch(const std::string& uid, std::string_view path) const override {
    // rfind at position 0 can only match at the start, so this is a prefix test: "ignored/a.pdf"
    // matches but "x/ignored/a.pdf" does not.
    return uid == "alice" && path.rfind("ignored/", 0) == 0;
  }
};

// The model services: every query embeds to e0; rerank scores come from a table by passage text;
// the keyword service splits on spaces, or fails for "broken words".
struct FakeModels {
  http::testing::FakeServer server;
  std::mutex mu;
  // operator[] inserts 0 for a passage the test never listed, so an unlisted passage scores 0.
  std::map<std::string, float> rerank_scores;  // guarded by mu
  // Counts rerank requests, one per POST however many documents it carries.
  int rerank_calls = 0;                         // guarded by mu
  // Atomic so that a test can flip it while the handler reads it on a server thread without taking
  // mu.
  std::atomic<bool> fail_embedding{false};

  FakeModels() {
    server->Post("/v1/embeddings", [this](const httplib::Request&, httplib::Response& res) {
      if (fail_embedding) {
        res.status = 500;
        res.set_content("boom", "text/plain");
        return;
      }
      // Always one embedding at index 0, whatever the input. Vec(1024, 1.0) is e0 (v[0]=1,
      // v[1]=0), so a chunk stored with Vec(1024, sim) has cosine `sim` with every query.
      json body = {{"object", "list"},
                   {"data", json::array({{{"object", "embedding"}, {"embedding", Vec(1024, 1.0)}, {"index", 0}}})},
                   {"model", "bge-m3"},
                   {"usage", {{"prompt_tokens", 1}, {"total_tokens", 1}}}};
      res.set_content(body.dump(), "application/json");
    });
    server->Post("/embed_texts", [](const httplib::Request& req, httplib::Response& res) {
      json in = json::parse(req.body);
      json out = json::object();
      // Keys are the input texts, so duplicate texts collapse into one entry.
      for (const auto& t : in["texts"]) out[t.get<std::string>()] = Vec(768, 1.0);
      res.set_content(out.dump(), "application/json");
    });
    server->Post("/v1/rerank", [this](const httplib::Request& req, httplib::Response& res) {
      json in = json::parse(req.body);
      json results = json::array();
      // Taken before the loop because rerank_scores[...] can insert, and the counter shares the
      // lock.
      std::lock_guard<std::mutex> lock(mu);
      ++rerank_calls;
      int i = 0;
      for (const auto& d : in["documents"]) {
        // Indexes follow the order of the request's documents.
        results.push_back({{"index", i++},
                           {"document", {{"text", d}}},
                           {"relevance_score", rerank_scores[d.get<std::string>()]}});
      }
      res.set_content(json{{"results", results}}.dump(), "application/json");
    });
    server->Post("/keyword", [](const httplib::Request& req, httplib::Response& res) {
      std::string text = json::parse(req.body)["text"];
      if (text == "broken words") {
        res.status = 500;
        res.set_content("no", "text/plain");
        return;
      }
      json words = json::array();
      size_t pos = 0;
      // Splits on every single space and keeps empty pieces: "a b" gives ["a","b"], "a " gives
      // ["a",""] and "" gives [""].
      while (pos <= text.size()) {
        size_t sp = text.find(' ', pos);
        if (sp == std::string::npos) sp = text.size();
        words.push_back(text.substr(pos, sp - pos));
        pos = sp + 1;
      }
      res.set_content(json{{"words", words}}.dump(), "application/json");
    });
    // Started only after every route above is registered.
    server.Start();
  }
  // The handlers use the fields above: the server (and any handler still running) ends first.
  ~FakeModels() { server.Stop(); }
};

// Gives each test a fresh directory with home/alice and cache, a SearchService wired to models_,
// and a router that serves /embedding and /thumbnail with the auth middleware.
class SearchTest : public store::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // When the database base fixture skips, nothing else is set up and TearDown sees an empty
    // root_.
    if (IsSkipped()) return;
    logging::Init();
    ASSERT_TRUE(search::testing::CreateSearchTables(db()).ok());
    ASSERT_TRUE(InitVideoFrameKeys(db(), "/unused-home").ok());
    // The process id and test name keep parallel processes and successive tests apart. remove_all
    // clears anything left by an earlier run with the same name.
    root_ = fs::temp_directory_path() / ("search_pgtest_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / "alice");
    fs::create_directories(root_ / "cache");
    // Tests call StartService again to change the version, the keyword address or the timeout.
    StartService("0.2.19");
  }
  void TearDown() override {
    // The server goes first so that no request arrives during the rest of TearDown. The service's
    // background work is awaited before the service is released, and the router outlives the
    // server that holds a reference to it.
    server_.reset();
    if (service_) service_->WaitBackground();
    service_.reset();
    router_.reset();
    if (!root_.empty()) fs::remove_all(root_);
    PgTest::TearDown();
  }

  void StartService(const std::string& version, std::string jieba_address = "",
                    std::chrono::milliseconds keyword_timeout = std::chrono::seconds(3)) {
    // StartService may run again mid-test. The old server stops before router_ is replaced,
    // because it refers to *router_, and the old service finishes its background work before it is
    // dropped.
    server_.reset();
    if (service_) service_->WaitBackground();
    router_ = std::make_unique<http::Router>();
    SearchOptions o(db());
    o.ignore = &ignore_;
    o.models.video_rag_address = models_.server.Address();
    // An empty address means the fake server. A test can pass another address together with a
    // short keyword_timeout.
    o.models.jieba_address = jieba_address.empty() ? models_.server.Address() : jieba_address;
    o.models.keyword_timeout = keyword_timeout;
    o.models.api_key = "test-key";
    std::string base = models_.server.Url();
    // The service's environment lookups go through this hook. Only the two base-URL names resolve,
    // to the fake server's URL, and every other name yields an empty string.
    o.models.getenv = [base](const char* name) {
      std::string n = name;
      return n == "KEYWORD_BGE_M3_BASE_URL" || n == "BGE_RERANKER_BASE_URL" ? base : std::string();
    };
    o.user_home_dir = (root_ / "home").string();
    o.videorag_cache_dir = (root_ / "cache").string();
    o.version = version;
    service_ = std::make_shared<SearchService>(std::move(o));
    auto embedding = router_->Group("/embedding", {http::AuthMiddleware((root_ / "home").string())});
    RegisterSearch(embedding, service_);
    auto thumbnail = router_->Group("/thumbnail", {http::AuthMiddleware((root_ / "home").string())});
    RegisterThumbnail(thumbnail, db(), (root_ / "cache").string());
    server_ = std::make_unique<http::testing::TestServer>(*router_);
  }

  // A catalogued file of `uid`; `on_disk` also creates it under the home directory.
  int64_t AddFile(const std::string& path, bool on_disk = true, const std::string& uid = "alice",
                  const std::string& mime = "application/pdf") {
    store::FileMetadata m;
    m.UID = uid;
    m.Path = path;
    m.Name = BaseName(path);
    m.Mime = mime;
    // The size matches the three bytes "abc" written below.
    m.Size = 3;
    m.Ext = Extension(path);
    if (on_disk) {
      fs::path p = root_ / "home" / uid / path;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "abc";
    }
    auto id = store::Create(db(), m);
    EXPECT_TRUE(id.ok());
    // Returns 0 when creation fails; the EXPECT above has already marked the test as failed.
    return id.ok() ? static_cast<int64_t>(*id) : 0;
  }

  void AddChunk(int64_t file, int64_t index, const std::string& text, double sim,
                const std::string& uid = "alice") {
    // page_idx is index+10, so chunk 0 is on page 10.
    ASSERT_TRUE(db().Exec("INSERT INTO bgem3_embeddings (file_id, uid, text_chunk_index, text_chunk_text, "
                          "page_idx, embedding) VALUES (?, ?, ?, ?, ?, ?)",
                          file, uid, index, text, index + 10, Vec(1024, sim))
                    .ok());
  }

  struct Reply {
    int status = 0;
    json body;
    std::string raw;
  };
  Reply Get(const std::string& target, const std::string& uid = "alice") {
    auto res = server_->Client().Get(target, {{http::kUserHeader, uid}});
    Reply r;
    // With no response, the status stays 0 and the body stays null.
    if (!res) return r;
    r.status = res->status;
    r.raw = res->body;
    // Parsing without exceptions turns a non-JSON body into a discarded value, while raw keeps the
    // text.
    r.body = json::parse(res->body, nullptr, false);
    return r;
  }

  static std::vector<int64_t> FileIds(const json& body) {
    std::vector<int64_t> ids;
    // Keeps the order of body["data"].
    for (const auto& g : body["data"]) ids.push_back(g["id"].get<int64_t>());
    return ids;
  }

  int64_t CountRows(const std::string& table, int64_t file) {
    // The table name is spliced into the SQL text and only the id is bound. file_metadata is keyed
    // by id, every other table by file_id.
    auto r = db().Query("SELECT COUNT(*) AS n FROM " + table + " WHERE " +
                            (table == "file_metadata" ? "id" : "file_id") + " = ?",
                        file);
    // Returns -1 when the query fails.
    return r.ok() ? r->Get<int64_t>(0, "n").value() : -1;
  }

  FakeIgnore ignore_;
  // Declared before router_, service_ and server_, so it is destroyed after them and its handlers
  // outlive every client.
  FakeModels models_;
  fs::path root_;
  std::unique_ptr<http::Router> router_;
  std::shared_ptr<SearchService> service_;
  std::unique_ptr<http::testing::TestServer> server_;
};

}  // namespace semsearch::search::testing
