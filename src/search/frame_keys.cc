/*
 * Keeps the table that maps a frame-directory digest to the catalogue id of its video.
 * InitVideoFrameKeys creates the table first, because the one-time fill it then runs writes into
 * it. The fill walks file_metadata in id order and upserts a digest for each video. RecordFrameKey
 * then upserts single mappings as searches hand digests out. OwnsFrameDirectory answers by joining
 * the mapping back to file_metadata on the caller's uid.
 */
#include "search/frame_keys.h"

#include <map>
#include <vector>

#include "core/path.h"
#include "search/thumbnail.h"
#include "store/migrations.h"
#include "store/records.h"

namespace semsearch::search {
namespace {

// Rows per catalogue query, and the most digests in one multi-row insert. With 2,500 videos the
// fill reads batches of 1000, 1000 and 500.
constexpr int kFillBatch = 1000;

// Records the digests of every catalogued video, walking the catalogue by id in batches.
Status FillFrameKeys(const store::Db& db, const std::string& user_home_dir) {
  // Keyset cursor: the highest id read so far, so each query resumes right after the previous
  // batch.
  int64_t after = 0;
  for (;;) {
    auto rows = db.Query(
        "SELECT id, uid, path FROM file_metadata WHERE id > ? AND ext IN (?) ORDER BY id LIMIT ?",
        after, store::VideoExtensions, kFillBatch);
    if (!rows.ok()) return rows.error();
    if (rows->empty()) return OkStatus();
    // One row per digest (a path catalogued twice counts once, as its newest record): a
    // statement may not update the same row twice.
    std::map<std::string, int64_t> latest;
    for (int i = 0; i < rows->size(); ++i) {
      // Ids arrive ascending, so a later row for the same digest overwrites the earlier one in
      // latest and the highest id in the batch wins.
      after = rows->Get<int64_t>(i, "id").value_or(after);
      const std::string home = JoinPath(user_home_dir, std::string(rows->Text(i, "uid")));
      latest[Md5Hex(JoinPath(home, std::string(rows->Text(i, "path"))))] = after;
    }
    std::string sql = "INSERT INTO video_frame_keys (digest, file_id) VALUES ";
    std::vector<store::Arg> args;
    for (const auto& [digest, id] : latest) {
      sql += args.empty() ? "(?, ?)" : ", (?, ?)";
      args.emplace_back(digest);
      args.emplace_back(id);
    }
    // Across batches GREATEST only raises file_id. If batch one stored 5 and batch two brings 1200
    // for the same digest, 1200 stays, and a lower id never replaces a higher one.
    sql += " ON CONFLICT (digest) DO UPDATE SET file_id = GREATEST(video_frame_keys.file_id, "
           "EXCLUDED.file_id)";
    if (auto r = db.QueryArgs(store::Sql(sql), args); !r.ok()) return r.error();
    // A short batch is the last. When the last batch is exactly 1000 rows, the walk ends on the
    // next query, which returns empty.
    if (rows->size() < kFillBatch) return OkStatus();
  }
}

}  // namespace

Status InitVideoFrameKeys(const store::Db& db, const std::string& user_home_dir) {
  if (auto r = db.Exec("CREATE TABLE IF NOT EXISTS video_frame_keys ("
                       "digest text PRIMARY KEY, file_id bigint NOT NULL)");
      !r.ok()) {
    return r.error();
  }
  return store::RunMigrations(
      db, {{"fill_video_frame_keys_20261215",
            [user_home_dir](const store::Db& d) { return FillFrameKeys(d, user_home_dir); },
            [](const store::Db&) { return OkStatus(); }}});
}

Status RecordFrameKey(const store::Db& db, const std::string& digest, int64_t file_id) {
  // Written only when the mapping changes, so repeated searches cost a key probe.
  auto r = db.Exec(
      "INSERT INTO video_frame_keys (digest, file_id) VALUES (?, ?) ON CONFLICT (digest) DO "
      "UPDATE SET file_id = EXCLUDED.file_id WHERE video_frame_keys.file_id <> EXCLUDED.file_id",
      digest, file_id);
  if (!r.ok()) return r.error();
  return OkStatus();
}

Result<bool> OwnsFrameDirectory(const store::Db& db, const std::string& uid,
                                const std::string& digest) {
  auto rows = db.Query(
      "SELECT 1 FROM video_frame_keys k JOIN file_metadata f ON f.id = k.file_id "
      "WHERE k.digest = ? AND f.uid = ? LIMIT 1",
      digest, uid);
  if (!rows.ok()) return rows.error();
  // No row means false: the digest was never recorded, its file record is gone, or the file
  // belongs to another uid.
  return !rows->empty();
}

}  // namespace semsearch::search
