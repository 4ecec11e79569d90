// A stand-in for the platform gateway, for development and tests: it answers ListUIDs and
// QueryUserInfo of the `UserManager` service from a small list of users.
//
// Listening on "unix:PATH" it requires mutual TLS (the client certificate must be signed by the
// given CA); on "HOST:PORT" it speaks plaintext.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace grpc {
class Server;
}

namespace semsearch::devstack {

struct GatewayUser {
  std::string uid;
  bool admin = false;
};

// Parses a users file: one user a line, "UID ROLE" with ROLE "admin"/"administrator"/"1" for an
// administrator and "normal"/"user"/"0" (or nothing) for everyone else. Blank lines and lines
// starting with "#" are skipped.
Result<std::vector<GatewayUser>> ParseUsers(const std::string& text);
Result<std::vector<GatewayUser>> ReadUsersFile(const std::string& path);

struct GatewayOptions {
  std::string listen;     // "unix:PATH" (mutual TLS) or "HOST:PORT" (plaintext; port 0 picks one)
  std::string ca_path;    // CA that signs client certificates (unix only)
  std::string cert_path;  // server certificate chain (unix only)
  std::string key_path;   // server private key (unix only)
  // Users: read from this file on every call when set (so it can be edited while running),
  // otherwise the fixed list below.
  std::string users_path;
  std::vector<GatewayUser> users;
};

class StandInGateway {
 public:
  ~StandInGateway();
  StandInGateway(const StandInGateway&) = delete;
  StandInGateway& operator=(const StandInGateway&) = delete;

  // Binds and starts serving on gRPC's own threads.
  static Result<std::unique_ptr<StandInGateway>> Start(const GatewayOptions& options);

  // The TCP port bound for a plaintext address (0 for a Unix socket).
  int port() const { return port_; }
  // The gRPC target a client dials: "unix:PATH" or "127.0.0.1:PORT".
  const std::string& target() const { return target_; }

  void Wait();
  void Shutdown();

 private:
  class Service;
  StandInGateway() = default;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::string target_;
};

}  // namespace semsearch::devstack
