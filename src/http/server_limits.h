// Limits of the HTTP server: how many connections are served at once and how long a client may
// take. Every accepted connection holds one worker for its whole life, so the worker cap, not the
// request rate, decides how many slow or idle clients the service tolerates.
#pragma once

#include <chrono>
#include <cstddef>

#include <httplib.h>

namespace semsearch::http {

struct ServerLimits {
  // Worker threads: this many stay, up to max_workers serve at once (one per open connection),
  // surplus ones end after idle_worker_exit without work.
  size_t min_workers = 8;
  size_t max_workers = 512;
  std::chrono::milliseconds idle_worker_exit{30000};
  // A request's line and headers must be complete this long after its first byte (else 408 and
  // the connection ends); see LimitedServer. A body keeps only the per-read limit.
  std::chrono::milliseconds header_deadline{10000};
  // A read or write that makes no progress for this long ends the connection.
  std::chrono::seconds read_timeout{10};
  std::chrono::seconds write_timeout{10};
  // An idle keep-alive connection is closed after this long, and after this many requests.
  std::chrono::seconds keep_alive_timeout{5};
  size_t keep_alive_max_requests = 100;
  // Connections the kernel queues before they are accepted.
  int listen_backlog = 1024;
  // Methods that carry no body (GET, HEAD, OPTIONS) are refused a body longer than this: the
  // server would otherwise read it into memory before any handler runs.
  size_t max_bodyless_method_body = 64 << 10;
  // The request line and every header line are capped at 8 KiB by cpp-httplib itself
  // (414 and 400 beyond).
};

// Applies the limits to `server`: worker pool, time limits, keep-alive, the refusal of bodies on
// bodiless methods, and a listening socket that no other process can share (no SO_REUSEPORT). The backlog is applied after binding (ApplyListenBacklog).
void ApplyServerLimits(httplib::Server& server, const ServerLimits& limits);

}  // namespace semsearch::http
