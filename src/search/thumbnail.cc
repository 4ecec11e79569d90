#include "search/thumbnail.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

#include "core/log.h"
#include "core/path.h"
#include "http/file_server.h"
#include "http/middleware.h"
#include "search/frame_keys.h"

namespace semsearch::search {

ThumbnailRange KeyframeRange(double second) { return ThumbnailRange{second, std::floor(second) + 1}; }

Result<std::vector<std::vector<std::string>>> GetThumbnailUrlByRange(
    const store::Db& db, const std::string& homedir, int64_t file_id,
    const std::vector<ThumbnailRange>& ranges, const std::string& videorag_cache_dir) {
  auto rec = db.QueryFirst("SELECT path FROM file_metadata WHERE id = ? ORDER BY id LIMIT 1", file_id);
  if (!rec.ok()) return rec.error();
  std::string key = Md5Hex(JoinPath(homedir, rec->Text(0, "path")));
  std::string dir = JoinPath(videorag_cache_dir, key);

  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Error("open " + dir + ": " + ec.message());
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // The frame route serves this directory to the video's owner only.
  if (Status s = RecordFrameKey(db, key, file_id); !s.ok()) {
    logging::Error(logging::Thumbnail(), "record frame directory error", "err", s.error(),
                   "fileId", file_id);
  }

  std::map<int64_t, std::vector<std::string>> frames;  // second -> addresses, in name order
  for (const std::string& name : names) {
    if (name.size() < 6 || name.compare(0, 6, "frame_") != 0) continue;
    long long second = 0, milli = 0;
    int consumed = 0;
    if (std::sscanf(name.c_str(), "frame_%lld_%lld.jpg%n", &second, &milli, &consumed) != 2 ||
        consumed != static_cast<int>(name.size())) {
      logging::Error(logging::Thumbnail(), "parse frame second error", "name", name);
      continue;
    }
    frames[second].push_back("/thumbnail/image/" + key + "/" + name);
  }

  static constexpr int64_t kShifts[] = {0, 1, 2, 4, 8, 16, 32};
  std::vector<std::vector<std::string>> out;
  out.reserve(ranges.size());
  // Far beyond any video's length; keeps the whole-second arithmetic below in range.
  constexpr double kMaxSecond = 1e15;
  for (const ThumbnailRange& r : ranges) {
    // A bound that is not a number (NaN, infinite, absurdly large) finds no frames.
    if (!(std::fabs(r.Start) <= kMaxSecond) || !(std::fabs(r.End) <= kMaxSecond)) {
      out.emplace_back();
      continue;
    }
    const int64_t start = static_cast<int64_t>(std::floor(r.Start));
    const int64_t end = static_cast<int64_t>(std::ceil(r.End));
    std::vector<std::string> found;
    for (int64_t n : kShifts) {
      auto hit = frames.lower_bound(start + n);
      if (hit != frames.end() && hit->first <= end + n - 1) {
        found = hit->second;
        break;
      }
    }
    out.push_back(std::move(found));
  }
  return out;
}

namespace {

bool HasDotDotElement(const std::string& path) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    if (path.compare(pos, next - pos, "..") == 0 && next - pos == 2) return true;
    pos = next + 1;
  }
  return false;
}

// The first element of a captured path ("/<digest>/frame_1_0.jpg" gives the digest).
std::string FirstElement(const std::string& path) {
  const size_t begin = path.find_first_not_of('/');
  if (begin == std::string::npos) return {};
  const size_t end = path.find('/', begin);
  return path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}  // namespace

void RegisterThumbnail(http::RouteGroup& thumbnail_group, store::Db db,
                       std::string videorag_cache_dir) {
  thumbnail_group.GET("/image/*path", {[db = std::move(db), cache = std::move(videorag_cache_dir)](
                                           http::Context& c) {
    const std::string path = c.Param("path");
    if (HasDotDotElement(path)) {
      c.String(400, "invalid URL path");
      return;
    }
    // Another user's frames, and those of a video no longer catalogued, are not there for the
    // caller: the same 404 as a missing file.
    auto owned = OwnsFrameDirectory(db, c.GetString(http::kUidKey), FirstElement(path));
    if (!owned.ok()) {
      logging::Error(logging::Thumbnail(), "frame owner lookup error", "err", owned.error());
      c.String(500, "500 Internal Server Error");
      return;
    }
    if (!*owned) {
      c.String(404, "404 page not found");
      return;
    }
    const std::string full = JoinPath(cache, path);
    // Frames are plain files inside the cache directory: a link that leads outside it, and the
    // directories themselves (which would list every cached video), are not served.
    std::error_code ec;
    auto root = std::filesystem::weakly_canonical(cache, ec);
    auto target = ec ? std::filesystem::path() : std::filesystem::weakly_canonical(full, ec);
    struct stat st;
    if (ec || ::stat(full.c_str(), &st) != 0) {
      http::ServeFile(c, full);  // the standard reply for a missing or unreadable file
      return;
    }
    auto rel = target.lexically_relative(root);
    if (rel.empty() || *rel.begin() == ".." || !S_ISREG(st.st_mode)) {
      c.String(404, "404 page not found");
      return;
    }
    http::ServeFile(c, full);
  }});
}

}  // namespace semsearch::search
