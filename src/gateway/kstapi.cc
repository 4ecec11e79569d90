/*
 * Builds a gRPC client for a user-management service. It reads a client certificate, private key
 * and CA bundle from the paths in Settings, checks that the key matches the first certificate, and
 * keeps the CA certificates that parse. It then opens either a plaintext channel or a mutual-TLS
 * channel and blocks until that channel connects. The resulting KstApi owns the channel and a
 * UserManager stub; GetUids lists user IDs and IsAdmin asks for one user's role. OpenSSL objects
 * sit in unique_ptrs with custom deleters, so every early return frees them.
 */
#include "gateway/kstapi.h"

#include <grpcpp/grpcpp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/users.grpc.pb.h"
#include "core/log.h"

namespace semsearch::gateway {

namespace pb = cloud::kestrow::apis::common;

// Holds the generated UserManager stub. NewKstApiUntil fills it only after the channel is
// connected, and KstApi reaches it through stub_.
struct KstApi::Stub {
  std::unique_ptr<pb::UserManager::Stub> users;
};

namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Reads the whole file in binary mode so the PEM bytes are unchanged. Any failure to open,
// including a permissions error, is reported as kNotFound.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno), ErrorKind::kNotFound);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Error("read " + path + ": " + std::strerror(errno));
  return out.str();
}

// BIO_new_mem_buf reads the string's bytes in place, so text must outlive the returned BIO.
BioPtr MemoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The next OpenSSL error as text, clearing the queue.
std::string OpensslError() {
  unsigned long code = ERR_get_error();
  // An empty queue gives "no PEM data found". A code with no registered reason string gives
  // "unknown error".
  std::string text = code ? ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "unknown error"
                          : "no PEM data found";
  ERR_clear_error();
  return text;
}

// Reads every certificate of a PEM text; fails when one does not parse.
Result<std::vector<X509Ptr>> ParseCertificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  BioPtr bio = MemoryBio(pem);
  if (!bio) return Error("out of memory");
  while (true) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      // Peeks rather than pops, so OpensslError can still report this error if it is not the
      // normal end.
      unsigned long code = ERR_peek_last_error();
      // Running out of PEM blocks is the normal end.
      if (ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return Error(OpensslError());
    }
    // Ownership passes to the vector here. An empty input ends on the first read and returns an
    // empty vector, which CheckKeyPair rejects.
    certs.emplace_back(cert);
  }
  return certs;
}

// The CA pool: every PEM block of type CERTIFICATE that parses, written out again as PEM. Blocks
// of other types and certificates that do not parse are passed over, so one bad entry in a CA
// bundle does not hide the good ones. Returns the number of certificates taken.
int CollectCaCertificates(const std::string& pem, std::string* pool) {
  BioPtr in = MemoryBio(pem);
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return 0;
  int taken = 0;
  while (true) {
    // Records the unread byte count, so a failed read that consumed nothing can be told apart from
    // one that skipped a malformed block.
    const size_t before = BIO_ctrl_pending(in.get());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    const bool read = PEM_read_bio(in.get(), &name, &header, &data, &length) == 1;
    // Blocks with PEM headers, such as encrypted ones, are passed over. name and header are only
    // read when the read succeeded.
    if (read && std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, length));
      // p must land exactly at the block's end, so DER with trailing bytes is refused.
      if (cert && p == data + length && PEM_write_bio_X509(out.get(), cert.get()) == 1) ++taken;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // Clears the queue on every pass, so a skipped bad block leaves no error behind for later
    // OpenSSL calls.
    ERR_clear_error();
    // No further block, or nothing consumed: the end of the text.
    if (!read && (BIO_ctrl_pending(in.get()) == before || BIO_eof(in.get()))) break;
    if (BIO_ctrl_pending(in.get()) == 0) break;
  }
  char* bytes = nullptr;
  // The memory BIO's data is not NUL-terminated, so the copy is bounded by size.
  long size = BIO_get_mem_data(out.get(), &bytes);
  pool->assign(bytes != nullptr ? bytes : "", size > 0 ? static_cast<size_t>(size) : 0);
  return taken;
}

// Only the first certificate is compared with the key. Any further certificates only have to
// parse.
Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  auto certs = ParseCertificates(cert_pem);
  if (!certs.ok()) return certs.error();
  if (certs->empty()) return Error("failed to find any PEM data in certificate input");
  BioPtr bio = MemoryBio(key_pem);
  if (!bio) return Error("out of memory");
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Error("failed to find any PEM data in key input: " + OpensslError());
  if (X509_check_private_key(certs->front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Error("private key does not match public key");
  }
  return OkStatus();
}

// Maps codes to CamelCase names, with CANCELLED spelled "Canceled". Codes not listed fall back to
// "Unknown".
const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// For example, NOT_FOUND with message "no user" gives "rpc error: code = NotFound desc = no user".
Error RpcError(const grpc::Status& status) {
  return Error(std::string("rpc error: code = ") + CodeName(status.error_code()) +
               " desc = " + status.error_message());
}

}  // namespace

