// Starts real binaries (the service and its stand-ins) as child processes for service-level tests.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

extern char** environ;

namespace semsearch::testing {

// The build directory holding the binaries (set by CMake).
inline std::string BuildDir() { return SEMSEARCH_BUILD_DIR; }
inline std::string SourceDir() { return SEMSEARCH_SOURCE_DIR; }

// A listening socket on all interfaces, closed on destruction; port() says where.
class PortHolder {
 public:
  PortHolder() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A port for a child process to listen on, kept for this test process until it ends. A port that
// was merely free a moment ago may be taken before the child binds it: by a server of another
// test binary running at the same time, or as the local end of any outgoing connection. So the
// port comes from below the kernel's range for automatic ports (which neither bind to port 0 nor
// connect ever hands out) and is claimed with a lock on a file that every test process honours,
// so two test binaries never pick the same one; it is free (bindable) when returned.
inline int FreePort() {
  static std::mutex mu;  // guards claimed
  static std::vector<int> claimed;  // lock files held open for the life of the process
  std::lock_guard<std::mutex> lock(mu);
  int auto_low = 32768, auto_high = 60999;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> auto_low >> auto_high;
  // Below the automatic ports when there is room, else above them.
  const bool below = auto_low > 21000;
  const int low = below ? 20000 : auto_high + 1;
  const int high = below ? auto_low - 1 : 65535;
  if (high <= low) throw std::runtime_error("no port range outside the automatic ports");
  const std::string dir = "/tmp/semsearch-test-ports";
  ::mkdir(dir.c_str(), 0777);
  ::chmod(dir.c_str(), 0777);
  std::random_device seed;
  const int span = high - low + 1;
  const int first = static_cast<int>(seed() % static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    const int port = low + (first + i) % span;
    const std::string file = dir + "/" + std::to_string(port);
    int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // Claimed; usable when nothing (not even a closing connection) holds the port now.
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (!free) {
      ::close(fd);
      continue;
    }
    claimed.push_back(fd);
    return port;
  }
  throw std::runtime_error("no free port to claim");
}

// A child process with its output in a file; killed and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
               std::string output_file)
      : output_file_(std::move(output_file)) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> env_entries;
    for (auto& [k, v] : merged) env_entries.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Kill() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
      exited_ = true;
    }
  }

  // Waits for the process to end on its own; returns its exit status, or -1 on timeout.
  int WaitExit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  bool Running() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }

  std::string Output() const {
    std::ifstream in(output_file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string output_file_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Waits until something answers HTTP on the port, or the process ends.
inline bool WaitForHttp(ChildProcess& process, int port, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && process.Running()) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(0, 200000);
    if (client.Get("/debug/log?level=none")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Waits until GET `path` on the port answers, or the process ends.
inline bool WaitForHttpPath(ChildProcess& process, int port, const std::string& path,
                            std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && process.Running()) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(0, 200000);
    if (client.Get(path.c_str())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace semsearch::testing
