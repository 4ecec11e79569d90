# HTTP client (libcurl) and streamed multipart bodies.
semsearch_library(http_client
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/http_client.cc
    ${CMAKE_CURRENT_LIST_DIR}/curl_client.cc
    ${CMAKE_CURRENT_LIST_DIR}/multipart.cc
  DEPS core PkgConfig::CURL)

# In-process fake server for the client tests here and in other modules.
add_library(http_fake_server INTERFACE)
target_include_directories(http_fake_server INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(http_fake_server INTERFACE PkgConfig::HTTPLIB Threads::Threads)

semsearch_test(http_client_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/curl_client_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/multipart_test.cc
  DEPS http_client http_fake_server)
