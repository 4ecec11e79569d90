#include "http/server_limits.h"

#include <sys/socket.h>

#include <cstdlib>
#include <string>

#include "http/worker_pool.h"

namespace semsearch::http {
namespace {

bool MethodCarriesBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

void ApplyServerLimits(httplib::Server& server, const ServerLimits& limits) {
  // cpp-httplib's default also sets SO_REUSEPORT, which would let a second service bind the same
  // port and silently take half of the connections. Only SO_REUSEADDR (quick restarts).
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.new_task_queue = [limits] {
    return new WorkerPool(limits.min_workers, limits.max_workers, limits.idle_worker_exit);
  };
  server.set_read_timeout(limits.read_timeout);
  server.set_write_timeout(limits.write_timeout);
  server.set_keep_alive_timeout(static_cast<time_t>(limits.keep_alive_timeout.count()));
  server.set_keep_alive_max_count(limits.keep_alive_max_requests);
  const size_t bodyless_max = limits.max_bodyless_method_body;
  // Runs after the headers and before any body is read.
  server.set_pre_routing_handler([bodyless_max](const httplib::Request& req, httplib::Response& res) {
    if (MethodCarriesBody(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    const bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    const std::string length = req.get_header_value("Content-Length");
    const unsigned long long declared = length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
    if (!chunked && declared <= bodyless_max) return httplib::Server::HandlerResponse::Unhandled;
    // The body stays unread: the connection ends after the reply (see CloseAfterReply).
    static const std::string kBody = "{\"err\":\"request body too large\"}";
    res.status = 413;
    res.set_header("Connection", "close");
    res.set_content_provider(kBody.size(), "application/json; charset=utf-8",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               sink.write(kBody.data() + offset, length);
                               return false;
                             });
    return httplib::Server::HandlerResponse::Handled;
  });
}

}  // namespace semsearch::http
