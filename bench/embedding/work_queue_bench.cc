// Cost of the scheduler's selection and of a progress refresh as the catalogue grows.
//
//   SEMSEARCH_TEST_PGHOST=127.0.0.1 SEMSEARCH_TEST_PGPORT=55502 SEMSEARCH_TEST_PGUSER=postgres
//     build/bench/embedding/work_queue_bench [--plans] [--users 4] 10000 100000 1000000
//   (one command line; --users 1 puts every file in one user's home)
//
// For each size: a fresh database, a catalogue of that many files of mixed kinds (office with and
// without the scanned mark, text, images, videos, other) over four users, one of whom opted out,
// with some statuses set, written directly with SQL (through the triggers that keep the queue).
// Then p50/p95 of each ladder step's selection while it finds a file, the same once every file
// is finished (each step finds nothing), and of one progress refresh of the largest user.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedding/progress_report.h"
#include "embedding/work_queue.h"
#include "catalog/catalogue_store.h"
#include "store/testing/pg_test_db.h"
#include "userconfig/user_config.h"

using namespace semsearch;
using Steady = std::chrono::steady_clock;

namespace {

struct Quantiles {
  double p50, p95;
};

template <typename F>
Quantiles Measure(int runs, F&& fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Steady::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

bool Exec(const store::Db& db, const std::string& sql) {
  auto r = db.Exec(store::Sql(sql));
  if (!r.ok()) std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().message().c_str());
  return r.ok();
}

const char* kRungNames[] = {"1 processing", "2 new office unscanned", "3 new office", "4 new text",
                            "5 new image",  "6 new video",            "7 pending",    "8 new",
                            "9 failed"};

// Set by --plans: each step's plan is printed under its figures.
bool g_show_plans = false;
// Set by --users N: the files' owners (default four, the last of whom opted out; with one, the
// single owner takes part).
int g_users = 4;

bool RunSize(int64_t n) {
  store::DbOptions options;
  options.logger.level = store::LogLevel::kSilent;
  auto database = store::testing::PgTestDatabase::Create(options);
  if (!database.ok()) {
    std::fprintf(stderr, "no database: %s\n", database.error().message().c_str());
    return false;
  }
  const store::Db& db = (*database)->db();
  if (!catalog::InitFileManager(db).ok() || !userconfig::InitUserConfig(db).ok()) return false;
  if (g_users == 4 &&
      !Exec(db, "INSERT INTO user_configs (uid, disable_rag) VALUES ('u3', true), ('u1', false)")) {
    return false;
  }
  auto t0 = Steady::now();
  // Kinds by id: office .docx/.pdf, text, image, video, other; users u0..u3 (u3 opted out).
  constexpr int64_t kChunk = 100000;
  for (int64_t from = 1; from <= n; from += kChunk) {
    const int64_t to = std::min(n, from + kChunk - 1);
    const std::string range = std::to_string(from) + ", " + std::to_string(to);
    if (!Exec(db, "INSERT INTO file_metadata (created_at, updated_at, deleted_at, uid, path, name, "
                  "mime, size, modify_time, sha256, ext) SELECT 1, 1, 0, 'u' || (g % " +
                  std::to_string(g_users) + "), "
                  "'d/f' || g, 'f' || g, 'text/plain', g % 10000, 1, '', "
                  "(ARRAY['.docx','.pdf','.txt','.md','.jpg','.png','.mp4','.zip','.xlsx','.csv'])"
                  "[1 + (g / 4) % 10] FROM generate_series(" + range + ") g")) {
      return false;
    }
    // Additions for all but every 50th file; every 3rd PDF is scanned.
    if (!Exec(db, "INSERT INTO file_additions (created_at, updated_at, deleted_at, file_id, "
                  "scan_pdf, text_encode) SELECT 1, 1, 0, id, CASE WHEN ext = '.pdf' AND id % 3 = 0 "
                  "THEN true END, '' FROM file_metadata WHERE id BETWEEN " + std::to_string(from) +
                  " AND " + std::to_string(to) + " AND id % 50 <> 0")) {
      return false;
    }
    // Statuses: 60% finish, 5% failed (end times spread), 3% pending, a few processing.
    if (!Exec(db, "INSERT INTO file_embeddings (created_at, updated_at, deleted_at, file_id, "
                  "status, error, begin_time, end_time) SELECT 1, 1, 0, id, CASE "
                  "WHEN id % 100 < 60 THEN 'finish' WHEN id % 100 < 65 THEN 'failed' "
                  "WHEN id % 100 < 68 THEN 'pending' ELSE 'processing' END, NULL, 1, id % 5000 "
                  "FROM file_metadata WHERE id BETWEEN " + std::to_string(from) + " AND " +
                  std::to_string(to) + " AND (id % 100 < 68 OR id % 10007 = 0)")) {
      return false;
    }
  }
  Exec(db, "VACUUM ANALYZE");
  const double fill_s = std::chrono::duration<double>(Steady::now() - t0).count();
  std::printf("\n== %lld files (filled in %.1f s)\n", static_cast<long long>(n), fill_s);

  const int runs = 200;
  auto measure_steps = [&](const char* label) {
    for (int r = 0; r <= static_cast<int>(embedding::LadderRung::kFailed); ++r) {
      auto rung = static_cast<embedding::LadderRung>(r);
      bool found = false;
      Quantiles q = Measure(runs, [&] {
        auto f = embedding::SelectLadderFile(db, rung, 2500);
        found = f.ok() && f->has_value();
      });
      // The server's own figures: execution time and buffers read, which do not depend on how
      // busy the machine's CPUs are.
      std::string sql = "EXPLAIN (ANALYZE, BUFFERS, FORMAT JSON) " + embedding::LadderStatement(rung);
      auto plan = db.QueryArgs(store::Sql(sql), embedding::LadderArguments(rung, 2500));
      double exec_ms = -1;
      long long buffers = -1;
      if (plan.ok() && !plan->empty()) {
        auto j = nlohmann::json::parse(std::string(plan->Text(0, 0)), nullptr, false);
        if (!j.is_discarded() && j.is_array()) {
          exec_ms = j[0].value("Execution Time", -1.0);
          const auto& top = j[0]["Plan"];
          buffers = top.value("Shared Hit Blocks", 0LL) + top.value("Shared Read Blocks", 0LL);
        }
      }
      std::printf("%-10s step %-24s %-6s p50 %7.3f ms  p95 %7.3f ms  server %6.3f ms  buffers %lld\n",
                  label, kRungNames[r], found ? "found" : "none", q.p50, q.p95, exec_ms, buffers);
      if (g_show_plans) {
        std::string text = "EXPLAIN (ANALYZE, BUFFERS, COSTS OFF) " + embedding::LadderStatement(rung);
        auto lines = rung == embedding::LadderRung::kFailed
                         ? db.Query(store::Sql(text), int64_t{2500}, int64_t{2500})
                         : db.Query(store::Sql(text));
        for (int i = 0; lines.ok() && i < lines->size(); ++i) {
          std::printf("    %s\n", std::string(lines->Text(i, 0)).c_str());
        }
      }
    }
  };
  measure_steps("backlog");
  Quantiles progress = Measure(50, [&] { (void)embedding::QueryProgressCounters(db, "u0"); });
  std::printf("progress refresh of u0 (%lld files): p50 %.3f ms  p95 %.3f ms\n",
              static_cast<long long>(n / g_users), progress.p50, progress.p95);

  // Every file done: each step finds nothing.
  auto t1 = Steady::now();
  if (!Exec(db, "UPDATE file_embeddings SET status = 'finish' WHERE status <> 'finish'") ||
      !Exec(db, "INSERT INTO file_embeddings (created_at, updated_at, deleted_at, file_id, status, "
                "begin_time, end_time) SELECT 1, 1, 0, m.id, 'finish', 1, 1 FROM file_metadata m "
                "WHERE NOT EXISTS (SELECT 1 FROM file_embeddings e WHERE e.file_id = m.id)")) {
    return false;
  }
  Exec(db, "VACUUM ANALYZE");
  std::printf("(all finished in %.1f s)\n",
              std::chrono::duration<double>(Steady::now() - t1).count());
  measure_steps("at rest");
  progress = Measure(50, [&] { (void)embedding::QueryProgressCounters(db, "u0"); });
  std::printf("progress refresh of u0 at rest: p50 %.3f ms  p95 %.3f ms\n", progress.p50,
              progress.p95);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--plans") {
      g_show_plans = true;
    } else if (std::string(argv[i]) == "--users" && i + 1 < argc) {
      g_users = std::max(1, std::atoi(argv[++i]));
    } else {
      sizes.push_back(std::strtoll(argv[i], nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = {10000, 100000};
  for (int64_t n : sizes) {
    if (!RunSize(n)) return 1;
  }
  return 0;
}
