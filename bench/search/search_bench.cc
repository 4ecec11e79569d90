// The search route's own cost: GET /embedding/search over 10,000 indexed text chunks (DiskANN
// index, 1024 dimensions), each request timed at the client, against the SQL statements the
// search runs (nearest chunks grouped per file, then the page's file records) run directly on the
// same pool, in the same run. The model services are a local stand-in; their time is taken from
// each reply's "stat" and left out of the service's overhead.
//
//   SEMSEARCH_TEST_PGHOST=127.0.0.1 SEMSEARCH_TEST_PGPORT=55502 SEMSEARCH_TEST_PGUSER=postgres
//     build/bench/search/search_bench [chunks] [searches]   (one command line)
//
// Prints p50/p95 of the route, of the direct SQL, of the model calls, and the overhead at p50:
// route − model calls (per request), minus the direct SQL's p50; the p50 of each round's own
// difference (route and direct statements in alternating order); and the route's own steps
// (reading rows, file filter, groups, reply text) timed in process on the last result.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "http/middleware.h"
#include "http/router.h"
#include "http/testing/fake_server.h"
#include "http/testing/test_server.h"
#include "search/group.h"
#include "search/search.h"
#include "catalog/catalogue_store.h"
#include "store/record_ops.h"
#include "store/records.h"
#include "store/testing/pg_test_db.h"
#include "vindex/pg_index_manager.h"

using namespace semsearch;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t kDims = 1024;
constexpr int kChunksPerFile = 20;

std::vector<float> Normalized(std::vector<float> v) {
  double n = 0;
  for (float x : v) n += static_cast<double>(x) * x;
  n = std::sqrt(n);
  for (float& x : v) x = static_cast<float>(x / n);
  return v;
}

// A unit vector at a random angle to `q` (cosine similarity around `sim`).
std::vector<float> Near(const std::vector<float>& q, double sim, std::mt19937& rng) {
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> r(kDims);
  for (float& x : r) x = noise(rng);
  r = Normalized(r);
  std::vector<float> v(kDims);
  const double s = std::sqrt(std::max(0.0, 1 - sim * sim));
  for (size_t i = 0; i < kDims; ++i) v[i] = static_cast<float>(sim * q[i] + s * r[i]);
  return Normalized(v);
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p * v.size())) - 1;
  return v[std::min(i, v.size() - 1)];
}

// The global text query, as the search runs it.
const char* kTextQuery =
    "\nWITH relaxed_results AS MATERIALIZED (\n"
    "  SELECT file_id, text_chunk_index, text_chunk_text, page_idx, embedding <=> ? AS score\n"
    "    FROM bgem3_embeddings\n"
    "    WHERE uid = ?\n"
    "    ORDER BY score\n"
    "    LIMIT 1000\n"
    ") SELECT file_id, COUNT(*) OVER() AS total, array_agg(text_chunk_index ORDER BY score) AS "
    "text_chunk_indexs, array_agg(text_chunk_text ORDER BY score) AS text_chunk_texts, "
    "array_agg(page_idx ORDER BY score) AS page_idxs, array_agg(1-score ORDER BY score) AS scores\n"
    "  FROM relaxed_results\n"
    "  WHERE score < 0.7\n"
    "  GROUP BY file_id ORDER BY MIN(score) OFFSET ? LIMIT ?";

