// Tells whether the client of a request has gone away while its handler still runs.
//
// cpp-httplib gives handlers no such signal, so the request's connection socket is found among the
// process's descriptors (the TCP socket whose peer is the request's remote address and port and
// whose local port is the request's local port) and polled for a hang-up. The socket belongs to
// the server: it is only looked at, never read or closed, and it stays open while the handler runs.
#pragma once

#include <httplib.h>

namespace semsearch::media {

class PeerWatch {
 public:
  // Looks up the socket of `request`. When it cannot be found, Gone() is always false.
  static PeerWatch ForRequest(const httplib::Request& request);

  // True once the peer closed or reset the connection (or shut down its sending side).
  bool Gone() const;
  bool found() const { return fd_ >= 0; }

 private:
  explicit PeerWatch(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace semsearch::media