// Files are read in order: certificate, key, then CA. A failure returns before any later file is
// read. A readable CA file yielding zero certificates is still an error.
Result<ClientCredentials> LoadClientCredentials(const Settings& settings) {
  ClientCredentials creds;
  auto cert = ReadFile(settings.gateway_cert_path);
  if (!cert.ok()) return Error::Wrap("failed to load client key pair", cert.error());
  auto key = ReadFile(settings.gateway_key_path);
  if (!key.ok()) return Error::Wrap("failed to load client key pair", key.error());
  if (Status s = CheckKeyPair(*cert, *key); !s.ok()) {
    return Error::Wrap("failed to load client key pair", s.error());
  }
  auto ca = ReadFile(settings.gateway_ca_path);
  if (!ca.ok()) return Error::Wrap("failed to read ca file", ca.error());
  if (CollectCaCertificates(*ca, &creds.ca_pem) == 0) {
    return Error("failed to append ca certs from " + settings.gateway_ca_path);
  }
  // The certificate and key are moved in only after every check passes; ca_pem was already written
  // by CollectCaCertificates.
  creds.cert_pem = std::move(cert).value();
  creds.key_pem = std::move(key).value();
  return creds;
}

KstApi::KstApi(std::shared_ptr<grpc::Channel> channel, std::unique_ptr<Stub> stub)
    : channel_(std::move(channel)), stub_(std::move(stub)) {}

KstApi::~KstApi() = default;

// Passes no deadline, so the call waits for the gateway indefinitely.
Result<std::unique_ptr<KstApi>> NewKstApi(const Settings& settings) {
  return NewKstApiUntil(settings, std::nullopt);
}

Result<std::unique_ptr<KstApi>> NewKstApiUntil(
    const Settings& settings, std::optional<std::chrono::system_clock::time_point> deadline) {
  // The credentials are loaded and checked even when the plaintext address is used.
  auto creds = LoadClientCredentials(settings);
  if (!creds.ok()) return creds.error();

  std::shared_ptr<grpc::Channel> channel;
  grpc::ChannelArguments args;
  // A non-empty plaintext address wins and gateway_socket is ignored. Otherwise TLS dials
  // gateway_socket and verifies the server certificate against kGatewayServerName rather than the
  // socket's host.
  if (!settings.gateway_plaintext_address.empty()) {
    channel = grpc::CreateCustomChannel(settings.gateway_plaintext_address,
                                        grpc::InsecureChannelCredentials(), args);
  } else {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = creds->ca_pem;
    ssl.pem_private_key = creds->key_pem;
    ssl.pem_cert_chain = creds->cert_pem;
    args.SetSslTargetNameOverride(kGatewayServerName);
    channel = grpc::CreateCustomChannel(settings.gateway_socket, grpc::SslCredentials(ssl), args);
  }
  if (!channel) return Error("failed to dial gateway");

  // Blocks until the channel is ready; with no deadline this waits as long as it takes.
  while (true) {
    // With a deadline there is a single wait. On timeout it returns kTimeout, naming whichever
    // address was dialed.
    if (deadline.has_value()) {
      if (channel->WaitForConnected(*deadline)) break;
      return Error("gateway not ready: " + std::string(settings.gateway_plaintext_address.empty()
                                                            ? settings.gateway_socket
                                                            : settings.gateway_plaintext_address),
                   ErrorKind::kTimeout);
    }
    // An infinite wait that returns false just loops and waits again.
    if (channel->WaitForConnected(gpr_inf_future(GPR_CLOCK_REALTIME))) break;
  }

  auto stub = std::make_unique<KstApi::Stub>();
  stub->users = pb::UserManager::NewStub(channel);
  return std::unique_ptr<KstApi>(new KstApi(std::move(channel), std::move(stub)));
}

// A single unary call with a default context, so no deadline applies. The reply's UID order is
// kept.
Result<std::vector<std::string>> KstApi::GetUids() const {
  grpc::ClientContext context;
  pb::ListUIDsRequest request;
  pb::ListUIDsReply reply;
  grpc::Status status = stub_->users->ListUIDs(&context, request, &reply);
  if (!status.ok()) return RpcError(status);
  return std::vector<std::string>(reply.uids().begin(), reply.uids().end());
}

// An RPC failure is logged and answered as false, so callers cannot tell a failed lookup from a
// user who is not an admin.
bool KstApi::IsAdmin(const std::string& uid) const {
  grpc::ClientContext context;
  pb::UserID request;
  request.set_uid(uid);
  pb::UserInfo reply;
  grpc::Status status = stub_->users->QueryUserInfo(&context, request, &reply);
  if (!status.ok()) {
    logging::Error(logging::Backend(), "check is admin error", "uid", uid, "err", RpcError(status));
    return false;
  }
  return reply.role() == pb::ROLE_ADMIN;
}

}  // namespace semsearch::gateway