int Fail(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int searches = argc > 2 ? std::atoi(argv[2]) : 200;
  logging::Init();
  logging::SetAllLevels(spdlog::level::warn);
  store::DbOptions options;
  options.logger.level = store::LogLevel::kSilent;
  auto database = store::testing::PgTestDatabase::Create(options);
  if (!database.ok()) return Fail("no database", database.error().message());
  const store::Db& db = (*database)->db();
  if (Status s = catalog::InitFileManager(db); !s.ok()) return Fail("schema", s.error().message());
  if (Status s = store::AutoMigrate<store::Bgem3Embedding>(db); !s.ok()) {
    return Fail("schema", s.error().message());
  }

  // The catalogue: files on disk under a temporary home, each with its chunks.
  const fs::path root = fs::temp_directory_path() / ("search_bench_" + std::to_string(::getpid()));
  fs::create_directories(root / "home" / "bench" / "docs");
  std::mt19937 rng(7);
  std::vector<float> query(kDims);
  {
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (float& x : query) x = noise(rng);
    query = Normalized(query);
  }
  std::uniform_real_distribution<double> sims(0.1, 0.6);
  std::vector<store::Bgem3Embedding> rows;
  for (int f = 0; f * kChunksPerFile < chunks; ++f) {
    store::FileMetadata m;
    m.UID = "bench";
    m.Path = "docs/file" + std::to_string(f) + ".pdf";
    m.Name = "file" + std::to_string(f) + ".pdf";
    m.Mime = "application/pdf";
    m.Ext = ".pdf";
    m.Size = 1000;
    std::ofstream(root / "home" / "bench" / m.Path) << "x";
    auto id = store::Create(db, m);
    if (!id.ok()) return Fail("file", id.error().message());
    for (int c = 0; c < kChunksPerFile && static_cast<int>(rows.size()) < chunks; ++c) {
      store::Bgem3Embedding e;
      e.FileID = static_cast<int64_t>(*id);
      e.UID = "bench";
      e.TextChunkIndex = c;
      e.TextChunkText = "chunk " + std::to_string(c) + " of file " + std::to_string(f);
      e.PageIdx = c / 4;
      e.Embedding = Near(query, sims(rng), rng);
      rows.push_back(std::move(e));
    }
  }
  auto inserted = store::CreateInBatches(db, std::span<const store::Bgem3Embedding>(rows), 100);
  if (!inserted.ok()) return Fail("chunks", inserted.error().message());
  auto index = vindex::CreateDiskANNIndexStatement("bgem3_embeddings", "bgem3_embedding_diskann_idx_v3",
                                                   vindex::DefaultDiskannParams);
  if (!index.ok()) return Fail("index", index.error().message());
  const auto build0 = std::chrono::steady_clock::now();
  if (auto r = db.Exec(store::Sql(*index)); !r.ok()) return Fail("index", r.error().message());
  (void)db.Exec("ANALYZE");
  std::printf("chunks %d, files %d, index build %.1f s\n", chunks,
              (chunks + kChunksPerFile - 1) / kChunksPerFile,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - build0).count());

  // Stand-in model services: the query embeds to `query`; keywords split nothing.
  http::testing::FakeServer models;
  const std::string embedding_reply =
      json{{"object", "list"},
           {"data", json::array({{{"object", "embedding"}, {"embedding", query}, {"index", 0}}})},
           {"model", "bge-m3"}}
          .dump();
  models->Post("/v1/embeddings", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(embedding_reply, "application/json");
  });
  models->Post("/keyword", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"words":["bench"]})", "application/json");
  });
  models.Start();

  search::SearchOptions so(db);
  so.models.jieba_address = models.Address();
  so.models.getenv = [url = models.Url()](const char* name) {
    return std::string(name) == "KEYWORD_BGE_M3_BASE_URL" ? url : std::string();
  };
  so.user_home_dir = (root / "home").string();
  so.videorag_cache_dir = (root / "cache").string();
  so.version = "0.2.19";
  auto service = std::make_shared<search::SearchService>(std::move(so));
  http::Router router;
  auto group = router.Group("/embedding", {http::AuthMiddleware((root / "home").string())});
  search::RegisterSearch(group, service);
  http::testing::TestServer server(router);
  auto client = server.Client();
  const httplib::Headers headers{{http::kUserHeader, "bench"}};

  std::vector<double> route, models_ms, service_only, sql, in_search, outside_stat, paired;
  int groups = 0;
  store::Rows last_rows;
  // The same statements directly: the nearest chunks per file, then the page's file records.
  auto direct_sql = [&]() -> Result<double> {
    const auto s0 = std::chrono::steady_clock::now();
    auto found = db.Query(kTextQuery, query, "bench", int64_t{0}, int64_t{100});
    if (!found.ok()) return found.error();
    std::vector<int64_t> ids;
    for (int r = 0; r < found->size(); ++r) ids.push_back(found->Get<int64_t>(r, "file_id").value());
    auto files = store::List<store::FileMetadata>(db, store::Where("id IN (?)", ids));
    if (!files.ok()) return files.error();
    last_rows = std::move(*found);
    return Ms(std::chrono::steady_clock::now() - s0);
  };
  for (int i = 0; i < searches + 10; ++i) {
    // Every other round runs the direct statements first, so that neither side always meets a
    // warmer cache or a quieter machine.
    double direct = 0;
    if (i % 2 == 1) {
      auto d = direct_sql();
      if (!d.ok()) return Fail("sql", d.error().message());
      direct = *d;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto res = client.Get("/embedding/search?q=bench&rerank=false", headers);
    const double took = Ms(std::chrono::steady_clock::now() - t0);
    if (!res || res->status != 200) return Fail("search", res ? res->body : "no reply");
    json body = json::parse(res->body);
    const double model = 1000 * (body["stat"]["queryEmbedding"].get<double>() +
                                 body["stat"]["rerank"].get<double>() +
                                 body["stat"]["words"].get<double>());
    groups = static_cast<int>(body["data"].size());
    const double search_stat = 1000 * body["stat"]["search"].get<double>();

    if (i % 2 == 0) {
      auto d = direct_sql();
      if (!d.ok()) return Fail("sql", d.error().message());
      direct = *d;
    }
    if (i < 10) continue;  // warm-up
    paired.push_back(took - model - direct);
    route.push_back(took);
    models_ms.push_back(model);
    service_only.push_back(took - model);
    sql.push_back(direct);
    in_search.push_back(search_stat);
    outside_stat.push_back(took - model - search_stat);
  }

  // The route's own steps on the last result, in this process: reading the grouped rows, the
  // file filter (its records statement and one stat per file), the groups and the reply's text.
  std::vector<double> parse_ms, filter_ms, expand_ms, json_ms, document_ms, records_ms;
  size_t reply_bytes = 0;
  for (int i = 0; i < searches; ++i) {
    std::vector<int64_t> page_ids;
    for (int r = 0; r < last_rows.size(); ++r) {
      page_ids.push_back(last_rows.Get<int64_t>(r, "file_id").value());
    }
    const auto r0 = std::chrono::steady_clock::now();
    auto records = store::List<store::FileMetadata>(db, store::Where("id IN (?)", page_ids));
    if (!records.ok()) return Fail("records", records.error().message());
    records_ms.push_back(Ms(std::chrono::steady_clock::now() - r0));
    const auto p0 = std::chrono::steady_clock::now();
    auto parsed = store::ReadRecords<store::ViewBgem3EmbeddingGroup>(last_rows);
    if (!parsed.ok()) return Fail("parse", parsed.error().message());
    const auto p1 = std::chrono::steady_clock::now();
    search::FileFilterContext ctx(db);
    ctx.user_home_dir = (root / "home").string();
    std::vector<store::FileMetadata> infos;
    auto kept = search::FilterDontExistFile(ctx, std::move(*parsed), &infos);
    if (!kept.ok()) return Fail("filter", kept.error().message());
    const auto p2 = std::chrono::steady_clock::now();
    search::SearchResponse<store::ViewBgem3Embedding> res;
    res.Data = search::ViewGroupRowsExpand<store::ViewBgem3Embedding>(
        infos, *kept,
        [](const store::ViewBgem3EmbeddingGroup& row) {
          std::vector<store::ViewBgem3Embedding> items;
          const size_t n = row.Scores.items ? row.Scores.items->size() : 0;
          items.reserve(n);
          for (size_t k = 0; k < n; ++k) {
            store::ViewBgem3Embedding item;
            item.FileID = row.FileID;
            item.TextChunkIndex = (*row.TextChunkIndexs.items)[k];
            item.TextChunkText = (*row.TextChunkTexts.items)[k];
            item.PageIdx = (*row.PageIdxs.items)[k];
            item.Score = (*row.Scores.items)[k];
            items.push_back(std::move(item));
          }
          return items;
        },
        &res.Total);
    const auto p3 = std::chrono::steady_clock::now();
    std::string text = res.ToJsonText();
    const auto p4 = std::chrono::steady_clock::now();
    // The same reply built as a document and dumped, for comparison.
    std::string dumped =
        res.ToJson().dump(-1, ' ', false, store::Json::error_handler_t::replace);
    const auto p5 = std::chrono::steady_clock::now();
    if (dumped != text) return Fail("reply text", "differs from the dumped document");
    document_ms.push_back(Ms(p5 - p4));
    reply_bytes = text.size();
    parse_ms.push_back(Ms(p1 - p0));
    filter_ms.push_back(Ms(p2 - p1));
    expand_ms.push_back(Ms(p3 - p2));
    json_ms.push_back(Ms(p4 - p3));
  }
  service->WaitBackground();
  fs::remove_all(root);

  const double overhead = Percentile(service_only, 0.5) - Percentile(sql, 0.5);
  std::printf("searches %d, groups per reply %d\n", searches, groups);
  std::printf("route        p50 %7.2f ms  p95 %7.2f ms\n", Percentile(route, 0.5), Percentile(route, 0.95));
  std::printf("model calls  p50 %7.2f ms  p95 %7.2f ms\n", Percentile(models_ms, 0.5),
              Percentile(models_ms, 0.95));
  std::printf("route-models p50 %7.2f ms  p95 %7.2f ms\n", Percentile(service_only, 0.5),
              Percentile(service_only, 0.95));
  std::printf("direct SQL   p50 %7.2f ms  p95 %7.2f ms\n", Percentile(sql, 0.5), Percentile(sql, 0.95));
  std::printf("of which: search step (SQL, filter, grouping) p50 %.2f ms; request, reply and HTTP "
              "p50 %.2f ms\n",
              Percentile(in_search, 0.5), Percentile(outside_stat, 0.5));
  std::printf("overhead at p50 (route - models - SQL): %.2f ms (%s 2 ms)\n", overhead,
              overhead < 2.0 ? "under" : "NOT under");
  std::printf("overhead, p50 of each round's own difference: %.2f ms (p95 %.2f ms)\n",
              Percentile(paired, 0.5), Percentile(paired, 0.95));
  std::printf("route's steps in process (p50): read rows %.3f ms, file filter %.3f ms (records "
              "statement and stats), groups %.3f ms, reply text %.3f ms (%zu bytes)\n",
              Percentile(parse_ms, 0.5), Percentile(filter_ms, 0.5), Percentile(expand_ms, 0.5),
              Percentile(json_ms, 0.5), reply_bytes);
  std::printf("the same reply as a document, then dumped (p50): %.3f ms\n",
              Percentile(document_ms, 0.5));
  std::printf("the records statement alone (also part of the direct SQL): p50 %.3f ms\n",
              Percentile(records_ms, 0.5));
  return 0;
}
