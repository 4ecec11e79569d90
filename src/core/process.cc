/*
 * Runs a command with posix_spawnp in its own process group, with stdin on /dev/null and stdout
 * and stderr on pipes. The parent polls both pipes, passing stdout to a callback or collecting it
 * up to a byte limit, and checks timeout and cancellation between polls. It then reaps the child
 * with waitpid, killing the group if a limit is crossed. Fd and SpawnSetup release descriptors and
 * spawn state on every return.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace semsearch {
namespace {

// Owns a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  // O_CLOEXEC keeps these pipes out of other children; the dup2 file actions give the spawned
  // child copies on 1 and 2 without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// posix_spawn file actions and attributes, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// The negative pid signals the whole group created at spawn; the direct kill covers the child
// itself.
void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

const SystemProcessRunner& SystemProcessRunner::Instance() {
  static const SystemProcessRunner runner;
  return runner;
}

Result<ProcessResult> SystemProcessRunner::Run(const ProcessOptions& options) const {
  if (options.argv.empty()) return Error("no command given", ErrorKind::kInvalidArgument);
  auto out = MakePipe();
  if (!out) return out.error();
  auto err = MakePipe();
  if (!err) return err.error();

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), STDERR_FILENO);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir.c_str());
  }
  // Nothing but the three standard streams is inherited: descriptors opened elsewhere without
  // close-on-exec (e.g. the HTTP server's client connections) must not stay open in the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // Its own process group, so that a kill also reaches the grandchildren it starts.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  // The child starts with SIGPIPE at its default action, even if the parent ignores it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const auto& e : options.extra_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) {
    // ENOENT and EACCES from spawning are reported as kNotFound; other spawn errors are reported
    // as generic.
    ErrorKind kind = (rc == ENOENT || rc == EACCES) ? ErrorKind::kNotFound : ErrorKind::kGeneric;
    return Error("exec: \"" + options.argv[0] + "\": " + std::strerror(rc), kind);
  }
  // The parent's write ends must close, or the reads would never see end of file after the child
  // exits.
  out->write.reset();
  err->write.reset();

  ProcessResult result;
  const auto start = std::chrono::steady_clock::now();
  pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  char buffer[65536];
  while (open_streams > 0) {
    int wait_ms = 100;
    // Waits at most 100 ms or the time left, whichever is less, so the limits are rechecked that
    // often; with 30 ms left it waits 30.
    if (options.timeout.count() > 0) {
      auto left = options.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start);
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count()));
    }
    if (options.cancelled && options.cancelled()) {
      result.cancelled = true;
      break;
    }
    int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        // Streamed stdout bypasses max_output_bytes entirely; only collected output is capped.
        if (i == 0 && options.on_stdout) {
          options.on_stdout(std::string_view(buffer, static_cast<size_t>(n)));
          continue;
        }
        // This is the space left under the cap: with a cap of 10 and 8 bytes held, a 5-byte read
        // keeps 2. Later reads are drained and dropped, so the child is not blocked.
        size_t room = options.max_output_bytes - std::min(options.max_output_bytes, sinks[i]->size());
        sinks[i]->append(buffer, std::min(room, static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  if (result.timed_out || result.cancelled) KillGroup(pid);

  // The child may have closed its output and still run: keep honouring the limits while reaping.
  int status = 0;
  // WNOHANG with a 2 ms sleep lets each round recheck the limits; the first limit crossed sets
  // timed_out or cancelled and kills the group once.
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    bool over_time = options.timeout.count() > 0 &&
                     std::chrono::steady_clock::now() - start >= options.timeout;
    bool cancelled = options.cancelled && options.cancelled();
    if (!result.timed_out && !result.cancelled && (over_time || cancelled)) {
      result.timed_out = over_time;
      result.cancelled = !over_time;
      KillGroup(pid);
    }
    ::usleep(2000);
  }
  // A child killed by a signal leaves exit_code untouched and sets signal instead.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace semsearch
