// Rows per second for writing text-chunk rows with 1024-dimension vectors, the way the embedding
// pipeline writes them (multi-row INSERTs of 100 rows) against COPY of the same rows, in one run.
//
//   SEMSEARCH_TEST_PGHOST=127.0.0.1 SEMSEARCH_TEST_PGPORT=55502 SEMSEARCH_TEST_PGUSER=postgres
//     build/bench/store/store_insert_bench [rows] [rounds]   (one command line)
//
// Each round truncates the table and loads all rows once per method; the best round counts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "store/record_ops.h"
#include "store/records.h"
#include "store/testing/pg_test_db.h"

using namespace semsearch;
using namespace semsearch::store;

namespace {

// Builds n rows from a fixed seed (42), so every run and every round writes the same data. Rows
// are grouped 50 chunks to a file: row 120 gets FileID 2, TextChunkIndex 20 and PageIdx 120 % 7 =
// 1, with 1024 floats drawn from [-1, 1).
std::vector<Bgem3Embedding> MakeRows(size_t n) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<Bgem3Embedding> rows(n);
  for (size_t i = 0; i < n; ++i) {
    Bgem3Embedding& r = rows[i];
    r.FileID = static_cast<int64_t>(i / 50);
    r.UID = "bench-user";
    r.TextChunkIndex = static_cast<int64_t>(i % 50);
    r.TextChunkText = "chunk text number " + std::to_string(i) + " with a little content to store";
    r.PageIdx = static_cast<int64_t>(i % 7);
    r.Embedding.resize(1024);
    for (float& x : r.Embedding) x = dist(rng);
  }
  return rows;
}

// Converts a steady_clock span to fractional seconds, so a span of 1500 ms gives 1.5.
double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  // The first optional argument is the row count and the second is the number of rounds; with no
  // arguments the run is 10000 rows and 3 rounds.
  size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  DbOptions options;
  options.logger.level = LogLevel::kSilent;
  auto database = semsearch::store::testing::PgTestDatabase::Create(options);
  if (!database.ok()) {
    std::fprintf(stderr, "no database: %s\n", database.error().message().c_str());
    return 1;
  }
  const Db& db = (*database)->db();
  // Creates the bgem3_embeddings table before any timing starts, so schema work is not counted in
  // either method.
  if (Status s = AutoMigrate<Bgem3Embedding>(db); !s.ok()) {
    std::fprintf(stderr, "schema: %s\n", s.error().message().c_str());
    return 1;
  }
  auto rows = MakeRows(n);
  // Both best times start far above any real run, so the first round's times always replace them.
  double best_insert = 1e9, best_copy = 1e9;
  for (int round = 0; round < rounds; ++round) {
    (void)db.Exec("TRUNCATE bgem3_embeddings");
    auto t0 = std::chrono::steady_clock::now();
    // With batches of 100, 10000 rows become 100 INSERT statements. The count it returns must
    // equal n, or the run stops with exit code 1.
    auto inserted = CreateInBatches(db, std::span<const Bgem3Embedding>(rows), 100);
    auto t1 = std::chrono::steady_clock::now();
    if (!inserted.ok() || *inserted != static_cast<int64_t>(n)) {
      std::fprintf(stderr, "insert failed\n");
      return 1;
    }
    (void)db.Exec("TRUNCATE bgem3_embeddings");
    // The clock starts before encoding, so the COPY time includes building the values, just as the
    // INSERT time includes its own encoding.
    auto t2 = std::chrono::steady_clock::now();
    // The same encoding as the INSERT path, then one COPY.
    std::vector<std::string> columns;
    std::vector<std::vector<std::optional<std::string>>> encoded;
    encoded.reserve(n);
    // One timestamp is shared by every row of the COPY.
    const int64_t now = db.clock().NowUnix();
    for (size_t i = 0; i < rows.size(); ++i) {
      std::vector<std::optional<std::string>> values;
      // Only the first row fills the column list; the COPY takes a single column list for all
      // rows, so every row is encoded in that same order.
      internal::InsertValues(rows[i], now, i == 0 ? &columns : nullptr, &values);
      encoded.push_back(std::move(values));
    }
    auto copied = db.CopyFrom(Bgem3Embedding::Schema().table.name, columns, encoded);
    auto t3 = std::chrono::steady_clock::now();
    if (!copied.ok() || *copied != static_cast<int64_t>(n)) {
      std::fprintf(stderr, "copy failed: %s\n", copied.ok() ? "count" : copied.error().message().c_str());
      return 1;
    }
    // For example, an insert of 2.0 s and a copy of 0.5 s on 10000 rows report 5000 and 20000
    // rows/s, and a ratio of 4.00.
    double ins = Seconds(t1 - t0), cp = Seconds(t3 - t2);
    std::printf("round %d: insert %.3fs, copy %.3fs\n", round + 1, ins, cp);
    best_insert = std::min(best_insert, ins);
    best_copy = std::min(best_copy, cp);
  }
  std::printf("rows: %zu of 1024-dim vectors, best of %d rounds\n", n, rounds);
  std::printf("multi-row INSERT (100 rows/statement): %.0f rows/s (%.3fs)\n", n / best_insert, best_insert);
  std::printf("COPY FROM STDIN:                        %.0f rows/s (%.3fs)\n", n / best_copy, best_copy);
  std::printf("COPY / INSERT throughput ratio: %.2f\n", best_insert / best_copy);
  return 0;
}
