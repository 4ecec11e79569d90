// A loopback port where connections are refused, for tests of what a client does when nothing
// listens. A socket stays bound to the port without listening for the life of the object, so no
// other process can start listening there meanwhile (a port that was merely free a moment ago
// may be taken by a server of a test running at the same time).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace semsearch::http::testing {

class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // No SO_REUSEADDR: a later bind of the same port by anyone else fails while this one holds it.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot hold a closed port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>", the form of the sibling address settings.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url(const std::string& path = "") const { return "http://" + Address() + path; }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace semsearch::http::testing
