/*
 * Tests the search and frame-thumbnail HTTP routes against a test PostgreSQL database, with the
 * model services played by a local fake HTTP server. SearchTest creates the search tables, a
 * per-test home and cache tree, and a SearchService that is registered under /embedding and
 * /thumbnail behind the auth middleware. Each test inserts catalogue rows and embedding rows whose
 * vectors have a chosen cosine similarity to the fixed query vector. It then calls a route as the
 * user named in a header, and checks the JSON reply, the rows left in the database and sometimes
 * the time taken. VideoSearchTest adds frame files under a digest directory in the cache, plus
 * keyframe rows, for the video and thumbnail cases.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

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
#include "catalog/catalogue_store.h"
#include "store/record_ops.h"
#include "store/records.h"
#include "store/schema.h"
#include "store/testing/pg_test_db.h"

namespace semsearch::search {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A unit vector whose cosine similarity with e0 is `sim` (rotated towards axis `axis`).
std::vector<float> Vec(size_t dims, double sim, size_t axis = 1) {
  // The vector has 0 everywhere except index 0 and `axis`, so its norm is sqrt(sim² + 1 - sim²) =
  // 1 and its dot product with e0 is `sim`. For example, sim 0.6 gives {0.6, 0.8, 0, …}. `axis`
  // must be below `dims` and must not be 0, or the second write would replace the first.
  std::vector<float> v(dims, 0.0f);
  v[0] = static_cast<float>(sim);
  // std::max keeps the square root real when |sim| exceeds 1; the vector is then no longer a unit
  // vector.
  v[axis] = static_cast<float>(std::sqrt(std::max(0.0, 1 - sim * sim)));
  return v;
}

// Ignores only alice's paths, and of those only paths under "ignored/". It returns no user
// patterns, so only IgnoreMatch can drop a file.
class FakeIgnore : public userconfig::IgnoreRules {
 public:
  std::vector<std::string> GetUserIgnorePatterns(const std::string&) const override { return {}; }
  bool IgnoreMatch(const std::string& uid, std::string_view path) const override {
    // rfind with start position 0 can only match at index 0, so this is a prefix test:
    // "ignored/x.pdf" matches and "docs/ignored/x.pdf" does not.
    return uid == "alice" && path.rfind("ignored/", 0) == 0;
  }
};

// The model services: every query embeds to e0; rerank scores come from a table by passage text;
// the keyword service splits on spaces, or fails for "broken words".
struct FakeModels {
  // One local server carries all four model routes; StartService points the embedding, reranker,
  // video and keyword addresses at it.
  http::testing::FakeServer server;
  std::mutex mu;
  // Texts missing from this map score 0, because operator[] in the rerank handler inserts a zero
  // entry for them.
  std::map<std::string, float> rerank_scores;  // guarded by mu
  // Lets tests check whether the service asked the reranker at all, and how many times.
  int rerank_calls = 0;                         // guarded by mu
  // Atomic because the embedding handler reads it on a server thread while the test thread sets
  // it.
  std::atomic<bool> fail_embedding{false};

  FakeModels() {
    // Every query embeds to the same 1024-dimension e0, so each stored chunk's score is exactly
    // the `sim` given to AddChunk.
    server->Post("/v1/embeddings", [this](const httplib::Request&, httplib::Response& res) {
      if (fail_embedding) {
        res.status = 500;
        res.set_content("boom", "text/plain");
        return;
      }
      json body = {{"object", "list"},
                   {"data", json::array({{{"object", "embedding"}, {"embedding", Vec(1024, 1.0)}, {"index", 0}}})},
                   {"model", "bge-m3"},
                   {"usage", {{"prompt_tokens", 1}, {"total_tokens", 1}}}};
      res.set_content(body.dump(), "application/json");
    });
    // Maps each posted text to a 768-dimension e0, the size used by the image and video keyframe
    // rows.
    server->Post("/embed_texts", [](const httplib::Request& req, httplib::Response& res) {
      json in = json::parse(req.body);
      json out = json::object();
      for (const auto& t : in["texts"]) out[t.get<std::string>()] = Vec(768, 1.0);
      res.set_content(out.dump(), "application/json");
    });
    server->Post("/v1/rerank", [this](const httplib::Request& req, httplib::Response& res) {
      json in = json::parse(req.body);
      json results = json::array();
      // The lock covers both the counter and the score map, since operator[] can insert into the
      // map during the lookup.
      std::lock_guard<std::mutex> lock(mu);
      ++rerank_calls;
      int i = 0;
      for (const auto& d : in["documents"]) {
        // Replies keep the order of the posted documents, with `index` counting from 0, so the
        // service must match scores back by index.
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
      // Splits on each single space. "hello world" gives ["hello","world"], a trailing space gives
      // a trailing "", and because the loop runs while pos <= size, an empty text still gives one
      // "" word.
      while (pos <= text.size()) {
        size_t sp = text.find(' ', pos);
        if (sp == std::string::npos) sp = text.size();
        words.push_back(text.substr(pos, sp - pos));
        pos = sp + 1;
      }
      res.set_content(json{{"words", words}}.dump(), "application/json");
    });
    // Started only after every route is registered.
    server.Start();
  }
  // The handlers use the fields above: the server (and any handler still running) ends first.
  ~FakeModels() { server.Stop(); }
};

class SearchTest : public store::testing::PgTest {
 protected:
  void SetUp() override {
    // The base fixture may skip the test when no database is reachable; nothing below runs in that
    // case.
    PgTest::SetUp();
    if (IsSkipped()) return;
    logging::Init();
    ASSERT_TRUE(search::testing::CreateSearchTables(db()).ok());
    ASSERT_TRUE(InitVideoFrameKeys(db(), "/unused-home").ok());
    // The directory name joins the process id and the test name, so concurrent test processes and
    // different tests do not share files. remove_all clears anything left from an earlier run.
    root_ = fs::temp_directory_path() / ("search_pgtest_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home" / "alice");
    fs::create_directories(root_ / "cache");
    StartService("0.2.19");
  }
  void TearDown() override {
    // The HTTP server goes first so no request reaches a service being torn down. Background work
    // (such as deleting stale rows) is then allowed to finish before the database fixture is
    // released by PgTest::TearDown.
    server_.reset();
    if (service_) service_->WaitBackground();
    service_.reset();
    router_.reset();
    if (!root_.empty()) fs::remove_all(root_);
    PgTest::TearDown();
  }

  void StartService(const std::string& version, std::string jieba_address = "",
                    std::chrono::milliseconds keyword_timeout = std::chrono::seconds(3)) {
    // The test server holds a reference to *router_, so it must be destroyed before router_ is
    // replaced. The old service's background work is also drained before a new service shares the
    // database.
    server_.reset();
    if (service_) service_->WaitBackground();
    router_ = std::make_unique<http::Router>();
    SearchOptions o(db());
    o.ignore = &ignore_;
    o.models.video_rag_address = models_.server.Address();
    // An empty address means the fake models server; HungKeywordServiceCostsAtMostItsTimeLimit
    // passes a listener that never answers.
    o.models.jieba_address = jieba_address.empty() ? models_.server.Address() : jieba_address;
    o.models.keyword_timeout = keyword_timeout;
    o.models.api_key = "test-key";
    std::string base = models_.server.Url();
    // Stands in for the environment: only the two reranker and embedding base-URL variables
    // resolve, both to the fake server, and every other name reads as unset.
    o.models.getenv = [base](const char* name) {
      std::string n = name;
      return n == "KEYWORD_BGE_M3_BASE_URL" || n == "BGE_RERANKER_BASE_URL" ? base : std::string();
    };
    o.user_home_dir = (root_ / "home").string();
    o.videorag_cache_dir = (root_ / "cache").string();
    o.version = version;
    service_ = std::make_shared<SearchService>(std::move(o));
    // Both route groups use the same auth middleware rooted at the temporary home directory;
    // requests pick their user with the kUserHeader header in Get.
    auto embedding = router_->Group("/embedding", {http::AuthMiddleware((root_ / "home").string())});
    RegisterSearch(embedding, service_);
    auto thumbnail = router_->Group("/thumbnail", {http::AuthMiddleware((root_ / "home").string())});
    RegisterThumbnail(thumbnail, db(), (root_ / "cache").string());
    server_ = std::make_unique<http::testing::TestServer>(*router_);
  }

  // A catalogued file of `uid`; `on_disk` also creates it under the home directory.
  int64_t AddFile(const std::string& path, bool on_disk = true, const std::string& uid = "alice",
                  const std::string& mime = "application/pdf") {
    // Size 3 matches the three bytes "abc" written to disk below.
    store::FileMetadata m;
    m.UID = uid;
    m.Path = path;
    m.Name = BaseName(path);
    m.Mime = mime;
    m.Size = 3;
    m.Ext = Extension(path);
    if (on_disk) {
      fs::path p = root_ / "home" / uid / path;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "abc";
    }
    // On failure the EXPECT marks the test failed and 0 is returned, so later steps run on a file
    // id that matches nothing.
    auto id = store::Create(db(), m);
    EXPECT_TRUE(id.ok());
    return id.ok() ? static_cast<int64_t>(*id) : 0;
  }

  void AddChunk(int64_t file, int64_t index, const std::string& text, double sim,
                const std::string& uid = "alice") {
    // page_idx is stored as index + 10, so a chunk with index 1 reports page_idx 11 in the reply.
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
    // A transport failure leaves status 0 and a null body, which the following assertions then
    // report.
    if (!res) return r;
    r.status = res->status;
    r.raw = res->body;
    // The non-throwing parse turns a non-JSON body into a discarded value; `raw` keeps the text
    // for failure messages.
    r.body = json::parse(res->body, nullptr, false);
    return r;
  }

  static std::vector<int64_t> FileIds(const json& body) {
    std::vector<int64_t> ids;
    // Ids of the top-level groups, in reply order; image search repeats a file id once per
    // matching embedding.
    for (const auto& g : body["data"]) ids.push_back(g["id"].get<int64_t>());
    return ids;
  }

  int64_t CountRows(const std::string& table, int64_t file) {
    // file_metadata is keyed by id and the embedding tables by file_id; -1 marks a failed query.
    auto r = db().Query("SELECT COUNT(*) AS n FROM " + table + " WHERE " +
                            (table == "file_metadata" ? "id" : "file_id") + " = ?",
                        file);
    return r.ok() ? r->Get<int64_t>(0, "n").value() : -1;
  }

  FakeIgnore ignore_;
  // Declared before router_, service_ and server_, so it is destroyed after them and the fake
  // services outlive every caller.
  FakeModels models_;
  fs::path root_;
  std::unique_ptr<http::Router> router_;
  std::shared_ptr<SearchService> service_;
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST_F(SearchTest, TextSearchGroupsPerFileOrdersByNearestChunkAndCutsAtDistance) {
  int64_t a = AddFile("docs/a.pdf");
  int64_t b = AddFile("docs/b.txt", true, "alice", "");
  int64_t c = AddFile("docs/c.pdf");
  int64_t other = AddFile("docs/o.pdf", true, "bob");
  // Scores equal the given similarities. a's best chunk is 0.9 and b's is 0.95, so b comes first;
  // c's only chunk (0.29) falls outside the distance limit, and bob's row is invisible to alice.
  AddChunk(a, 0, "a far", 0.5);
  AddChunk(a, 1, "a near", 0.9);
  AddChunk(b, 0, "b nearest", 0.95);
  AddChunk(c, 0, "c too far", 0.29);  // distance 0.71: beyond the limit
  AddChunk(other, 0, "bob's", 0.99, "bob");  // another user's

  Reply r = Get("/embedding/search?q=hello%20world&rerank=false");
  ASSERT_EQ(r.status, 200) << r.raw;
  // total counts files, not chunks: two files with hits.
  EXPECT_EQ(FileIds(r.body), (std::vector<int64_t>{b, a}));
  EXPECT_EQ(r.body["total"], 2);
  EXPECT_EQ(r.body["offset"], 0);
  EXPECT_EQ(r.body["limit"], 100);
  EXPECT_EQ(r.body["error"], "");
  // The keyword fake splits the decoded query "hello world" on its space.
  EXPECT_EQ(r.body["words"], json({"hello", "world"}));
  EXPECT_EQ(r.body["stat"]["findService"], 0);
  // Group keys: the file record at the top level, then the hits.
  const json& ga = r.body["data"][1];
  EXPECT_EQ(ga["path"], "docs/a.pdf");
  EXPECT_EQ(ga["uid"], "alice");
  // Both of a's chunks are inside the limit and are listed nearest first: 0.9, then 0.5.
  ASSERT_EQ(ga["data"].size(), 2u);
  EXPECT_EQ(ga["data"][0]["text_chunkText"], "a near");
  EXPECT_EQ(ga["data"][0]["text_chunkIndex"], 1);
  EXPECT_EQ(ga["data"][0]["page_idx"], 11);
  EXPECT_NEAR(ga["data"][0]["score"].get<double>(), 0.9, 1e-4);
  EXPECT_EQ(ga["data"][0]["rerank_score"], 0);
  EXPECT_EQ(ga["data"][0]["id"], 0);
  EXPECT_EQ(ga["data"][1]["text_chunkText"], "a far");
  // An empty media type is shown as guessed from the extension.
  EXPECT_EQ(r.body["data"][0]["mime"], "text/plain");
  // No reranker call with rerank off.
  EXPECT_EQ(models_.rerank_calls, 0);

  // Key order of the envelope, a group, an item and the timings.
  auto keys = [](const nlohmann::ordered_json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
  };
  // The reply is parsed again as ordered_json because plain json keeps keys sorted, which would
  // hide the order the service wrote.
  auto ordered = nlohmann::ordered_json::parse(r.raw);
  EXPECT_EQ(keys(ordered), (std::vector<std::string>{"total", "data", "offset", "limit", "error", "stat",
                                                     "words"}));
  EXPECT_EQ(keys(ordered["data"][0]),
            (std::vector<std::string>{"id", "createdAt", "updatedAt", "uid", "path", "name", "mime", "size",
                                      "modifyTime", "sha256", "ext", "data"}));
  EXPECT_EQ(keys(ordered["data"][0]["data"][0]),
            (std::vector<std::string>{"id", "createdAt", "updatedAt", "fileId", "text_chunkIndex",
                                      "text_chunkText", "page_idx", "score", "rerank_score"}));
  EXPECT_EQ(keys(ordered["stat"]),
            (std::vector<std::string>{"queryEmbedding", "findService", "search", "rerank", "words"}));
  EXPECT_GT(ordered["stat"]["queryEmbedding"].get<double>(), 0);
  EXPECT_GT(ordered["stat"]["search"].get<double>(), 0);
}

TEST_F(SearchTest, TextSearchPagesOverFilesAndKeepsTheTotal) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(AddFile("f" + std::to_string(i) + ".pdf"));
    // Best similarities are 0.9, 0.85, 0.8, 0.75 and 0.7, so the file order is ids[0]..ids[4];
    // offset 1 with limit 2 therefore yields ids[1] and ids[2].
    AddChunk(ids.back(), 0, "t" + std::to_string(i), 0.9 - 0.05 * i);
    // Every file also has a 0.4 chunk (distance 0.6), which stays inside the limit, so each group
    // carries two hits.
    AddChunk(ids.back(), 1, "u" + std::to_string(i), 0.4);
  }
  Reply r = Get("/embedding/search?q=x&rerank=false&limit=2&offset=1");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(FileIds(r.body), (std::vector<int64_t>{ids[1], ids[2]}));
  EXPECT_EQ(r.body["total"], 5);
  EXPECT_EQ(r.body["limit"], 2);
  EXPECT_EQ(r.body["offset"], 1);
  EXPECT_EQ(r.body["data"][0]["data"].size(), 2u);
}

TEST_F(SearchTest, RerankReordersFilesByTheirBestChunk) {
  int64_t a = AddFile("a.pdf");
  int64_t b = AddFile("b.pdf");
  int64_t c = AddFile("c.pdf");
  AddChunk(a, 0, "alpha", 0.95);
  AddChunk(b, 0, "beta", 0.9);
  AddChunk(c, 0, "gamma", 0.85);
  // By vector similarity the order is a, b, c; the reranker's scores reverse it, so the reply
  // follows the rerank scores whenever reranking runs.
  models_.rerank_scores = {{"alpha", 0.1f}, {"beta", 0.2f}, {"gamma", 0.9f}};
  // With no rerank parameter, reranking is on.
  Reply r = Get("/embedding/search?q=x");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(FileIds(r.body), (std::vector<int64_t>{c, b, a}));
  EXPECT_NEAR(r.body["data"][0]["data"][0]["rerank_score"].get<double>(), 0.9, 1e-6);
  EXPECT_EQ(models_.rerank_calls, 1);

  // rerank present with any value but "true" turns it off.
  for (const char* v : {"1", "TRUE", ""}) {
    Reply off = Get(std::string("/embedding/search?q=x&rerank=") + v);
    EXPECT_EQ(FileIds(off.body), (std::vector<int64_t>{a, b, c})) << v;
  }
  EXPECT_EQ(models_.rerank_calls, 1);

  // One file in the page: the reranker is not asked.
  Reply one = Get("/embedding/search?q=x&limit=1");
  EXPECT_EQ(FileIds(one.body), (std::vector<int64_t>{a}));
  EXPECT_EQ(one.body["data"][0]["data"][0]["rerank_score"], 0);
  EXPECT_EQ(models_.rerank_calls, 1);
}

TEST_F(SearchTest, FailingKeywordServiceGivesNullWords) {
  int64_t a = AddFile("a.pdf");
  AddChunk(a, 0, "alpha", 0.95);
  // The fake keyword service answers 500 for this exact text; the search still returns its hits.
  Reply r = Get("/embedding/search?q=broken%20words&rerank=false");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body["words"].is_null());
  EXPECT_EQ(FileIds(r.body), (std::vector<int64_t>{a}));
}

// Accepts connections and never answers them.
class SilentListener {
 public:
  SilentListener() {
    // The address is zero-initialised, so bind gets port 0 and the kernel picks a free port;
    // getsockname then reads that port back.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // The kernel completes connections into the backlog without accept being called, so a client
    // connects and then waits for a reply that never comes.
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(SearchTest, HungKeywordServiceCostsAtMostItsTimeLimit) {
  SilentListener hung;
  // The keyword service is replaced by the silent listener, with a 300 ms limit.
  StartService("0.2.19", hung.Address(), std::chrono::milliseconds(300));
  int64_t a = AddFile("a.pdf");
  AddChunk(a, 0, "alpha", 0.95);
  const auto start = std::chrono::steady_clock::now();
  Reply r = Get("/embedding/search?q=alpha&rerank=false");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.body["words"].is_null());
  EXPECT_EQ(FileIds(r.body), (std::vector<int64_t>{a}));
  // The call waited for the limit (a client's timer may fire a little before 300 ms by our clock).
  EXPECT_GE(r.body["stat"]["words"].get<double>(), 0.2);
  // The limit plus the search itself, with room for a busy machine; without a limit the request
  // would hang until the test client's own 30-second limit.
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(SearchTest, EqualsSignsInQueryValuesBelongToTheValue) {
  // The odd file is farther from the query (0.9 against 0.95), so only a working path filter can
  // make it the sole result.
  int64_t odd = AddFile("docs/a=b.txt");
  int64_t other = AddFile("docs/a.txt");
  AddChunk(odd, 0, "alpha", 0.9);
  AddChunk(other, 0, "beta", 0.95);
  // Each parameter splits at its first '=' only, so q is "E=mc2" and path is "docs/a=b.txt".
  Reply r = Get("/embedding/search?q=E=mc2&rerank=false&path=docs/a=b.txt");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(FileIds(r.body), (std::vector<int64_t>{odd}));
  EXPECT_EQ(r.body["words"], json({"E=mc2"}));
}

TEST_F(SearchTest, TextSearchByFileIdOrPath) {
  int64_t a = AddFile("docs/a.pdf");
  int64_t b = AddFile("docs/b.pdf");
  AddChunk(a, 0, "alpha", 0.8);
  AddChunk(b, 0, "beta", 0.9);
  EXPECT_EQ(FileIds(Get("/embedding/search?q=x&rerank=false&fileId=" + std::to_string(a)).body),
            (std::vector<int64_t>{a}));
  EXPECT_EQ(FileIds(Get("/embedding/search?q=x&rerank=false&path=docs/a.pdf").body),
            (std::vector<int64_t>{a}));
  // Another user's file id finds nothing.
  Reply bob = Get("/embedding/search?q=x&rerank=false&fileId=" + std::to_string(a), "bob");
  EXPECT_EQ(bob.status, 200);
  EXPECT_TRUE(bob.body["data"].empty());
  EXPECT_EQ(bob.body["total"], 100);
}

TEST_F(SearchTest, BadRequestsAnswer400WithTheErrorText) {
  int64_t a = AddFile("a.pdf");
  AddChunk(a, 0, "alpha", 0.8);
  struct Case {
    std::string target;
    std::string err;
  } cases[] = {
      {"/embedding/search", "query is empty"},
      {"/embedding/search?q=", "query is empty"},
      {"/embedding/search?q=x&path=nope.pdf", "fileId or path not found"},
      {"/embedding/search?q=x&fileId=-1&path=a.pdf", "fileId or path not found"},
      {"/embedding/search?q=x&type=ocr&path=nope.png", "record not found"},
  };
  for (const auto& c : cases) {
    Reply r = Get(c.target);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(r.body, json({{"err", c.err}})) << c.target << " " << r.raw;
  }
  // A negative offset reaches the database, which refuses it.
  Reply neg = Get("/embedding/search?q=x&offset=-1");
  EXPECT_EQ(neg.status, 400);
  EXPECT_NE(neg.body["err"].get<std::string>().find("OFFSET"), std::string::npos) << neg.raw;
  // Unparsable numbers fall back to their defaults.
  Reply junk = Get("/embedding/search?q=x&limit=abc&offset=zz&fileId=q&rerankThreshold=w&rerank=false");
  EXPECT_EQ(junk.status, 200);
  EXPECT_EQ(junk.body["limit"], 100);
  EXPECT_EQ(junk.body["offset"], 0);
  // Query-embedding failure.
  models_.fail_embedding = true;
  Reply fail = Get("/embedding/search?q=x");
  EXPECT_EQ(fail.status, 400);
  EXPECT_FALSE(fail.body["err"].get<std::string>().empty());
}

TEST_F(SearchTest, ParsesNumbersLikeTheQueryStrings) {
  struct IntCase {
    const char* text;
    int64_t want;
  } ints[] = {
      {"12", 12},  {"-1", -1},  {"+3", 3},    {"007", 7},   {"-0", 0},   {"", 100},
      {"1x", 100}, {" 1", 100}, {"1 ", 100},  {"+", 100},   {"-", 100},  {"++3", 100},
      {"+-3", 100}, {"-+3", 100}, {"--3", 100}, {"0x10", 100}, {"1_0", 100},
      {"99999999999999999999", 100},
  };
  for (const auto& c : ints) EXPECT_EQ(ParseIntOr(c.text, 100), c.want) << '"' << c.text << '"';
  EXPECT_EQ(ParseFloatOr("0.5", 0), 0.5);
  EXPECT_EQ(ParseFloatOr("x", 0), 0);
  // A leading space is rejected for floats too.
  EXPECT_EQ(ParseFloatOr(" 1", 0), 0);
}

// Files gone from disk, ignored, or under "Pictures/" in a nightly build leave the reply and the
// catalogue; the others stay.
TEST_F(SearchTest, StaleAndIgnoredFilesAreDroppedAndDeleted) {
  struct Case {
    std::string path;
    bool on_disk;
    std::string version;
    bool kept;
  } cases[] = {
      {"docs/present.pdf", true, "0.2.19", true},
      {"docs/gone.pdf", false, "0.2.19", false},
      {"ignored/x.pdf", true, "0.2.19", false},
      {"Pictures/p.pdf", true, "0.2.19", true},
      {"Pictures/p.pdf", true, "0.2.19-nightly", false},
      {"pictures/p.pdf", true, "0.2.19-nightly", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.version);
    // The service is rebuilt for each case because the version string decides the Pictures/ rule.
    StartService(c.version);
    // Both tables are emptied so each case starts with just its two files.
    ASSERT_TRUE(db().Exec("DELETE FROM file_metadata; DELETE FROM bgem3_embeddings;").ok());
    int64_t keep = AddFile("docs/keep.pdf");
    int64_t id = AddFile(c.path, c.on_disk);
    AddChunk(keep, 0, "keep", 0.8);
    // The probe (0.9) outranks the kept file (0.8), so when it survives it comes first.
    AddChunk(id, 0, "probe", 0.9);
    Reply r = Get("/embedding/search?q=x&rerank=false");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(FileIds(r.body), (c.kept ? std::vector<int64_t>{id, keep} : std::vector<int64_t>{keep}));
    // Dropped files are deleted in the background, so the row counts are read only after that work
    // finishes.
    service_->WaitBackground();
    EXPECT_EQ(CountRows("file_metadata", id), c.kept ? 1 : 0);
    EXPECT_EQ(CountRows("bgem3_embeddings", id), c.kept ? 1 : 0);
    EXPECT_EQ(CountRows("file_metadata", keep), 1);
  }
}

TEST_F(SearchTest, AllRowsFilteredGivesEmptyDataAndTotal100) {
  // The file is catalogued but not created on disk, so its only hit is dropped.
  int64_t gone = AddFile("gone.pdf", false);
  AddChunk(gone, 0, "x", 0.9);
  Reply r = Get("/embedding/search?q=x&rerank=false");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body["data"].is_array());
  EXPECT_TRUE(r.body["data"].empty());
  EXPECT_EQ(r.body["total"], 100);
}

TEST_F(SearchTest, ImageSearchListsImagesNearestFirstWithinTheLimit) {
  int64_t a = AddFile("a.jpg");
  int64_t b = AddFile("b.jpg");
  int64_t far = AddFile("far.jpg");
  auto add = [&](int64_t f, double sim, const std::string& uid = "alice") {
    ASSERT_TRUE(db().Exec("INSERT INTO image_embedding_v3 (file_id, uid, embedding) VALUES (?, ?, ?)", f,
                          uid, Vec(768, sim))
                    .ok());
  };
  // a has two rows (0.3, 0.2), b has 0.6, far has 0.1 and falls outside the limit, and bob's 0.9
  // row is not alice's.
  add(a, 0.3);
  add(b, 0.6);
  add(a, 0.2);
  add(far, 0.1);  // distance 0.9
  add(b, 0.9, "bob");
  // fileId and path name nothing that exists, yet the image search neither filters nor errors on
  // them.
  Reply r = Get("/embedding/search?q=cat&type=image&fileId=999&path=zzz");
  ASSERT_EQ(r.status, 200) << r.raw;
  // One group per embedding row, nearest first: b at 0.6, then a at 0.3 and a again at 0.2.
  EXPECT_EQ(FileIds(r.body), (std::vector<int64_t>{b, a, a}));
  EXPECT_EQ(r.body["total"], 3);
  EXPECT_TRUE(r.body["words"].is_null());
  ASSERT_EQ(r.body["data"][0]["data"].size(), 1u);
  EXPECT_NEAR(r.body["data"][0]["data"][0]["score"].get<double>(), 0.6, 1e-4);
  // Each image item also repeats the overall count.
  EXPECT_EQ(r.body["data"][0]["data"][0]["total"], 3);
  // type compares case-sensitively: "Image" runs the text search (no chunks: nothing).
  Reply other = Get("/embedding/search?q=cat&type=Image&rerank=false");
  // No text chunks exist, so the text search finds nothing, but it still asks the keyword service.
  EXPECT_TRUE(other.body["data"].empty());
  EXPECT_TRUE(other.body["words"].is_array());
}

TEST_F(SearchTest, OcrSearchMatchesSubstringsOncePerImage) {
  int64_t a = AddFile("a.png");
  int64_t b = AddFile("dir/b.png");
  int64_t c = AddFile("c.png");
  auto add = [&](int64_t f, const std::string& text) {
    ASSERT_TRUE(db().Exec("INSERT INTO image_ocrs (file_id, uid, text, confidence, bbox) VALUES (?, ?, ?, ?, "
                          "'[[1,2,3,4]]')",
                          f, "alice", text, 0.75)
                    .ok());
  };
  add(a, "Cat");
  // "Cat", "concatenate" and "CATALOGUE" all contain "cat" ignoring case; a matches twice but is
  // listed once, and c's "dog" does not match.
  add(a, "concatenate");
  add(b, "CATALOGUE");
  add(c, "dog");
  Reply r = Get("/embedding/search?q=cat&type=ocr");
  ASSERT_EQ(r.status, 200) << r.raw;
  auto ids = FileIds(r.body);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{a, b}));
  EXPECT_EQ(r.body["total"], 100);
  EXPECT_EQ(r.body["data"][0]["data"][0]["confidence"], 0.75);
  EXPECT_EQ(FileIds(Get("/embedding/search?q=cat&type=ocr&fileId=-1&path=dir/b.png").body),
            (std::vector<int64_t>{b}));
  // q=%25 decodes to a lone percent sign, and all three images match, including c, whose text has
  // no percent sign.
  EXPECT_EQ(FileIds(Get("/embedding/search?q=%25&type=ocr").body).size(), 3u);
  // Paging: a negative limit or a non-positive offset is no paging; both are echoed unchanged.
  struct Paging {
    std::string query;
    size_t hits;
    int64_t limit, offset;
  } pages[] = {
      {"limit=1", 1, 1, 0},          {"limit=0", 0, 0, 0},         {"limit=-1", 2, -1, 0},
      {"offset=1", 1, 100, 1},       {"offset=-1", 2, 100, -1},    {"limit=-1&offset=-1", 2, -1, -1},
      {"offset=2", 0, 100, 2},
  };
  for (const auto& p : pages) {
    Reply pr = Get("/embedding/search?q=cat&type=ocr&" + p.query);
    ASSERT_EQ(pr.status, 200) << p.query << " " << pr.raw;
    EXPECT_EQ(FileIds(pr.body).size(), p.hits) << p.query;
    EXPECT_EQ(pr.body["limit"], p.limit) << p.query;
    EXPECT_EQ(pr.body["offset"], p.offset) << p.query;
    EXPECT_EQ(pr.body["total"], 100) << p.query;
  }
}

TEST_F(SearchTest, OcrPagesNeverShareAFile) {
  // Files whose texts were recognised in an order unlike their ids, several texts each.
  std::vector<int64_t> files;
  for (int i = 0; i < 12; ++i) files.push_back(AddFile("img" + std::to_string(i) + ".png"));
  for (int round = 0; round < 3; ++round) {
    // Rows are inserted in this scrambled file order three times, with texts "cat 0", "cat 1" and
    // "cat 2", so insertion order and file-id order disagree.
    for (int i : {7, 2, 11, 0, 5, 9, 3, 10, 1, 8, 6, 4}) {
      ASSERT_TRUE(db().Exec("INSERT INTO image_ocrs (file_id, uid, text, confidence, bbox) VALUES "
                            "(?, 'alice', ?, 0.5, '[[1,2,3,4]]')",
                            files[i], "cat " + std::to_string(round))
                      .ok());
    }
  }
  // Rewritten rows move within the table, as later updates would move them.
  ASSERT_TRUE(db().Exec("UPDATE image_ocrs SET confidence = 0.75 WHERE file_id IN (?)",
                        std::vector<int64_t>{files[3], files[8]})
                  .ok());
  std::vector<int64_t> seen;
  // Pages of 5 at offsets 0, 5 and 10 cover all 12 files.
  for (int offset = 0; offset < 15; offset += 5) {
    Reply r = Get("/embedding/search?q=cat&type=ocr&limit=5&offset=" + std::to_string(offset));
    ASSERT_EQ(r.status, 200) << r.raw;
    for (const auto& g : r.body["data"]) {
      seen.push_back(g["id"].get<int64_t>());
      // Each file shows its first recognised text.
      EXPECT_EQ(g["data"][0]["text"], "cat 0");
    }
  }
  std::vector<int64_t> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a file on two pages";
  EXPECT_EQ(sorted, files);
  // AddFile returns rising ids, so `files` is already in id order.
  EXPECT_EQ(seen, files) << "pages follow the files' ids";
}

class VideoSearchTest : public SearchTest {
 protected:
  // Frame files for the video at `path` of alice; returns the digest directory name.
  std::string AddFrames(const std::string& path, const std::vector<std::string>& names) {
    // The directory name is the MD5 hex of the video's full path under alice's home, so another
    // user's copy at the same relative path gets a different key.
    std::string key = Md5Hex(JoinPath((root_ / "home" / "alice").string(), path));
    fs::create_directories(root_ / "cache" / key);
    // Each frame holds "JPEG:" plus its name, so a served body shows exactly which file was read.
    for (const auto& n : names) std::ofstream(root_ / "cache" / key / n) << "JPEG:" << n;
    return key;
  }
  void AddKeyframe(int64_t f, const std::string& second, double image_sim, double caption_sim) {
    // A similarity of -1 or below skips that side; the tests pass -2 for a keyframe with no image
    // or no caption row.
    if (image_sim > -1) {
      ASSERT_TRUE(db().Exec("INSERT INTO video_keyframe_embedding_v3 (file_id, uid, second, embedding) "
                            "VALUES (?, ?, ?, ?)",
                            f, "alice", second, Vec(768, image_sim))
                      .ok());
    }
    if (caption_sim > -1) {
      ASSERT_TRUE(db().Exec("INSERT INTO video_keyframe_caption_embedding_v3 (file_id, uid, text, second, "
                            "embedding) VALUES (?, ?, ?, ?, ?)",
                            f, "alice", "caption", second, Vec(1024, caption_sim))
                      .ok());
    }
  }
};

TEST_F(VideoSearchTest, SearchStylesScoreKeyframesAndAttachFrames) {
  int64_t v1 = AddFile("v1.mp4", true, "alice", "video/mp4");
  int64_t v2 = AddFile("v2.mp4", true, "alice", "video/mp4");
  std::string key = AddFrames("v1.mp4", {"frame_12_480.jpg", "frame_12_0.jpg", "frame_14_0.jpg",
                                         "frame_x.jpg", "notes.txt"});
  AddKeyframe(v1, "12.5", 0.9, -2);   // image only
  AddKeyframe(v1, "3", -2, 0.8);      // caption only: at most 0.3
  AddKeyframe(v1, "13.2", 0.5, 0.7);  // both sides
  // v2's image similarity of 0.2 still keeps it in the keyframe results.
  AddKeyframe(v2, "1.5", 0.2, 0.45);  // caption distance 0.55: in for "caption", out of the blend

  Reply k = Get("/embedding/search?q=x&type=video&video_search_style=keyframe");
  ASSERT_EQ(k.status, 200) << k.raw;
  EXPECT_EQ(FileIds(k.body), (std::vector<int64_t>{v1, v2}));
  const json& items = k.body["data"][0]["data"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["second"], "12.5");
  // 12.5 falls within second 12, which has two frames, listed _0 first. frame_x.jpg and notes.txt
  // never appear.
  EXPECT_EQ(items[0]["thumbnail_urls"],
            json({"/thumbnail/image/" + key + "/frame_12_0.jpg", "/thumbnail/image/" + key + "/frame_12_480.jpg"}));
  EXPECT_EQ(items[1]["second"], "13.2");
  // Second 13 has no frames and the next second tried, 14, does.
  EXPECT_EQ(items[1]["thumbnail_urls"], json({"/thumbnail/image/" + key + "/frame_14_0.jpg"}));
  // v2 has no frame directory: its hits come without frames.
  EXPECT_TRUE(k.body["data"][1]["data"][0]["thumbnail_urls"].is_null());

  Reply cap = Get("/embedding/search?q=x&type=video&video_search_style=caption");
  ASSERT_EQ(cap.status, 200) << cap.raw;
  EXPECT_EQ(FileIds(cap.body), (std::vector<int64_t>{v1, v2}));
  ASSERT_EQ(cap.body["data"][0]["data"].size(), 2u);
  EXPECT_EQ(cap.body["data"][0]["data"][0]["second"], "3");
  EXPECT_NEAR(cap.body["data"][0]["data"][0]["score"].get<double>(), 0.8, 1e-4);
  EXPECT_EQ(cap.body["data"][0]["data"][1]["second"], "13.2");
  // A keyframe at second 3 looks at 3, 4, 5, 7, 11, 19 and 35: no frames there.
  EXPECT_TRUE(cap.body["data"][0]["data"][0]["thumbnail_urls"].is_null());

  // Any other style (including another case) blends both sides.
  for (const char* style : {"", "&video_search_style=Caption"}) {
    Reply blend = Get(std::string("/embedding/search?q=x&type=video") + style);
    ASSERT_EQ(blend.status, 200) << blend.raw;
    EXPECT_EQ(FileIds(blend.body), (std::vector<int64_t>{v1, v2}));
    const json& bi = blend.body["data"][0]["data"];
    ASSERT_EQ(bi.size(), 3u);
    EXPECT_EQ(bi[0]["second"], "12.5");
    EXPECT_NEAR(bi[0]["score"].get<double>(), 0.63, 1e-4);
    EXPECT_EQ(bi[1]["second"], "13.2");
    EXPECT_NEAR(bi[1]["score"].get<double>(), 0.35 + 0.21, 1e-4);
    EXPECT_EQ(bi[2]["second"], "3");
    EXPECT_NEAR(bi[2]["score"].get<double>(), 0.24, 1e-4);
    // Still one group per file; v2 stays in on its image row alone.
    EXPECT_EQ(blend.body["total"], 2);
  }
}

TEST_F(VideoSearchTest, WholeSecondKeyframeGetsTheFramesOfThatSecond) {
  int64_t v = AddFile("v.mp4", true, "alice", "video/mp4");
  std::string key = AddFrames("v.mp4", {"frame_11_900.jpg", "frame_12_0.jpg", "frame_13_0.jpg",
                                        "frame_21_0.jpg"});
  AddKeyframe(v, "12", 0.9, -2);
  // A whole second looks only at that second, so 12 gets frame_12_0 and not frame_11_900.
  AddKeyframe(v, "17", 0.8, -2);  // 17, 18, 19 none; 21
  Reply r = Get("/embedding/search?q=x&type=video&video_search_style=keyframe");
  ASSERT_EQ(r.status, 200) << r.raw;
  const json& items = r.body["data"][0]["data"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["thumbnail_urls"], json({"/thumbnail/image/" + key + "/frame_12_0.jpg"}));
  EXPECT_EQ(items[1]["thumbnail_urls"], json({"/thumbnail/image/" + key + "/frame_21_0.jpg"}));
}

TEST_F(VideoSearchTest, FramesAreServedOnlyToTheOwnerOfACataloguedVideo) {
  int64_t v = AddFile("v.mp4", true, "alice", "video/mp4");
  // Bob has a video at the same relative path, but his home differs, so the digest names only
  // alice's file.
  AddFile("v.mp4", true, "bob", "video/mp4");
  std::string key = AddFrames("v.mp4", {"frame_12_0.jpg"});
  AddKeyframe(v, "12", 0.9, -2);
  auto client = server_->Client();
  auto get = [&](const std::string& target, const std::string& uid) {
    auto res = client.Get(target, {{http::kUserHeader, uid}});
    EXPECT_TRUE(res) << target;
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
  };
  const std::string frame = "/thumbnail/image/" + key + "/frame_12_0.jpg";
  // Before any search named the directory, nobody has it.
  EXPECT_EQ(get(frame, "alice").first, 404);

  Reply r = Get("/embedding/search?q=x&type=video&video_search_style=keyframe");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.body["data"][0]["data"][0]["thumbnail_urls"], json({frame}));

  // The served body is the frame file's own content.
  EXPECT_EQ(get(frame, "alice"), std::make_pair(200, std::string("JPEG:frame_12_0.jpg")));
  const std::pair<int, std::string> not_found{404, "404 page not found"};
  // Bob, an unknown frame, an unknown digest and an empty path all get the same 404 body.
  EXPECT_EQ(get(frame, "bob"), not_found);
  EXPECT_EQ(get("/thumbnail/image/" + key + "/frame_99_0.jpg", "alice"), not_found);
  EXPECT_EQ(get("/thumbnail/image/" + std::string(32, 'a') + "/frame_12_0.jpg", "alice"), not_found);
  EXPECT_EQ(get("/thumbnail/image/", "alice"), not_found);

  // Gone from the catalogue: gone for its owner too.
  ASSERT_TRUE(catalog::DeleteFilesWithDerivedRows(db(), {static_cast<uint64_t>(v)}).ok());
  EXPECT_EQ(get(frame, "alice"), not_found);
}

TEST_F(VideoSearchTest, VideosCataloguedBeforeTheFrameKeysAreOwnedFromTheStart) {
  // A database from before the frame keys: no table, no record of filling it.
  ASSERT_TRUE(db().Exec("DROP TABLE video_frame_keys").ok());
  ASSERT_TRUE(db().Exec("DELETE FROM migrations WHERE id LIKE 'fill_video_frame_keys%'").ok());
  const std::string home = (root_ / "home").string();
  int64_t old_v = AddFile("old.mp4", true, "alice", "video/mp4");
  int64_t v = AddFile("old.mp4", true, "alice", "video/mp4");  // catalogued twice: the newer counts
  AddFile("doc.pdf", true, "alice");
  // The fill records only video files and keeps the newer of the two old.mp4 rows.
  ASSERT_TRUE(InitVideoFrameKeys(db(), home).ok());
  std::string key = AddFrames("old.mp4", {"frame_1_0.jpg"});
  auto rows = db().Query("SELECT digest, file_id FROM video_frame_keys ORDER BY digest");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1) << "only videos are recorded";
  EXPECT_EQ(rows->Text(0, 0), key);
  EXPECT_EQ(rows->Get<int64_t>(0, 1).value(), v);
  EXPECT_NE(old_v, v);
  auto res = server_->Client().Get("/thumbnail/image/" + key + "/frame_1_0.jpg",
                                   {{http::kUserHeader, "alice"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The fill runs once per database.
  ASSERT_TRUE(db().Exec("DELETE FROM video_frame_keys").ok());
  ASSERT_TRUE(InitVideoFrameKeys(db(), home).ok());
  EXPECT_EQ(db().Query("SELECT 1 FROM video_frame_keys")->size(), 0);
}

TEST_F(VideoSearchTest, SubtitleSearchLooksForFramesAroundTheSegment) {
  int64_t v = AddFile("movies/v.mkv", true, "alice", "video/x-matroska");
  std::string key = AddFrames("movies/v.mkv", {"frame_13_0.jpg", "frame_40_0.jpg"});
  auto add = [&](const std::string& text, double start, double end, double sim) {
    ASSERT_TRUE(db().Exec("INSERT INTO video_subtitle_embedding_v3 (file_id, uid, text, start_second, "
                          "end_second, embedding) VALUES (?, ?, ?, ?, ?, ?)",
                          v, "alice", text, start, end, Vec(1024, sim))
                    .ok());
  };
  // The ranges checked for each segment are written beside it.
  add("first", 10.2, 12.7, 0.9);  // seconds 9..12: none; 10..13: 13
  add("second", 1, 2, 0.8);       // 0..1, 1..2, 2..3, 4..5, 8..9, 16..17, 32..33: none
  add("third", 39, 40, 0.75);     // 38..39 none; 39..40: 40
  add("far", 1, 2, 0.2);
  Reply r = Get("/embedding/search?q=x&type=subtitle");
  ASSERT_EQ(r.status, 200) << r.raw;
  const json& items = r.body["data"][0]["data"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["text"], "first");
  EXPECT_EQ(items[0]["start_second"], 10.2);
  EXPECT_EQ(items[0]["end_second"], 12.7);
  EXPECT_EQ(items[0]["thumbnail_urls"], json({"/thumbnail/image/" + key + "/frame_13_0.jpg"}));
  EXPECT_TRUE(items[1]["thumbnail_urls"].is_null());
  EXPECT_EQ(items[2]["thumbnail_urls"], json({"/thumbnail/image/" + key + "/frame_40_0.jpg"}));
  // The three items all belong to one file.
  EXPECT_EQ(r.body["total"], 1);
}

TEST_F(VideoSearchTest, FrameLookupTakesTheFirstSecondWithFramesPerRange) {
  int64_t v = AddFile("v.mp4", true, "alice", "video/mp4");
  std::string key = AddFrames("v.mp4", {"frame_12_480.jpg", "frame_12_0.jpg", "frame_16_0.jpg",
                                        "frame_3000000000_0.jpg", "frame_x.jpg", "notes.txt"});
  auto url = [&](const std::string& name) { return "/thumbnail/image/" + key + "/" + name; };
  const double nan = std::nan(""), inf = HUGE_VAL;
  struct Case {
    ThumbnailRange range;
    std::vector<std::string> want;
  } cases[] = {
      {{12.5, 12.5}, {url("frame_12_0.jpg"), url("frame_12_480.jpg")}},
      {{12, 12}, {}},                            // whole second: empty window
      {KeyframeRange(12), {url("frame_12_0.jpg"), url("frame_12_480.jpg")}},
      {KeyframeRange(12.5), {url("frame_12_0.jpg"), url("frame_12_480.jpg")}},
      {KeyframeRange(14), {url("frame_16_0.jpg")}},  // 14, 15 empty; shift 2 lands on 16
      {KeyframeRange(17), {}},
      {{9.2, 12.7}, {url("frame_12_0.jpg"), url("frame_12_480.jpg")}},
      {{14.5, 14.5}, {url("frame_16_0.jpg")}},   // 14, 15 empty; shift 2 lands on 16
      {{17.5, 17.5}, {}},                        // 17, 18, 19, 21, 25, 33, 49: none
      {{3000000000.5, 3000000000.5}, {url("frame_3000000000_0.jpg")}},
      {{nan, nan}, {}},
      {{12.5, nan}, {}},
      {{-inf, inf}, {}},
      {{1e300, 1e300}, {}},
  };
  std::vector<ThumbnailRange> ranges;
  for (const auto& c : cases) ranges.push_back(c.range);
  // The result has one list per range, in the same order as the ranges.
  auto got = GetThumbnailUrlByRange(db(), (root_ / "home" / "alice").string(), v, ranges,
                                      (root_ / "cache").string());
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ((*got)[i], cases[i].want) << ranges[i].Start << ".." << ranges[i].End;
  }

  // No catalogue record, or no frame directory: an error.
  EXPECT_FALSE(GetThumbnailUrlByRange(db(), (root_ / "home" / "alice").string(), v + 1000, ranges,
                                        (root_ / "cache").string())
                   .ok());
  int64_t bare = AddFile("bare.mp4", true, "alice", "video/mp4");
  // A catalogued video with no frame directory is also an error.
  EXPECT_FALSE(GetThumbnailUrlByRange(db(), (root_ / "home" / "alice").string(), bare, ranges,
                                        (root_ / "cache").string())
                   .ok());
}

TEST_F(VideoSearchTest, ThumbnailRouteServesFramesAndStaysInTheCache) {
  std::string key = AddFrames("v.mp4", {"frame_1_0.jpg"});
  // The key is recorded directly, so no search is needed before the frame is served.
  ASSERT_TRUE(RecordFrameKey(db(), key, AddFile("v.mp4", true, "alice", "video/mp4")).ok());
  std::ofstream(root_ / "secret.txt") << "secret";
  // The link sits inside the digest directory but points to a file outside the cache.
  fs::create_symlink(root_ / "secret.txt", root_ / "cache" / key / "frame_2_0.jpg");
  auto client = server_->Client();
  httplib::Headers h{{http::kUserHeader, "alice"}};

  auto ok = client.Get("/thumbnail/image/" + key + "/frame_1_0.jpg", h);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "JPEG:frame_1_0.jpg");
  EXPECT_EQ(ok->get_header_value("Content-Type"), "image/jpeg");

  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/thumbnail/image/" + key + "/../../secret.txt", 400},
      {"/thumbnail/image/..%2Fsecret.txt", 400},
      {"/thumbnail/image/" + key + "/%2E%2E/%2E%2E/secret.txt", 400},
      {"/thumbnail/image/" + key + "/frame_2_0.jpg", 404},  // link out of the cache
      {"/thumbnail/image/" + key + "/", 404},               // no directory listings
      {"/thumbnail/image/" + key + "/frame_9_0.jpg", 404},
  };
  for (const auto& c : cases) {
    auto res = client.Get(c.target, h);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target << " " << res->body;
    EXPECT_EQ(res->body.find("secret"), std::string::npos) << c.target;
  }
  auto bad = client.Get("/thumbnail/image/" + key + "/../../secret.txt", h);
  // The 400 reply names the problem without echoing the path.
  EXPECT_EQ(bad->body, "invalid URL path");
}

}  // namespace
}  // namespace semsearch::search
