/*
 * Exercises KstApi end to end against a StandInGateway started inside the test, and once against
 * the semsearch-gateway binary. SetUpTestSuite runs the certs script twice into one temporary
 * directory that every test shares: "ours" gives both the client's and the gateway's files, while
 * "other" is an unrelated CA used to provoke refused handshakes. Each test starts its own gateway,
 * connects with NewKstApiUntil and a deadline so that a channel that never becomes ready fails the
 * test instead of hanging it, and then checks GetUids, IsAdmin and the log lines caught by
 * logging::Capture.
 */
#include "gateway/kstapi.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/log.h"
#include "core/process.h"
#include "core/temp_dir.h"
#include "stand_in_gateway.h"

namespace semsearch::gateway {
namespace {

using namespace std::chrono_literals;
using devstack::GatewayOptions;
using devstack::GatewayUser;
using devstack::StandInGateway;

// Makes certificates with devstack/certs into `dir`.
void MakeCerts(const std::string& dir) {
  auto result = SystemProcessRunner::Instance().Run(
      {.argv = {SEMSEARCH_CERTS_SCRIPT, dir}, .timeout = 60s});
  // `ok()` only says the script could be run; `Succeeded()` then checks how it ended, and the
  // process's `err` text is printed when it did not succeed.
  ASSERT_TRUE(result.ok()) << result.error().message();
  ASSERT_TRUE(result->Succeeded()) << result->err;
}

// Turns a relative wait into the absolute system-clock deadline that NewKstApiUntil takes; In(20s)
// is twenty seconds from the moment of the call.
std::chrono::system_clock::time_point In(std::chrono::milliseconds d) {
  return std::chrono::system_clock::now() + d;
}

class KstApiTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so every test reuses the same two certificate sets; `dir_`
  // lives until TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    dir_ = new TempDir("kstapi-test.");
    // TempDir reports a failed creation through `ok()` and `status()`, which are checked here
    // before any path under it is used.
    ASSERT_TRUE(dir_->ok()) << dir_->status().error().message();
    MakeCerts(dir_->path() + "/ours");
    // Only RefusedCertificatesNeverConnect uses this set, to supply a client certificate and a CA
    // that the "ours" side does not accept.
    MakeCerts(dir_->path() + "/other");  // a second, unrelated CA
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string Path(const std::string& name) { return dir_->path() + "/" + name; }

  // The client's settings with the certificates of one certs directory.
  static Settings ClientSettings(const std::string& certs, const std::string& target) {
    Settings s;
    s.gateway_ca_path = Path(certs + "/ca.crt");
    s.gateway_cert_path = Path(certs + "/client.crt");
    s.gateway_key_path = Path(certs + "/client.key");
    s.gateway_socket = target;
    // Clearing the override keeps the dial on `target` with TLS, whatever a default Settings
    // holds; only the plaintext test sets it again.
    s.gateway_plaintext_address.clear();
    return s;
  }

  static std::vector<GatewayUser> DemoUsers() {
    // Only the first user is an administrator, and GetUids is expected to return the uids in
    // exactly this order.
    return {{"alice", true}, {"bob", false}, {"carol", false}};
  }

  // A mutual-TLS gateway on a Unix socket with our CA's server certificate.
  std::unique_ptr<StandInGateway> StartTls(std::vector<GatewayUser> users) {
    GatewayOptions options;
    // Every test that calls this listens on the same socket name inside the shared directory.
    options.listen = "unix:" + Path("gw.sock");
    options.ca_path = Path("ours/ca.crt");
    options.cert_path = Path("ours/server.crt");
    options.key_path = Path("ours/server.key");
    options.users = std::move(users);
    auto gateway = StandInGateway::Start(options);
    // EXPECT rather than ASSERT, because ASSERT cannot return a value; the callers check for the
    // nullptr instead.
    EXPECT_TRUE(gateway.ok()) << gateway.error().message();
    // Moving out of the Result hands the gateway's unique_ptr to the caller.
    return gateway.ok() ? std::move(gateway).value() : nullptr;
  }

