// The scanner's cost on a large home directory.
//
//   SEMSEARCH_TEST_PGHOST=127.0.0.1 SEMSEARCH_TEST_PGPORT=5432 SEMSEARCH_TEST_PGUSER=postgres
//   build/bench/catalog/scan_bench [--files 100000] [--dirs 3000] [--root /tmp/semsearch-scan-bench]
//                                  [--backfill on|off]
//
// Generates (once) a tree of --files small files in --dirs directories, three levels deep, under
// <root>/homes/bench, then in a fresh database:
//   1. times fdfind listing the tree with the scanner's own command line (best of 3);
//   2. catalogues the tree from empty: pass 1, then pass 2, with the addition backfill running
//      beside them as in the service;
//   3. times unchanged rescans (pass 1 and pass 2, best of 3 each) and prints them as multiples
//      of the fdfind time;
//   4. prints this process's resident memory before the passes from empty, its peak during them
//      and what stays after them once freed memory is handed back (as the scan loop does).
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "catalog/fd.h"
#include "catalog/file_manager.h"
#include "core/log.h"
#include "core/process.h"
#include "store/testing/pg_test_db.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace semsearch;

namespace {

class NoPatterns final : public userconfig::IgnoreRules {
 public:
  std::vector<std::string> GetUserIgnorePatterns(const std::string&) const override { return {}; }
  bool IgnoreMatch(const std::string&, std::string_view) const override { return false; }
};

class OneUser final : public gateway::UserDirectory {
 public:
  Result<std::vector<std::string>> GetUids() const override { return std::vector<std::string>{"bench"}; }
  bool IsAdmin(const std::string&) const override { return true; }
};

// CPU seconds (user + system) used so far by this process, all threads.
double CpuSeconds() {
  rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// A "VmRSS"/"VmHWM" figure of this process in MB; 0 when it cannot be read.
double StatusMb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024;
  }
  return 0;
}

