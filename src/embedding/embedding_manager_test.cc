/*
 * Checks, without a database, the text cleaning applied before storage, the progress labels, the
 * per-user progress cache with its JSON form, and local RFC 3339 time formatting. The cache is
 * keyed by user id and starts empty. Its setters and Update change one user's entry, and GetJson
 * renders that entry with a fixed key order. The time test changes the process time zone and
 * restores it before checking the results.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "embedding/embedding_manager.h"
#include "embedding/embedding_progress.h"
#include "embedding/text_clean.h"

namespace semsearch::embedding {
namespace {

TEST(CleanTextForDatabaseTest, Cases) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {std::string("a\0b", 3), "ab"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {"form\ffeed", "formfeed"},
      {"nel\xC2\x85x", "nelx"},          // U+0085
      {"del\x7F" "x", "delx"},
      {"c1\xC2\x9F" "x", "c1x"},         // U+009F
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},  // U+00A0 stays
      {"bad\xFFx", "bad\xEF\xBF\xBDx"},
      {"trunc\xE2\x82", "trunc\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"over\xC0\xAF", "over\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"emoji\xF0\x9F\x98\x80", "emoji\xF0\x9F\x98\x80"},
      {"surrogate\xED\xA0\x80", "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // NUL, form feed, DEL and C1 controls are dropped, while tab, LF and CR stay. Each byte of an
  // invalid UTF-8 sequence becomes one U+FFFD, so the three-byte surrogate gives three.
  for (const auto& c : cases) EXPECT_EQ(CleanTextForDatabase(c.in), c.want) << c.in;
}

TEST(ProgressTest, LabelAndJson) {
  // 1572864 bytes divided by 1048576 is 1.5, printed with two decimals.
  EXPECT_EQ(FileLabel("Docs/a.pdf", 1572864), "Docs/a.pdf (1.50 MB)");
  EXPECT_EQ(FileLabel("b.txt", 0), "b.txt (0.00 MB)");

  ProgressCache cache;
  EXPECT_FALSE(cache.Get("u1").has_value());
  EXPECT_FALSE(cache.GetJson("u1").has_value());
  cache.SetMarkFile("u1", "a (0.00 MB)");
  cache.SetCurrentFile("u1", "a (0.00 MB)", "2025-09-02T17:08:19+08:00");
  auto p = cache.Get("u1");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->MarkFile, "a (0.00 MB)");
  EXPECT_EQ(p->CurrentFileBeginAt, "2025-09-02T17:08:19+08:00");
  cache.ClearCurrentFile("u1");
  // Setting an empty mark file clears it, as ClearCurrentFile clears the current file and its
  // start time.
  cache.SetMarkFile("u1", "");
  p = cache.Get("u1");
  EXPECT_EQ(p->CurrentFile, "");
  EXPECT_EQ(p->CurrentFileBeginAt, "");

  auto j = cache.GetJson("u1");
  ASSERT_TRUE(j.has_value());
  std::vector<std::string> keys;
  // Keys are compared in iteration order, so the JSON must keep exactly this order.
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = {
      "total_files",   "processed_files",  "total_size",     "processed_size",
      "mark_file",     "pending_files",    "pendinged_size", "failed_files",
      "failed_size",   "current_file",     "current_file_begin_at",
      "db_loaded",     "db_load_percent",  "db_index_progress",
      "try_skip_files", "try_skip_sizes"};
  EXPECT_EQ(keys, want);
  // Index progress is null while unset.
  EXPECT_TRUE((*j)["db_index_progress"].is_null());

  // error_message is not among the keys above while it is empty; once Update sets it, it appears.
  cache.Update("u1", [](EmbeddingProgress& e) {
    e.ErrorMessage = "x";
    e.DbIndexProgress = std::vector<vindex::PGIndexProgress>{{"building", 42.7, "CREATE", "CREATE INDEX CONCURRENTLY"}};
  });
  j = cache.GetJson("u1");
  EXPECT_EQ((*j)["error_message"], "x");
  EXPECT_EQ((*j)["db_index_progress"][0]["percent"], 42.7);
}

TEST(Rfc3339LocalTest, OffsetForm) {
  // 2025-09-02T09:08:19Z
  auto t = std::chrono::system_clock::from_time_t(1756804099);
  // tzset makes the C library reread TZ; without it, formatting could keep the previous zone.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  std::string shanghai = Rfc3339Local(t);
  setenv("TZ", "UTC", 1);
  tzset();
  std::string utc = Rfc3339Local(t);
  // Unsetting TZ afterwards returns the process to the system default zone for later tests.
  unsetenv("TZ");
  tzset();
  // In UTC the offset is written as Z rather than +00:00.
  EXPECT_EQ(utc, "2025-09-02T09:08:19Z");
  // Without tzdata the named zone falls back to UTC, so the Shanghai form is checked only when it
  // differs from the UTC one.
  if (shanghai != utc) {  // needs tzdata
    EXPECT_EQ(shanghai, "2025-09-02T17:08:19+08:00");
  }
}

}  // namespace
}  // namespace semsearch::embedding
