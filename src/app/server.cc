#include "app/server.h"

#include <cstdlib>
#include <iostream>

#include "core/log.h"
#include "gateway/kstapi.h"
#include "store/db.h"
#include "http/errors.h"
#include "http/file_server.h"
#include "http/middleware.h"
#include "http/router.h"

namespace semsearch::app {
namespace {

// Aborting start-up: the error on standard error, exit status 2.
[[noreturn]] void Abort(std::string_view step, const Error& error) {
  std::cerr << "panic: " << step << ": " << error.message() << std::endl;
  std::exit(2);
}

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

  // 7-10. Managers are constructed here in their fixed order as they are added.

  // 9. The file-serving route.
  router.GET("/files/*path", {http::AuthMiddleware(settings.user_home_dir),
                              http::FilesHandler(settings.external_mount_dir)});
  // 11. Root routes.
  router.GET("/debug/log", {http::DebugLogHandler});

  // 12. Serve on all interfaces until the process ends.
  const int port = std::atoi(settings.port.c_str());
  Status served = router.Listen("0.0.0.0", port);
  if (!served.ok()) {
    logging::Error(logging::Rag(), "listen failed", "port", settings.port, "err", served.error());
    return 1;
  }
  return 0;
}

}  // namespace semsearch::app
