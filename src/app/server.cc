#include "app/server.h"

#include <charconv>
#include <cstdlib>
#include <iostream>

#include "catalog/file_manager.h"
#include "core/log.h"
#include "embedding/embedding_manager.h"
#include "embedding/management_routes.h"
#include "embedding/progress_report.h"
#include "gateway/kstapi.h"
#include "http/body_limit.h"
#include "http/curl_client.h"
#include "http/errors.h"
#include "http/file_server.h"
#include "http/middleware.h"
#include "http/router.h"
#include "media/audio.h"
#include "media/pdf.h"
#include "media/video.h"
#include "models/model_services.h"
#include "search/frame_keys.h"
#include "search/search.h"
#include "search/thumbnail.h"
#include "store/db.h"
#include "userconfig/user_config_limits.h"
#include "userconfig/user_config_manager.h"
#include "vindex/pg_index_manager.h"

namespace semsearch::app {
namespace {

// Aborting start-up: the error on standard error, exit status 2. Background tasks may already run
// (the scanner from step 9 on), so the process ends without running destructors under them.
[[noreturn]] void Abort(std::string_view step, const Error& error) {
  std::cerr << "panic: " << step << ": " << error.message() << std::endl;
  logging::Exit(2);
}

std::shared_ptr<search::SearchService> MakeSearchService(const Settings& settings, const store::Db& db,
                                                         const userconfig::IgnoreRules* ignore) {
  search::SearchOptions options(db);
  options.ignore = ignore;
  options.models = models::ModelServiceConfig::FromSettings(settings);
  options.http = &http::CurlClient::Instance();
  options.user_home_dir = settings.user_home_dir;
  options.videorag_cache_dir = settings.videorag_cache_dir;
  options.version = settings.version;
  return std::make_shared<search::SearchService>(std::move(options));
}

// The listen port: decimal digits only, at most 65535. Anything else cannot be listened on
// (it must not fall back to port 0, which would bind a random port).
Result<int> ListenPort(const std::string& text) {
  int port = -1;
  const char* end = text.data() + text.size();
  auto [stop, ec] = std::from_chars(text.data(), end, port);
  if (text.empty() || ec != std::errc() || stop != end || port < 0 || port > 65535) {
    return Error("listen tcp :" + text + ": invalid port");
  }
  return port;
}

// The address served on: all interfaces, as the platform expects, unless APP_LISTEN_HOST names
// one (development runs use 127.0.0.1, since the user header is trusted). Read once, at step 12.
std::string ListenHost() {
  std::string host = Getenv("APP_LISTEN_HOST");
  return host.empty() ? "0.0.0.0" : host;
}

// Request bodies of the JSON and form routes: a file id, a path and a language code, a form of
// a few short fields.
constexpr size_t kSmallJsonBodyBytes = 64 << 10;

}  // namespace

int Run(const Settings& settings) {
  // 1. Settings are read by the caller; the five named loggers.
  logging::Init();
  // 2. The build-version line.
  logging::Std("// buildVersion: " + settings.version + "\n");
  // 3. Log levels.
  if (IsDevshell(settings)) {
    logging::DetailSwitch(".");
  } else {
    logging::SetAllLevels(spdlog::level::info);
  }

  // 4. The router with the three global middlewares, in order.
  http::Router router;
  router.Use(http::RequestLogger());
  router.Use(http::Recovery());
  router.Use(http::Cors());

  // 5. The platform gateway client; blocks until the gateway accepts the connection.
  auto kst_api = gateway::NewKstApi(settings);
  if (!kst_api.ok()) Abort("gateway", kst_api.error());

  // 6. The database pool with the statement logger; opening tests a connection.
  store::DbOptions db_options;
  db_options.logger.parameterized = !IsDevshell(settings);
  auto db = store::Db::Open(settings.DatabaseConnectionString(), db_options);
  if (!db.ok()) Abort("database", db.error());

  // 7. The vector index manager on a view that logs every statement; its hourly check starts
  // now. Then the server settings and extensions.
  auto index_manager = vindex::NewPGIndexManager(db->WithInfoLogging());
  if (Status s = index_manager->PgSystemConfig(); !s.ok()) Abort("PgSystemConfig", s.error());

  // 8. Per-user settings, loaded into the pattern cache.
  auto user_configs = userconfig::NewUserConfigManager(*db, kst_api->get(), settings);
  if (!user_configs.ok()) logging::Fatal(logging::Rag(), "NewUserConfigManager", "err", user_configs.error());
  {
    auto group = router.Group("/user", {http::AuthMiddleware(settings.user_home_dir),
                                        http::BodyLimit(userconfig::kMaxUpdateBodyBytes)});
    (*user_configs)->Register(group);
  }

  // 9. The file scanner: the catalogue schema step, then its scan loop; its upload route, then
  // the file-serving route.
  auto file_manager = catalog::FileManager::NewFileManager(*db, kst_api->get(), user_configs->get(), settings);
  if (!file_manager.ok()) logging::Fatal(logging::Rag(), "NewFileManager", "err", file_manager.error());
  {
    auto group = router.Group("/file", {http::AuthMiddleware(settings.user_home_dir)});
    (*file_manager)->Register(group);
  }
  router.GET("/files/*path", {http::AuthMiddleware(settings.user_home_dir),
                              http::FilesHandler(settings.external_mount_dir)});

  // 10. The embedding manager: the embedding tables and their indexes (built or warmed in the
  // background), then the scheduler loop. Its routes, search included, under "/embedding".
  auto embedding_manager = embedding::NewEmbeddingManager(
      *db, *index_manager, kst_api->get(), user_configs->get(),
      embedding::EmbeddingManagerOptions::FromSettings(settings));
  if (!embedding_manager.ok()) {
    logging::Error(logging::Rag(), fmt::format("Failed to initialize embedding manager: {}",
                                               embedding_manager.error().message()));
    Abort("NewEmbeddingManager", embedding_manager.error());
  }
  auto search_service = MakeSearchService(settings, *db, user_configs->get());
  embedding::CacheProgressSource<embedding::ProgressCache> progress_source(
      *db, (*embedding_manager)->progress());
  embedding::ManagementRoutes embedding_routes(
      *db, progress_source, [pgm = index_manager.get()] { embedding::RebuildAllIndexes(*pgm); });
  {
    auto group = router.Group("/embedding", {http::AuthMiddleware(settings.user_home_dir),
                                             http::BodyLimit(kSmallJsonBodyBytes)});
    embedding_routes.Register(group, [search_service](http::Context& c) { search_service->HandleSearch(c); });
  }

  // 11. Stateless handlers and the root routes.
  {
    auto group = router.Group("/thumbnail", {http::AuthMiddleware(settings.user_home_dir)});
    if (Status s = search::InitVideoFrameKeys(*db, settings.user_home_dir); !s.ok()) {
      Abort("InitVideoFrameKeys", s.error());
    }
    search::RegisterThumbnail(group, *db, settings.videorag_cache_dir);
  }
  http::Client& client = http::CurlClient::Instance();
  media::VideoManager video(settings, client);
  video.Register(router.Group(
      "/video", {http::AuthMiddleware(settings.user_home_dir), http::BodyLimit(kSmallJsonBodyBytes)}));
  media::AudioManager audio(client);
  audio.Register(router.Group("/v1/audio", {http::BodyLimit(kSmallJsonBodyBytes)}));
  media::RegisterGeneratePDF(router);
  router.GET("/debug/log", {http::DebugLogHandler});

  // 12. Serve on all interfaces (or APP_LISTEN_HOST) until the process ends. A port that cannot be listened on is a
  // failure: it is logged and the process ends with status 1, so that whatever supervises the
  // service sees it (ending quietly with status 0 would report it as a normal end). It ends at
  // once: background tasks (index builds among them) are neither awaited nor cancelled, as when
  // the process is killed.
  auto port = ListenPort(settings.port);
  Status served = port.ok() ? router.Listen(ListenHost(), *port) : Status(port.error());
  if (!served.ok()) {
    logging::Error(logging::Rag(), "listen failed", "port", settings.port, "err", served.error());
    logging::Exit(1);
  }
  logging::Exit(0);
}

}  // namespace semsearch::app
