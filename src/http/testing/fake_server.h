// A bare cpp-httplib server on a free loopback port, for tests of code that calls out over HTTP
// (the handlers play the remote service and check what arrives).
//
//   http::testing::FakeServer server;
//   server->Post("/x", [](const httplib::Request&, httplib::Response& res) { ... });
//   server.Start();
//   client.Do(http::Request::Post(server.Url("/x"), "{}"));
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace semsearch::http::testing {

class FakeServer {
 public:
  FakeServer() = default;
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer() { Stop(); }

  // Routes are added before Start.
  httplib::Server* operator->() { return &server_; }
  httplib::Server& server() { return server_; }

  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  // "127.0.0.1:<port>", the form of the sibling address settings.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(const std::string& path = "") const { return "http://" + Address() + path; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace semsearch::http::testing
