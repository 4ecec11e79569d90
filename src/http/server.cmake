semsearch_library(http_server
  SOURCES router.cc middleware.cc errors.cc file_server.cc
  DEPS core PkgConfig::HTTPLIB nlohmann_json::nlohmann_json PkgConfig::FMT)

semsearch_test(http_server_test
  SOURCES router_test.cc middleware_test.cc file_server_test.cc
  DEPS http_server)
