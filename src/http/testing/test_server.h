// Serves a Router on a free loopback port for the life of the object (tests only).
//
//   http::Router router;  ... routes ...
//   http::testing::TestServer server(router);
//   auto res = server.Client().Get("/path", {{"X-Zq-User-Id", "alice"}});
#pragma once

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "http/router.h"

namespace semsearch::http::testing {

class TestServer {
 public:
  explicit TestServer(Router& router) : router_(router) {
    auto port = router_.BindToAnyPort("127.0.0.1");
    if (!port.ok()) throw std::runtime_error("test server: " + port.error().message());
    port_ = *port;
    thread_ = std::thread([this] { (void)router_.ServeBound(); });
    for (int i = 0; i < 500 && !router_.IsRunning(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~TestServer() {
    router_.Stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    return client;
  }

 private:
  Router& router_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace semsearch::http::testing
