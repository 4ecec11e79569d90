/*
 * Answers ListUIDs and QueryUserInfo of the gRPC UserManager service from a user list that is
 * either fixed at start or re-read from a users file on every call. ParseUsers turns "UID ROLE"
 * text into GatewayUser records, ReadUsersFile feeds it a file, and the nested Service reaches
 * both through Users() on each request. Start checks the file once, registers the service, and
 * binds a Unix socket with mutual TLS or a TCP address in plaintext. It then records the target
 * that clients dial. Wait blocks while the server runs, and Shutdown, also run by the destructor,
 * stops the server and releases it.
 */
#include "stand_in_gateway.h"

#include <grpcpp/grpcpp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/users.grpc.pb.h"

namespace semsearch::devstack {

namespace pb = cloud::kestrow::apis::common;

namespace {

// Any open failure is reported as kNotFound, with the errno text attached.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno), ErrorKind::kNotFound);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// number counts every line, including blank and comment lines, so errors name the real line of the
// file. For example, "alice admin" gives an admin and "bob" gives a normal user. "carol 1 x" fails
// with too many words, and "dave boss" fails with an unknown role. Duplicate uids are all kept.
Result<std::vector<GatewayUser>> ParseUsers(const std::string& text) {
  std::vector<GatewayUser> users;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    std::istringstream words(line);
    std::string uid, role, extra;
    // uid[0] is read only after a word was extracted, so the uid is never empty here.
    if (!(words >> uid) || uid[0] == '#') continue;
    words >> role >> extra;
    if (!extra.empty()) return Error("users line " + std::to_string(number) + ": too many words");
    GatewayUser user{uid, false};
    if (role == "admin" || role == "administrator" || role == "1") {
      user.admin = true;
    } else if (!(role.empty() || role == "normal" || role == "user" || role == "0")) {
      return Error("users line " + std::to_string(number) + ": unknown role " + role);
    }
    users.push_back(std::move(user));
  }
  return users;
}

Result<std::vector<GatewayUser>> ReadUsersFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return text.error();
  return ParseUsers(*text);
}

class StandInGateway::Service final : public pb::UserManager::Service {
 public:
  Service(std::string users_path, std::vector<GatewayUser> users)
      : users_path_(std::move(users_path)), users_(std::move(users)) {}

  grpc::Status ListUIDs(grpc::ServerContext*, const pb::ListUIDsRequest*,
                        pb::ListUIDsReply* reply) override {
    auto users = Users();
    if (!users.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, users.error().message());
    for (const auto& user : *users) reply->add_uids(user.uid);
    return grpc::Status::OK;
  }

  // Scans the list in order and answers with the first matching uid, using the uid as the
  // nickname; no match gives NOT_FOUND.
  grpc::Status QueryUserInfo(grpc::ServerContext*, const pb::UserID* request,
                             pb::UserInfo* reply) override {
    auto users = Users();
    if (!users.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, users.error().message());
    for (const auto& user : *users) {
      if (user.uid != request->uid()) continue;
      reply->set_uid(user.uid);
      reply->set_nickname(user.uid);
      reply->set_role(user.admin ? pb::ROLE_ADMIN : pb::ROLE_NORMAL);
      return grpc::Status::OK;
    }
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "user not found: " + request->uid());
  }

 private:
  // Returns a copy of the fixed list, or a fresh read of the file, so edits take effect without a
  // restart. A file that becomes unreadable fails only that call, as INTERNAL.
  Result<std::vector<GatewayUser>> Users() const {
    if (users_path_.empty()) return users_;
    return ReadUsersFile(users_path_);
  }

  const std::string users_path_;
  const std::vector<GatewayUser> users_;
};

StandInGateway::~StandInGateway() { Shutdown(); }

Result<std::unique_ptr<StandInGateway>> StandInGateway::Start(const GatewayOptions& options) {
  std::unique_ptr<StandInGateway> gateway(new StandInGateway());
  if (!options.users_path.empty()) {
    // Fail early on a bad file rather than on the first call.
    auto users = ReadUsersFile(options.users_path);
    if (!users.ok()) return Error::Wrap("read users", users.error());
  }
  // service_ is declared before server_, so on destruction the server is dropped before the
  // service it serves.
  gateway->service_ = std::make_unique<Service>(options.users_path, options.users);

  grpc::ServerBuilder builder;
  builder.RegisterService(gateway->service_.get());
  int selected_port = 0;
  const std::string& listen = options.listen;
  if (listen.rfind("unix:", 0) == 0) {
    std::string path = listen.substr(5);
    if (path.rfind("//", 0) == 0) path = path.substr(2);
    if (path.empty()) return Error("empty socket path in " + listen);
    // A socket left over from an earlier run would make the bind fail.
    struct stat st;
    // Only a socket is removed; a regular file at the path is left alone, and binding then fails.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());

    auto ca = ReadFile(options.ca_path);
    if (!ca.ok()) return Error::Wrap("read ca", ca.error());
    auto cert = ReadFile(options.cert_path);
    if (!cert.ok()) return Error::Wrap("read certificate", cert.error());
    auto key = ReadFile(options.key_path);
    if (!key.ok()) return Error::Wrap("read key", key.error());
    // Clients must present a certificate, and it is verified against the CA PEM.
    grpc::SslServerCredentialsOptions ssl(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = *ca;
    ssl.pem_key_cert_pairs.push_back({*key, *cert});
    gateway->target_ = "unix:" + path;
    builder.AddListeningPort(gateway->target_, grpc::SslServerCredentials(ssl));
  } else {
    // selected_port is filled in by BuildAndStart; with port 0 it receives the port the server
    // chose.
    builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &selected_port);
  }
  gateway->server_ = builder.BuildAndStart();
  if (!gateway->server_) return Error("failed to listen on " + listen);
  // An empty target_ means the TCP branch was taken.
  if (gateway->target_.empty()) {
    if (selected_port == 0) return Error("failed to listen on " + listen);
    gateway->port_ = selected_port;
    std::string host = listen.substr(0, listen.rfind(':'));
    if (host.empty() || host == "0.0.0.0" || host == "[::]") host = "127.0.0.1";
    gateway->target_ = host + ":" + std::to_string(selected_port);
  }
  return gateway;
}

void StandInGateway::Wait() {
  // Blocks until Shutdown is called from another thread.
  if (server_) server_->Wait();
}

// server_ is reset after stopping, so a second call, including the one from the destructor, does
// nothing.
void StandInGateway::Shutdown() {
  if (server_) {
    server_->Shutdown();
    server_->Wait();
    server_.reset();
  }
}

}  // namespace semsearch::devstack
