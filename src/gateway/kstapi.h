// The gateway folder owns every call to the platform gateway (the user list and the admin role).
//
// The platform gateway client: one gRPC channel to the gateway, kept for the life of the process,
// with the `UserManager` service on it.
//
// The channel runs mutual TLS over the gateway's Unix socket (Settings::gateway_socket) with the
// application's key pair and the platform CA. When KSTAPP_API_GATEWAY_ADDRESS is set
// (Settings::gateway_plaintext_address) that address is dialled without transport security; the
// certificate files are still read and validated, so they must exist either way.
//
// Calls carry no deadline. The channel and its stub are safe for concurrent use without a lock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/settings.h"
#include "gateway/user_directory.h"

namespace grpc {
class Channel;
}

namespace semsearch::gateway {

// The server name the client expects in the gateway's certificate. The target is a Unix socket,
// which carries no host name, so the name is fixed; devstack/certs puts it in the stand-in
// gateway's certificate (subjectAltName).
inline constexpr const char* kGatewayServerName = "kst-apis.gateway.local";

// The PEM texts of the application's credentials, read and validated.
struct ClientCredentials {
  std::string ca_pem;    // the CA file's certificates that parse, written out again as PEM
  std::string key_pem;   // the application's private key
  std::string cert_pem;  // the application's certificate chain
};

// Reads the three files of `settings` and checks them: the key pair must load and match, and the
// CA file must hold at least one certificate that parses (broken entries are passed over).
Result<ClientCredentials> LoadClientCredentials(const Settings& settings);

class KstApi final : public UserDirectory {
 public:
  ~KstApi() override;
  KstApi(const KstApi&) = delete;
  KstApi& operator=(const KstApi&) = delete;

  Result<std::vector<std::string>> GetUids() const override;
  bool IsAdmin(const std::string& uid) const override;

 private:
  friend Result<std::unique_ptr<KstApi>> NewKstApiUntil(
      const Settings&, std::optional<std::chrono::system_clock::time_point>);
  struct Stub;
  KstApi(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<Stub> stub);

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Stub> stub_;
};

// Loads the credentials, dials the gateway and blocks until the channel is ready, without a time
// limit: an absent gateway holds the caller here.
Result<std::unique_ptr<KstApi>> NewKstApi(const Settings& settings);

// As NewKstApi, but gives up with an error when the channel is not ready by `deadline` (no
// deadline: wait forever). For tools and tests.
Result<std::unique_ptr<KstApi>> NewKstApiUntil(
    const Settings& settings, std::optional<std::chrono::system_clock::time_point> deadline);

}  // namespace semsearch::gateway