// Starts the peak (VmHWM) afresh from the current resident size.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Small files of the kinds a home directory holds: photos, videos and office files with their
// real leading signatures, text files, and files of unknown binary content. No PDFs: each PDF
// check starts a python3 process, which is the cost of that check, not of the scan.
void Generate(const std::string& home, int files, int dirs) {
  static const char* kExts[] = {".jpg", ".png", ".mp4", ".docx", ".txt",
                                ".md",  ".json", ".csv", ".html", ".bin"};
  const int top = 10;
  const int mid = std::max(1, dirs / (top * 10));
  const int leaves = top * mid * 10;
  uint32_t seed = 12345;
  int made = 0;
  for (int d = 0; d < leaves && made < files; ++d) {
    std::string dir = home + "/dir" + std::to_string(d / (mid * 10)) + "/sub" +
                      std::to_string((d / 10) % mid) + "/leaf" + std::to_string(d % 10);
    fs::create_directories(dir);
    int here = (files - made) / (leaves - d);
    for (int i = 0; i < here; ++i, ++made) {
      const std::string ext = kExts[made % 10];
      std::ofstream out(dir + "/file_" + std::to_string(i) + ext, std::ios::binary);
      if (ext == ".jpg") {
        out << std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20);
      } else if (ext == ".png") {
        out << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x01\0\0\0\x01\0\x08\x02\0\0\0", 29);
      } else if (ext == ".mp4") {
        out << std::string("\0\0\0 ftypisom\0\0\x02\0isomiso2avc1mp41", 32);
      } else if (ext == ".docx") {
        out << std::string("PK\x03\x04\x14\0\x06\0\x08\0\0\0!\0", 16) << "[Content_Types].xml";
      } else if (ext == ".json") {
        out << "{\"file\": " << made << ", \"bench\": true}\n";
      } else if (ext == ".html") {
        out << "<!DOCTYPE html><html><body>file " << made << "</body></html>\n";
      } else if (ext == ".bin") {
        for (int k = 0; k < 64; ++k) {
          seed = seed * 1664525u + 1013904223u;
          out.put(static_cast<char>(seed >> 24));
        }
      } else {
        out << "file " << made << " of the scan benchmark, line one\nline two\n";
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100000, dirs = 3000;
  std::string root = "/tmp/semsearch-scan-bench";
  bool with_backfill = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::stoi(argv[i + 1]);
    if (a == "--dirs") dirs = std::stoi(argv[i + 1]);
    if (a == "--root") root = argv[i + 1];
    if (a == "--backfill") with_backfill = std::string(argv[i + 1]) != "off";
  }
  logging::SetAllLevels(spdlog::level::warn);
  const std::string homes = root + "/homes";
  const std::string home = homes + "/bench";
  const std::string marker = root + "/tree-v2-" + std::to_string(files) + "-" + std::to_string(dirs);
  if (!fs::exists(marker)) {
    fs::remove_all(root);
    auto t0 = Steady::now();
    Generate(home, files, dirs);
    std::ofstream(marker) << "ok\n";
    std::printf("generated %d files in %s (%.1f s)\n", files, home.c_str(), Seconds(Steady::now() - t0));
  }
  size_t dir_count = 0;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    dir_count += it->is_directory();
  }

  double load_before = 0;
  getloadavg(&load_before, 1);
  store::DbOptions db_options;
  db_options.logger.level = store::LogLevel::kError;
  auto database = store::testing::PgTestDatabase::Create(db_options);
  if (!database.ok()) {
    std::fprintf(stderr, "database: %s\n", database.error().message().c_str());
    return 1;
  }
  const store::Db& db = (*database)->db();

  Settings settings;
  settings.user_home_dir = homes + "/";
  settings.external_mount_dir = root + "/media";
  settings.scripts_dir = "/nonexistent";
  NoPatterns patterns;
  OneUser users;
  catalog::FileManagerOptions options;
  options.start = false;
  auto fm = catalog::FileManager::NewFileManager(db, &users, &patterns, settings, options);
  if (!fm.ok()) {
    std::fprintf(stderr, "file manager: %s\n", fm.error().message().c_str());
    return 1;
  }
  auto bfs = BasePathFs::NewBasePathFs(home, {settings.external_mount_dir}).value();
  userconfig::UserConfig uc;

  // 1. fdfind alone, the scanner's command line.
  auto fd_path = catalog::LookPath(catalog::kFdCommand, Getenv("PATH"));
  if (!fd_path.ok()) {
    std::fprintf(stderr, "%s\n", fd_path.error().message().c_str());
    return 1;
  }
  catalog::FdSearch search;
  search.default_excludes = catalog::DefaultIgnorePatterns();
  ProcessOptions po;
  po.argv.push_back(*fd_path);
  for (auto& a : catalog::BuildFdArgs(search)) po.argv.push_back(a);
  po.working_dir = home;
  po.max_output_bytes = size_t{1} << 34;
  double fd_best = 1e9;
  size_t listed = 0;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Steady::now();
    auto r = SystemProcessRunner::Instance().Run(po);
    fd_best = std::min(fd_best, Seconds(Steady::now() - t0));
    listed = catalog::ParseFdOutput(r->out).size();
  }

  // 2. From empty, with the backfill running beside the passes.
  // The backfill as the service runs it: again at once after work, after the idle pause when
  // nothing was left.
  std::atomic<bool> done{false};
  std::thread backfill([&] {
    const auto idle = catalog::FileManagerOptions{}.backfill_idle_pause;
    while (with_backfill && !done) {
      if ((*fm)->BackfillOnce().value_or(0) > 0) continue;
      for (auto until = Steady::now() + idle; !done && Steady::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  });
  ::malloc_trim(0);
  ResetPeakMemory();
  const double rss_before = StatusMb("VmRSS");
  const double c0 = CpuSeconds();
  auto t0 = Steady::now();
  Status p1 = (*fm)->FindNew(bfs, uc, "bench", true);
  auto t1 = Steady::now();
  const double c1 = CpuSeconds();
  Status p2 = (*fm)->FindNew(bfs, uc, "bench", false);
  auto t2 = Steady::now();
  const double c2 = CpuSeconds();
  const double rss_peak = StatusMb("VmHWM");
  ::malloc_trim(0);
  const double rss_after = StatusMb("VmRSS");
  done = true;
  backfill.join();
  if (!p1.ok() || !p2.ok()) {
    std::fprintf(stderr, "pass failed: %s\n", (!p1.ok() ? p1 : p2).error().message().c_str());
    return 1;
  }
  auto count = [&](const char* sql) { return db.QueryFirst(sql)->Get<int64_t>(0, 0).value(); };
  const int64_t records = count("SELECT count(*) FROM file_metadata");
  const int64_t additions = count("SELECT count(*) FROM file_additions");
  const int64_t typed = count("SELECT count(*) FROM file_metadata WHERE mime <> ''");

  // 3. Unchanged rescans.
  double r1 = 1e9, r2 = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto a = Steady::now();
    (void)(*fm)->FindNew(bfs, uc, "bench", true);
    auto b = Steady::now();
    (void)(*fm)->FindNew(bfs, uc, "bench", false);
    auto c = Steady::now();
    r1 = std::min(r1, Seconds(b - a));
    r2 = std::min(r2, Seconds(c - b));
  }

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load average before the run: %.2f (other processes share the 2 cores)\n", load_before);
  std::printf("load average after the run:  %.2f\n", load[0]);
  std::printf("tree: %zu files listed in %zu directories (%s)\n", listed, dir_count, home.c_str());
  std::printf("fdfind listing (best of 3):         %7.3f s\n", fd_best);
  std::printf("from empty, pass 1:                 %7.3f s   (scanner process CPU %.1f s)\n", Seconds(t1 - t0), c1 - c0);
  std::printf("from empty, pass 2:                 %7.3f s   (scanner process CPU %.1f s)\n", Seconds(t2 - t1), c2 - c1);
  std::printf("from empty, total:                  %7.3f s   (limit 20 s)\n", Seconds(t2 - t0));
  std::printf("  records %lld, with MIME type %lld, additions %lld\n", static_cast<long long>(records),
              static_cast<long long>(typed), static_cast<long long>(additions));
  std::printf("resident memory: %.0f MB before the passes, peak %.0f MB, %.0f MB after them\n",
              rss_before, rss_peak, rss_after);
  std::printf("unchanged pass 1 (best of 3):       %7.3f s = %.2f x fdfind\n", r1, r1 / fd_best);
  std::printf("unchanged pass 2 (best of 3):       %7.3f s = %.2f x fdfind   (limit 3 x)\n", r2, r2 / fd_best);
  return 0;
}
