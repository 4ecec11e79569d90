/*
 * Finds the connection socket a request arrived on by walking /proc/self/fd and keeping the first
 * socket whose peer host and port and whose local port match the request. The descriptor is then
 * polled with a zero timeout to see whether the client hung up. A watch whose socket was not found
 * holds -1 and reports "not gone".
 */
#include "media/peer_watch.h"

#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace semsearch::media {
namespace {

struct DirCloser {
  // Lets unique_ptr close the directory stream on every return path of ForRequest.
  void operator()(DIR* d) const { ::closedir(d); }
};

// The numeric host and port of a socket address, as the server formats them.
bool HostAndPort(const sockaddr_storage& addr, socklen_t len, std::string* host, int* port) {
  char host_buf[NI_MAXHOST];
  char port_buf[NI_MAXSERV];
  // The numeric flags skip name lookups and produce strings that can be compared with
  // request.remote_addr.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host_buf, sizeof host_buf,
                  port_buf, sizeof port_buf, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return false;
  }
  *host = host_buf;
  *port = std::atoi(port_buf);
  return true;
}

bool IsRequestSocket(int fd, const httplib::Request& request) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  std::string host;
  int port = -1;
  if (!HostAndPort(addr, len, &host, &port)) return false;
  if (port != request.remote_port || host != request.remote_addr) return false;
  // getpeername overwrote len, so it is reset before the buffer is used again.
  len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
  if (!HostAndPort(addr, len, &host, &port)) return false;
  // Only the local port is compared; the local address is not checked.
  return port == request.local_port;
}

}  // namespace

PeerWatch PeerWatch::ForRequest(const httplib::Request& request) {
  // A port of zero or less means the request carries no TCP endpoint to match.
  if (request.remote_port <= 0 || request.local_port <= 0) return PeerWatch(-1);
  std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc/self/fd"));
  if (!dir) return PeerWatch(-1);
  // The directory stream's own descriptor is listed too, so it is skipped.
  const int own = dirfd(dir.get());
  while (dirent* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", and any name that is not entirely a number.
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    if (IsRequestSocket(static_cast<int>(fd), request)) return PeerWatch(static_cast<int>(fd));
  }
  return PeerWatch(-1);
}

bool PeerWatch::Gone() const {
  if (fd_ < 0) return false;
  // The zero timeout makes this a check that never waits. POLLRDHUP also reports a peer that only
  // shut down its sending side.
  pollfd p{fd_, POLLRDHUP, 0};
  // Zero means no event and a negative value means poll failed. Both count as "still there".
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace semsearch::media
