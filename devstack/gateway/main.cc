// semsearch-gateway: the stand-in platform gateway.
//
//   semsearch-gateway --listen unix:/path/kst-apis.socket --ca ca.crt --cert server.crt
//       --key server.key --users users.txt
//   semsearch-gateway --listen 127.0.0.1:50051 --user alice:admin --user bob
#include <cstdio>
#include <cstring>
#include <string>

#include "stand_in_gateway.h"

namespace {

// Printed to stderr both for -h/--help, which exits 0, and for any bad argument, which exits 2.
void Usage() {
  std::fprintf(stderr,
               "usage: semsearch-gateway --listen unix:PATH --ca FILE --cert FILE --key FILE "
               "[--users FILE] [--user UID[:admin]]...\n"
               "       semsearch-gateway --listen HOST:PORT [--users FILE] [--user UID[:admin]]...\n"
               "A Unix socket requires mutual TLS (client certificates signed by --ca);\n"
               "a TCP address is plaintext. The users file has one \"UID ROLE\" a line\n"
               "(ROLE admin or normal) and is re-read on every call.\n");
}

}  // namespace

int main(int argc, char** argv) {
  using semsearch::devstack::GatewayOptions;
  using semsearch::devstack::GatewayUser;
  GatewayOptions options;
  // Every option takes a value, so an option given as the last argument is a usage error.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    }
    if (i + 1 >= argc) {
      Usage();
      return 2;
    }
    // The pre-increment consumes the value, so the loop resumes at the next option.
    std::string value = argv[++i];
    if (arg == "--listen") {
      options.listen = value;
    } else if (arg == "--ca") {
      options.ca_path = value;
    } else if (arg == "--cert") {
      options.cert_path = value;
    } else if (arg == "--key") {
      options.key_path = value;
    } else if (arg == "--users") {
      options.users_path = value;
    } else if (arg == "--user") {
      // "alice:admin" gives uid alice as an admin; "bob:normal" gives bob as non-admin; "bob" with
      // no colon keeps the whole string as a non-admin uid. --user may be repeated.
      GatewayUser user{value, false};
      if (auto colon = value.find(':'); colon != std::string::npos) {
        user.uid = value.substr(0, colon);
        user.admin = value.substr(colon + 1) == "admin";
      }
      options.users.push_back(user);
    } else {
      Usage();
      return 2;
    }
  }
  // --listen is required, and a users file and --user entries cannot be combined.
  if (options.listen.empty() || (!options.users_path.empty() && !options.users.empty())) {
    Usage();
    return 2;
  }
  // An rfind at position 0 only matches a "unix:" prefix.
  bool unix_socket = options.listen.rfind("unix:", 0) == 0;
  if (unix_socket && (options.ca_path.empty() || options.cert_path.empty() ||
                      options.key_path.empty())) {
    std::fprintf(stderr, "semsearch-gateway: a unix socket needs --ca, --cert and --key\n");
    return 2;
  }

  // Start binds before returning, so the printed target is already reachable.
  auto gateway = semsearch::devstack::StandInGateway::Start(options);
  if (!gateway.ok()) {
    std::fprintf(stderr, "semsearch-gateway: %s\n", gateway.error().message().c_str());
    return 1;
  }
  std::printf("semsearch-gateway: listening on %s (%s)\n", (*gateway)->target().c_str(),
              unix_socket ? "mutual TLS" : "plaintext");
  // Flushing lets a process reading stdout see the listening line before Wait blocks.
  std::fflush(stdout);
  (*gateway)->Wait();
  return 0;
}