  static TempDir* dir_;
};

TempDir* KstApiTest::dir_ = nullptr;

TEST_F(KstApiTest, ListsUidsAndRolesOverMutualTls) {
  auto gateway = StartTls(DemoUsers());
  ASSERT_NE(gateway, nullptr);
  // Twenty seconds is only an upper bound for reaching ready; the call returns as soon as the
  // channel connects.
  auto api = NewKstApiUntil(ClientSettings("ours", gateway->target()), In(20s));
  ASSERT_TRUE(api.ok()) << api.error().message();

  auto uids = (*api)->GetUids();
  ASSERT_TRUE(uids.ok()) << uids.error().message();
  EXPECT_EQ(*uids, (std::vector<std::string>{"alice", "bob", "carol"}));

  logging::Capture capture;
  EXPECT_TRUE((*api)->IsAdmin("alice"));
  EXPECT_FALSE((*api)->IsAdmin("bob"));  // ROLE_NORMAL, which proto3 leaves out of the reply
  // Neither answer, including the false one for the normal role, may be logged as a failed check.
  EXPECT_EQ(capture.Count("check is admin error"), 0);
}

// Text of a file, for building CA bundles.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Certificate blocks that do not parse: bad base64, and base64 that is not a certificate.
const char* const kBrokenCertificates =
    "-----BEGIN CERTIFICATE-----\nMIIBroken\n-----END CERTIFICATE-----\n"
    "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

// One bad entry in a CA bundle does not hide the good certificate after it.
TEST_F(KstApiTest, CaBundleWithBrokenEntriesStillTrustsItsGoodCertificate) {
  // The bundle holds two unparsable certificate blocks and a private key before the real CA, so
  // LoadClientCredentials has to pass over all three to reach the one certificate that makes the
  // handshake succeed.
  std::ofstream(Path("bundle.crt")) << kBrokenCertificates << Slurp(Path("ours/client.key"))
                                    << Slurp(Path("ours/ca.crt"));
  auto gateway = StartTls(DemoUsers());
  ASSERT_NE(gateway, nullptr);
  Settings settings = ClientSettings("ours", gateway->target());
  settings.gateway_ca_path = Path("bundle.crt");
  auto api = NewKstApiUntil(settings, In(20s));
  ASSERT_TRUE(api.ok()) << api.error().message();
  // A true answer shows that the channel came up, which it can only do if the CA at the end of the
  // bundle was trusted.
  EXPECT_TRUE((*api)->IsAdmin("alice"));
}

TEST_F(KstApiTest, EmptyUserListIsNoError) {
  // The gateway knows no users at all.
  auto gateway = StartTls({});
  ASSERT_NE(gateway, nullptr);
  auto api = NewKstApiUntil(ClientSettings("ours", gateway->target()), In(20s));
  ASSERT_TRUE(api.ok()) << api.error().message();
  auto uids = (*api)->GetUids();
  ASSERT_TRUE(uids.ok()) << uids.error().message();
  // An empty list is a successful answer, not an error.
  EXPECT_TRUE(uids->empty());
}

TEST_F(KstApiTest, FailedQueryIsNotAdminAndLogsOneLine) {
  auto gateway = StartTls(DemoUsers());
  ASSERT_NE(gateway, nullptr);
  auto api = NewKstApiUntil(ClientSettings("ours", gateway->target()), In(20s));
  ASSERT_TRUE(api.ok()) << api.error().message();

  logging::Capture capture;
  EXPECT_FALSE((*api)->IsAdmin("mallory"));  // the gateway answers NotFound
  // Exactly one line per failed check, in the form "[backend] check is admin error uid=<uid>
  // err=<error>", where the error carries the gRPC status name.
  EXPECT_EQ(capture.Count("check is admin error"), 1) << capture.Text();
  EXPECT_EQ(capture.Count("[backend] check is admin error uid=mallory err="), 1) << capture.Text();
  EXPECT_EQ(capture.Count("NotFound"), 1) << capture.Text();
}

TEST_F(KstApiTest, CallsFailOnceTheGatewayIsGone) {
  auto gateway = StartTls(DemoUsers());
  ASSERT_NE(gateway, nullptr);
  auto api = NewKstApiUntil(ClientSettings("ours", gateway->target()), In(20s));
  ASSERT_TRUE(api.ok()) << api.error().message();
  // The gateway goes away after the channel was ready; since KstApi sets no deadline, the test
  // relies on calls to a dead channel failing on their own.
  gateway->Shutdown();

  auto uids = (*api)->GetUids();
  ASSERT_FALSE(uids.ok());
  // Failed calls carry "rpc error" in their message.
  EXPECT_NE(uids.error().message().find("rpc error"), std::string::npos) << uids.error().message();

  logging::Capture capture;
  EXPECT_FALSE((*api)->IsAdmin("alice"));
  // IsAdmin turns the same failure into false plus one log line naming the uid.
  EXPECT_EQ(capture.Count("check is admin error uid=alice"), 1) << capture.Text();
}

// A handshake that either side refuses never makes the channel ready.
TEST_F(KstApiTest, RefusedCertificatesNeverConnect) {
  // Each case gets only three seconds: a refused handshake gives no immediate error, it just keeps
  // the channel from becoming ready, so the failure shows up as kTimeout.
  auto gateway = StartTls(DemoUsers());
  ASSERT_NE(gateway, nullptr);
  struct Case {
    const char* name;
    Settings settings;
  };
  Settings foreign_client = ClientSettings("ours", gateway->target());
  // The certificate and the key are swapped together, so the key pair still loads and matches and
  // only the gateway's check can refuse it.
  foreign_client.gateway_cert_path = Path("other/client.crt");  // not signed by our CA
  foreign_client.gateway_key_path = Path("other/client.key");
  Settings foreign_ca = ClientSettings("ours", gateway->target());
  // The client's own pair stays valid; only its trust in the gateway's certificate is gone.
  foreign_ca.gateway_ca_path = Path("other/ca.crt");  // does not trust the server
  for (const Case& c : {Case{"client certificate from another CA", foreign_client},
                        Case{"server certificate from another CA", foreign_ca}}) {
    SCOPED_TRACE(c.name);
    auto api = NewKstApiUntil(c.settings, In(3s));
    ASSERT_FALSE(api.ok());
    EXPECT_TRUE(api.error().Is(ErrorKind::kTimeout)) << api.error().message();
  }
}

TEST_F(KstApiTest, ConnectWaitsForTheGateway) {
  // The client starts first and must block until the gateway appears.
  Result<std::unique_ptr<KstApi>> api = Error("not run");
  auto started = std::chrono::steady_clock::now();
  // NewKstApi has no deadline, so this thread blocks on a socket that does not exist yet.
  std::thread client([&] { api = NewKstApi(ClientSettings("ours", "unix:" + Path("late.sock"))); });
  // Half a second gives the client time to start dialling before anything listens.
  std::this_thread::sleep_for(500ms);

  GatewayOptions options;
  options.listen = "unix:" + Path("late.sock");
  options.ca_path = Path("ours/ca.crt");
  options.cert_path = Path("ours/server.crt");
  options.key_path = Path("ours/server.key");
  options.users = DemoUsers();
  auto gateway = StandInGateway::Start(options);
  ASSERT_TRUE(gateway.ok()) << gateway.error().message();
  // The join returns only after NewKstApi saw the channel become ready.
  client.join();
  ASSERT_TRUE(api.ok()) << api.error().message();
  // At least 500 ms elapsed shows that the client waited for the gateway rather than failing at
  // once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  EXPECT_TRUE((*api)->IsAdmin("alice"));
}

TEST_F(KstApiTest, PlaintextOverrideSkipsTlsButStillNeedsTheFiles) {
  GatewayOptions options;
  // Port 0 lets the system pick a free port, and target() reports the one actually bound; the
  // options name no certificate files.
  options.listen = "127.0.0.1:0";
  options.users = DemoUsers();
  auto gateway = StandInGateway::Start(options);
  ASSERT_TRUE(gateway.ok()) << gateway.error().message();

  // The socket path points nowhere: only the override address can answer.
  Settings settings = ClientSettings("ours", "unix:" + Path("absent.sock"));
  // With an override address set, the client dials that address in plaintext and never touches the
  // socket.
  settings.gateway_plaintext_address = (*gateway)->target();
  auto api = NewKstApiUntil(settings, In(20s));
  ASSERT_TRUE(api.ok()) << api.error().message();
  EXPECT_TRUE((*api)->IsAdmin("alice"));

  // The certificate files are still loaded in plaintext mode, so a missing file fails the connect.
  settings.gateway_cert_path = Path("absent.crt");
  auto missing = NewKstApiUntil(settings, In(20s));
  ASSERT_FALSE(missing.ok());
  // The error names the file that could not be read.
  EXPECT_NE(missing.error().message().find("absent.crt"), std::string::npos);
}

TEST_F(KstApiTest, BadCredentialFilesFailBeforeDialling) {
  {
    // Three CA inputs that yield no usable certificate: text with no PEM block, an empty file, and
    // unparsable certificate blocks followed by a key.
    std::ofstream(Path("garbage.pem")) << "not a certificate\n";
    std::ofstream(Path("empty.pem")) << "";
    std::ofstream(Path("broken.pem")) << kBrokenCertificates << Slurp(Path("ours/client.key"));
  }
  struct Case {
    const char* name;
    // A pointer to the one Settings path this case replaces; it is applied through
    // `settings.*(c.field)` below.
    std::string Settings::*field;
    std::string path;
    const char* message;
  };
  const Case cases[] = {
      {"missing CA", &Settings::gateway_ca_path, Path("none.crt"), "failed to read ca file"},
      {"CA without certificates", &Settings::gateway_ca_path, Path("empty.pem"), "failed to append ca certs"},
      {"CA not PEM", &Settings::gateway_ca_path, Path("garbage.pem"), "failed to append ca certs"},
      {"CA with broken certificates only", &Settings::gateway_ca_path, Path("broken.pem"), "failed to append ca certs"},
      {"missing key", &Settings::gateway_key_path, Path("none.key"), "failed to load client key pair"},
      {"missing certificate", &Settings::gateway_cert_path, Path("none.crt"), "failed to load client key pair"},
      {"key of another certificate", &Settings::gateway_key_path, Path("ours/server.key"), "private key does not match"},
      {"certificate not PEM", &Settings::gateway_cert_path, Path("garbage.pem"), "failed to load client key pair"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A socket that exists nowhere: a credentials error must come back at once, not block.
    Settings settings = ClientSettings("ours", "unix:" + Path("absent.sock"));
    settings.*(c.field) = c.path;
    // NewKstApi has no deadline, so this test would hang on the absent socket if credential checks
    // ran after dialling.
    auto api = NewKstApi(settings);
    ASSERT_FALSE(api.ok());
    // A substring match, so the expected text only has to appear somewhere in the message.
    EXPECT_NE(api.error().message().find(c.message), std::string::npos) << api.error().message();
  }
}

// The semsearch-gateway binary as scripts/run starts it: a users file, a Unix socket, mutual TLS.
TEST_F(KstApiTest, StandInBinaryServesTheUsersFile) {
  // The users file has one "uid role" pair per line; the line starting with '#' carries no user.
  std::ofstream(Path("users.txt")) << "# uid role\nalice admin\nbob normal\n";
  // Polled through `cancelled`, so the runner ends the binary once the client checks are done.
  std::atomic<bool> stop{false};
  Result<ProcessResult> run = Error("not run");
  std::thread server([&] {
    run = SystemProcessRunner::Instance().Run(
        {.argv = {SEMSEARCH_GATEWAY_BINARY, "--listen", "unix:" + Path("bin.sock"), "--ca",
                  Path("ours/ca.crt"), "--cert", Path("ours/server.crt"), "--key",
                  Path("ours/server.key"), "--users", Path("users.txt")},
         .timeout = 120s,
         .cancelled = [&] { return stop.load(); }});
  });
  auto api = NewKstApiUntil(ClientSettings("ours", "unix://" + Path("bin.sock")), In(20s));
  std::vector<std::string> uids;
  // Both answers start at the opposite of what is expected, so they can only pass if the calls
  // really ran.
  bool alice = false, bob = true;
  if (api.ok()) {
    // A failed GetUids becomes an empty list, which then fails the comparison below.
    uids = (*api)->GetUids().value_or({});
    alice = (*api)->IsAdmin("alice");
    bob = (*api)->IsAdmin("bob");
  }
  // Stopping and joining come before any ASSERT: an early return would destroy a thread that can
  // still be joined, which terminates the process.
  stop = true;
  server.join();
  // When the connection failed, the binary's `err` output is added to help explain why.
  ASSERT_TRUE(api.ok()) << api.error().message() << (run.ok() ? run->err : "");
  EXPECT_EQ(uids, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_TRUE(alice);
  EXPECT_FALSE(bob);
  ASSERT_TRUE(run.ok());
  // `cancelled` means the binary was still serving when it was stopped, not that it had exited on
  // its own.
  EXPECT_TRUE(run->cancelled) << run->err;  // it served until stopped
  // The binary's standard output announces the Unix socket it listens on.
  EXPECT_NE(run->out.find("listening on unix:"), std::string::npos) << run->out;
}

}  // namespace
}  // namespace semsearch::gateway
