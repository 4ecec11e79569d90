// The HTTP surface of the embedding pipeline under the group "/embedding": progress, processed and
// failed files, re-queueing, OCR text and keyframe captions, and the index rebuild trigger.
//
//   embedding::ManagementRoutes routes(db, progress_source, [&] { RebuildAllIndexes(*pgm); });
//   auto group = router.Group("/embedding", {http::AuthMiddleware(home)});
//   routes.Register(group, search_handler);    // the routes, in the route table's order
//
// The routes object must outlive the router: the progress route keeps its throttles in it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/steady_clock.h"
#include "embedding/progress_report.h"
#include "embedding/throttle.h"
#include "http/router.h"
#include "store/db.h"
#include "vindex/pg_index_manager.h"

namespace semsearch::embedding {

// Starts the rebuild of every vector index: the text index, the three video indexes, then the
// image index. Each rebuild runs in the background; this returns at once.
void RebuildAllIndexes(vindex::PgIndexManager& pgm);

struct ManagementRoutesOptions {
  // Least time between two progress refreshes of one user.
  std::chrono::milliseconds progress_interval = std::chrono::seconds(5);
  // Time source of those throttles; must outlive the routes.
  const SteadyClock* clock = &RealSteadyClock::Instance();
};

class ManagementRoutes {
 public:
  ManagementRoutes(store::Db db, ProgressSource& progress, std::function<void()> rebuild_diskann,
                   ManagementRoutesOptions options = {});
  ManagementRoutes(const ManagementRoutes&) = delete;
  ManagementRoutes& operator=(const ManagementRoutes&) = delete;

  // Adds the routes to the group in the order of the route table; `search` (when given) is
  // registered as GET "/search" in its place among them.
  void Register(http::RouteGroup& embedding_group, http::HandlerFunc search = nullptr);

  void HandleProgress(http::Context& c);
  void HandleProcessed(http::Context& c);
  void HandleReembed(http::Context& c);
  void HandleFailedJson(http::Context& c);
  void HandleRetryFailed(http::Context& c);
  void HandleImageOcrText(http::Context& c);
  void HandleVideoCaption(http::Context& c);
  void HandleRebuildDiskann(http::Context& c);

 private:
  Throttle& ThrottleFor(const std::string& uid);

  store::Db db_;
  ProgressSource& progress_;
  std::function<void()> rebuild_diskann_;
  ManagementRoutesOptions options_;

  std::mutex throttles_mu_;  // guards throttles_; entries are never removed
  std::map<std::string, std::unique_ptr<Throttle>> throttles_;
};

}  // namespace semsearch::embedding
