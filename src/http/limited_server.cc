#include "http/limited_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace semsearch::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits until `fd` is ready for `events` or `limit` passes; retried on signals. A failed wait
// counts as ready: the read or write that follows reports the failure and ends the connection.
bool WaitFor(int fd, short events, milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;
  }
}

milliseconds ToMillis(time_t sec, time_t usec) {
  return milliseconds(static_cast<int64_t>(sec) * 1000 + static_cast<int64_t>(usec) / 1000);
}

void Address(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  }
  ip = text;
}

// One connection's byte stream, kept across its keep-alive requests (so bytes a client sent
// ahead are never lost). While a request's line and headers are read, every wait is also bounded
// by the header deadline; once the deadline has passed, reads and writes fail.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, milliseconds read_limit, milliseconds write_limit)
      : sock_(sock), read_limit_(read_limit), write_limit_(write_limit) {}

  void StartRequest(milliseconds header_limit) { header_until_ = Clock::now() + header_limit; }
  void HeadersRead() { header_until_.reset(); }
  bool header_deadline_passed() const { return expired_; }
  bool has_buffered() const { return begin_ < end_; }

  bool is_readable() const override {
    if (has_buffered()) return true;
    if (expired_) return false;
    milliseconds limit = read_limit_;
    bool deadline_bounds_wait = false;
    if (header_until_) {
      const auto left = std::chrono::ceil<milliseconds>(*header_until_ - Clock::now());
      if (left.count() <= 0) {
        expired_ = true;
        return false;
      }
      if (left < limit) {
        limit = left;
        deadline_bounds_wait = true;
      }
    }
    if (WaitFor(sock_, POLLIN, limit)) return true;
    // A wait cut short by the header deadline means the deadline has passed.
    if (deadline_bounds_wait) expired_ = true;
    return false;
  }
  bool is_writable() const override {
    return !expired_ && WaitFor(sock_, POLLOUT, write_limit_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (!has_buffered()) {
      if (!is_readable()) return -1;
      // Small reads (the header lines are read byte by byte) go through the buffer.
      if (size >= sizeof buffer_) return Receive(ptr, size);
      ssize_t n = Receive(buffer_, sizeof buffer_);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Address(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Address(addr, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  ssize_t Receive(char* ptr, size_t size) {
    for (;;) {
      ssize_t n = ::recv(sock_, ptr, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  const socket_t sock_;
  const milliseconds read_limit_, write_limit_;
  std::optional<Clock::time_point> header_until_;
  mutable bool expired_ = false;
  char buffer_[4096];
  size_t begin_ = 0, end_ = 0;
};

}  // namespace

LimitedServer::LimitedServer(const ServerLimits& limits) : limits_(limits) {
  ApplyServerLimits(*this, limits_);
}

void LimitedServer::RaiseBacklog(int backlog) {
  if (svr_sock_ != INVALID_SOCKET) (void)::listen(svr_sock_, backlog);
}

bool LimitedServer::process_and_close_socket(socket_t sock) {
  ConnectionStream stream(sock, ToMillis(read_timeout_sec_, read_timeout_usec_),
                          ToMillis(write_timeout_sec_, write_timeout_usec_));
  const milliseconds keep_alive = std::chrono::seconds(keep_alive_timeout_sec_);
  // The wait for the next request is sliced so that a stopped server is noticed soon.
  constexpr milliseconds kSlice{100};
  bool ok = false;
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    bool ready = stream.has_buffered();
    for (auto until = Clock::now() + keep_alive; !ready && Clock::now() < until;) {
      if (svr_sock_ == INVALID_SOCKET) break;
      const auto rest = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      ready = WaitFor(sock, POLLIN, std::min(kSlice, rest));
    }
    if (!ready || svr_sock_ == INVALID_SOCKET) break;
    stream.StartRequest(limits_.header_deadline);
    bool closed = false;
    ok = process_request(stream, left == 1, closed,
                         [&stream](httplib::Request&) { stream.HeadersRead(); });
    if (stream.header_deadline_passed()) {
      static constexpr char kTimeout[] =
          "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
      (void)::send(sock, kTimeout, sizeof kTimeout - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ok = false;
      break;
    }
    if (!ok || closed) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace semsearch::http
