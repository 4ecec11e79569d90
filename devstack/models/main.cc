// semsearch-models: the stand-in model services on one port.
//   semsearch-models [--host 127.0.0.1] [--port 3900] [--frame-cache DIR] [--frame-ocr]
//                    [--hang-limit SECONDS]
#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>

#include "core/process.h"
#include "model_server.h"

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 3900;
  semsearch::devstack::ModelServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the next argument. A flag given last, with no value after it, exits with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "semsearch-models: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--host") {
      host = value();
    } else if (arg == "--port") {
      // atoi gives 0 for text that is not a number, and port 0 below means any free port.
      port = std::atoi(value().c_str());
    } else if (arg == "--frame-cache") {
      options.frame_cache = value();
    } else if (arg == "--frame-ocr") {
      options.frame_ocr = true;
    } else if (arg == "--hang-limit") {
      const int seconds = std::atoi(value().c_str());
      if (seconds <= 0) {
        std::fprintf(stderr, "semsearch-models: --hang-limit needs a positive number of seconds\n");
        return 2;
      }
      // The seconds are stored as milliseconds in the options, so 5 becomes 5000 ms.
      options.hang_limit = std::chrono::seconds(seconds);
    } else if (arg == "--help" || arg == "-h") {
      std::printf("usage: semsearch-models [--host 127.0.0.1] [--port 3900] [--frame-cache DIR] [--frame-ocr]"
                  " [--hang-limit SECONDS]\n");
      return 0;
    } else {
      std::fprintf(stderr, "semsearch-models: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  semsearch::devstack::ModelServer models(options, semsearch::SystemProcessRunner::Instance());
  httplib::Server server;
  // cpp-httplib's default also sets SO_REUSEPORT, which lets a second copy bind the same port and
  // take half of the connections. Only SO_REUSEADDR: a port in use is an error.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  models.Register(server);
  // Cleared first, so a stale errno is not reported when the bind fails without setting it.
  errno = 0;
  // For port 0 the system picks a port and bind_to_any_port returns it, or a negative value on
  // failure. Otherwise the requested port is kept when the bind succeeds.
  int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    const int err = errno;
    std::fprintf(stderr, "semsearch-models: cannot listen on %s:%d: %s\n", host.c_str(), port,
                 err != 0 ? std::strerror(err) : "bind failed");
    return 1;
  }
  std::printf("semsearch-models: listening on %s:%d (frames in %s)\n", host.c_str(), bound,
              options.frame_cache.c_str());
  // stdout is fully buffered on a pipe. Flushing puts out the line with the bound port before
  // listen_after_bind blocks.
  std::fflush(stdout);
  // Blocks and serves until the server stops. The exit status says whether listening ended
  // normally.
  return server.listen_after_bind() ? 0 : 1;
}
