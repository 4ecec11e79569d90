// The service's HTTP server: cpp-httplib with the limits of server_limits.h, a listen backlog
// raised after binding, and a deadline for each request's line and headers.
//
// cpp-httplib restarts its read limit with every byte, so a client that sends one header byte
// every few seconds would keep its worker forever. Here a request's line and headers must be
// complete within limits.header_deadline of its first byte; otherwise the connection is answered
// 408 and closed. A body keeps only the per-read limit (uploads may be slow and long).
//
//   LimitedServer server(ServerLimits{});
//   router.Mount(server);
//   server.bind_to_port("0.0.0.0", 8070);
//   server.RaiseBacklog(limits.listen_backlog);
//   server.listen_after_bind();
#pragma once

#include <httplib.h>

#include "http/server_limits.h"

namespace semsearch::http {

class LimitedServer : public httplib::Server {
 public:
  explicit LimitedServer(const ServerLimits& limits);

  // Listens again on the bound socket with a longer accept queue (cpp-httplib uses 5).
  void RaiseBacklog(int backlog);

 private:
  // Serves one accepted connection: keep-alive requests, each under the header deadline.
  bool process_and_close_socket(socket_t sock) override;

  const ServerLimits limits_;
};

}  // namespace semsearch::http
