// The search folder owns answering searches: the route, the five searches, grouping and filtering
// of hits, reranking, keywords and frame thumbnails.
//
// GET /embedding/search: one endpoint, five searches chosen by `type` (text by default, "image",
// "ocr", "video", "subtitle"), each limited to the caller's rows, grouped per file and filtered
// against the disk and the user's ignore patterns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "http/http_client.h"
#include "http/router.h"
#include "models/model_services.h"
#include "search/group.h"
#include "search/response.h"
#include "store/db.h"
#include "store/records.h"
#include "userconfig/ignore_cache.h"

namespace semsearch::search {

struct SearchOptions {
  explicit SearchOptions(store::Db database) : db(std::move(database)) {}
  store::Db db;
  const userconfig::IgnoreRules* ignore = nullptr;  // must outlive the service
  models::ModelServiceConfig models;
  http::Client* http = nullptr;                     // nullptr: the shared curl client
  std::string user_home_dir;                        // APP_USER_HOME_DIR
  std::string videorag_cache_dir;                   // APP_VIDEORAG_CACHE_DIR
  std::string version;                              // build version ("-nightly" hides "Pictures/")
};

class SearchService {
 public:
  explicit SearchService(SearchOptions options);
  SearchService(const SearchService&) = delete;
  SearchService& operator=(const SearchService&) = delete;

  Result<SearchResponse<store::ViewBgem3Embedding>> SearchEmbeddings(
      const std::string& uid, const std::string& query, const std::string& file_type, int64_t limit,
      int64_t offset, bool enable_rerank, double rerank_threshold, int64_t file_id,
      const std::string& path);
  Result<SearchResponse<store::ViewImageEmbedding>> SearchImageEmbeddings(
      const std::string& uid, const std::string& query, int64_t limit, int64_t offset,
      int64_t file_id, const std::string& path);
  Result<SearchResponse<store::ViewImageOcr>> SearchImageOcr(const std::string& uid,
                                                             const std::string& query, int64_t limit,
                                                             int64_t offset, int64_t file_id,
                                                             const std::string& path);
  Result<SearchResponse<store::ViewVideoKeyframeEmbedding>> SearchVideoEmbeddings(
      const std::string& uid, const std::string& query, int64_t limit, int64_t offset,
      int64_t file_id, const std::string& path, const std::string& video_search_style);
  Result<SearchResponse<store::ViewVideoSubtitleEmbedding>> SearchSubtitleEmbeddings(
      const std::string& uid, const std::string& query, int64_t limit, int64_t offset,
      int64_t file_id, const std::string& path);

  // Writes the `RerankScore` of each item from the reranker; fewer than two items: nothing.
  Status RerankResults(const std::string& query, std::vector<store::ViewBgem3Embedding*>& results,
                       double threshold);

  void HandleSearch(http::Context& c);

  // Waits for the background deletions started so far (tests and shutdown).
  void WaitBackground() { tasks_.Wait(); }

 private:
  FileFilterContext FilterContext();
  std::string HomeDir(const std::string& uid) const;

  SearchOptions options_;
  http::Client& http_;
  BackgroundTasks tasks_;  // declared last: joined before the rest goes
};

// Adds GET /search to the /embedding group.
void RegisterSearch(http::RouteGroup& embedding_group, std::shared_ptr<SearchService> service);

// Query parameter parsing (exposed for tests): decimal integers and floats that do not parse give
// the default.
int64_t ParseIntOr(const std::string& text, int64_t fallback);
double ParseFloatOr(const std::string& text, double fallback);

}  // namespace semsearch::search
