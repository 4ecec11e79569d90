semsearch_library(http_server
  SOURCES router.cc middleware.cc errors.cc file_server.cc worker_pool.cc server_limits.cc
          limited_server.cc
          body_limit.cc
  DEPS core PkgConfig::HTTPLIB nlohmann_json::nlohmann_json PkgConfig::FMT)

semsearch_test(http_server_test
  SOURCES router_test.cc middleware_test.cc file_server_test.cc worker_pool_test.cc
          server_limits_test.cc body_limit_test.cc
          limited_server_test.cc
  DEPS http_server)
