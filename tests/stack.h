// The whole stack for service-level tests: a fresh database on the test cluster, the stand-in
// gateway (plaintext, with test certificates), the stand-in model services, a temporary home root
// and the real service binary, all on free loopback ports.
//
//   Stack stack;                       // skips the test when no test cluster is configured
//   ASSERT_TRUE(stack.Start()) << stack.ServiceOutput();
//   auto res = stack.Client().Get("/user/config", stack.As("alice"));
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "service_harness.h"

namespace semsearch::testing {

class Stack {
 public:
  Stack() {
    namespace fs = std::filesystem;
    static int counter = 0;
    dir_ = fs::temp_directory_path() / ("stack-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "media");
    fs::create_directories(dir_ / "videorag");
    fs::create_directories(dir_ / "scripts");
    fs::copy(SourceDir() + "/app-files/scripts", dir_ / "scripts", fs::copy_options::recursive);
    database_ = "stack_" + std::to_string(::getpid()) + "_" + std::to_string(counter);
  }
  ~Stack() {
    service_.reset();
    models_.reset();
    gateway_.reset();
    if (!database_created_) return;
    RunPsql("DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
    std::filesystem::remove_all(dir_);
  }

  static bool Configured() { return std::getenv("SEMSEARCH_TEST_PGPORT") != nullptr; }

  std::string home_root() const { return (dir_ / "home").string() + "/"; }
  std::string home(const std::string& uid) const { return home_root() + uid; }
  std::filesystem::path dir() const { return dir_; }
  int port() const { return service_port_; }
  const std::string& database() const { return database_; }

  // Extra environment for the service (set before Start, or before RestartService).
  void SetEnv(const std::string& name, const std::string& value) {
    extra_env_[name] = value;
    if (!service_env_.empty()) service_env_[name] = value;
  }
  // A psql command line on the stack's database running `sql` (for a session kept open by a test).
  std::vector<std::string> PsqlArgv(const std::string& sql) const {
    return {"/usr/bin/psql", "-X", "-q", "-h", PgHost(), "-p", PgPort(), "-U", PgUser(), "-d", database_, "-c", sql};
  }
  // Another PostgreSQL server than the shared test cluster (set before Start).
  void UsePostgres(const std::string& host, const std::string& port) {
    pg_host_ = host;
    pg_port_ = port;
  }
  // Start leaves the gateway out; StartGateway brings it up later on the port the service uses.
  void DelayGateway() { delay_gateway_ = true; }

  // Starts everything; false (with the reason in ServiceOutput) when the service did not come up.
  // With wait=false it returns once the service process is started.
  bool Start(bool wait = true) {
    if (!RunPsql("CREATE DATABASE " + database_)) return false;
    database_created_ = true;
    std::string certs = (dir_ / "certs").string();
    if (std::system((SourceDir() + "/devstack/certs " + certs + " >/dev/null 2>&1").c_str()) != 0) {
      return false;
    }
    std::ofstream(dir_ / "users.txt") << "alice admin\nbob normal\n";
    gateway_port_ = FreePort();
    if (!delay_gateway_) StartGateway();
    int gateway_port = gateway_port_;
    models_port_ = FreePort();
    if (start_models_) StartModels();
    const std::string models = "127.0.0.1:" + std::to_string(models_port_);
    service_port_ = FreePort();
    std::map<std::string, std::string> env = {
        {"APP_PORT_KSTAPP", std::to_string(service_port_)},
        {"APP_USER_HOME_DIR", home_root()},
        {"APP_External_Mount_DIR", (dir_ / "media").string()},
        {"APP_VIDEORAG_CACHE_DIR", (dir_ / "videorag").string() + "/"},
        {"APP_SCRIPTS_DIR", (dir_ / "scripts").string()},
        {"APP_DEVSHELL_MARKER", (dir_ / "devshell").string()},
        {"APP_GATEWAY_CA_PATH", certs + "/ca.crt"},
        {"APP_GATEWAY_KEY_PATH", certs + "/client.key"},
        {"APP_GATEWAY_CERT_PATH", certs + "/client.crt"},
        {"KSTAPP_API_GATEWAY_ADDRESS", "127.0.0.1:" + std::to_string(gateway_port)},
        {"DB_HOST", PgHost()},
        {"DB_PORT", PgPort()},
        {"DB_USER", PgUser()},
        {"DB_PASSWORD", "unused"},
        {"DB_NAME", database_},
        {"APP_RAG_ADDRESS", models},
        {"APP_JIEBA_ADDRESS", models},
        {"APP_VIDEO_RAG_ADDRESS", models},
        {"OCR_BASE_URL", "http://" + models},
        {"BGE_M3_BASE_URL", "http://" + models},
        {"KEYWORD_BGE_M3_BASE_URL", "http://" + models},
        {"BGE_RERANKER_BASE_URL", "http://" + models},
    };
    for (auto& [k, v] : extra_env_) env[k] = v;
    service_env_ = env;
    return StartService(wait);
  }

  void StartGateway() {
    gateway_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{BuildDir() + "/semsearch-gateway", "--listen",
                                 "127.0.0.1:" + std::to_string(gateway_port_), "--users",
                                 (dir_ / "users.txt").string()},
        std::map<std::string, std::string>{}, (dir_ / "gateway.log").string());
  }

  // Ends the service with SIGKILL (nothing of it runs afterwards).
  void KillService() {
    if (service_) service_->Kill();
  }
  // Starts the service again with the same database, homes and stand-ins; its earlier output is
  // kept in service.log.N.
  bool RestartService(bool wait = true) {
    KillService();
    std::error_code ec;
    std::filesystem::rename(dir_ / "service.log", dir_ / ("service.log." + std::to_string(++restarts_)), ec);
    return StartService(wait);
  }

  // Whether Start also starts the stand-in model services (set before Start).
  void SetStartModels(bool start) { start_models_ = start; }
  // How long the stand-in model services hold a "standin-hang" request (set before Start).
  void SetModelsHangLimit(std::chrono::seconds limit) { models_hang_limit_ = limit; }
  // Starts the stand-in model services on their port; returns once they answer.
  bool StartModels() {
    models_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{BuildDir() + "/semsearch-models", "--port", std::to_string(models_port_),
                                 "--frame-cache", (dir_ / "videorag").string(), "--hang-limit",
                                 std::to_string(models_hang_limit_.count())},
        std::map<std::string, std::string>{}, (dir_ / "models.log").string());
    return WaitForHttpPath(*models_, models_port_, "/health", std::chrono::seconds(30));
  }
  void StopModels() { models_.reset(); }
  std::string models_address() const { return "127.0.0.1:" + std::to_string(models_port_); }
  int models_port() const { return models_port_; }

  ChildProcess& service() { return *service_; }
  std::string ServiceOutput() const { return service_ ? service_->Output() : std::string(); }

  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", service_port_);
    client.set_read_timeout(120, 0);
    return client;
  }
  static httplib::Headers As(const std::string& uid) { return {{"X-Zq-User-Id", uid}}; }

  // Runs one SQL statement on the stack's database through psql; returns its unaligned output.
  std::string Sql(const std::string& statement) const {
    std::string file = (dir_ / "sql.out").string();
    std::string command = "psql -X -q -A -t -h " + PgHost() + " -p " + PgPort() + " -U " + PgUser() +
                          " -d " + database_ + " -v ON_ERROR_STOP=1 -c \"" + Escape(statement) +
                          "\" > " + file + " 2>&1";
    (void)std::system(command.c_str());
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string out = text.str();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Polls `probe` until it returns true or the limit passes.
  template <typename Probe>
  static bool Eventually(Probe probe, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (probe()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return probe();
  }

 private:
  static std::string Env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
  }
  std::string PgHost() const { return pg_host_.empty() ? Env("SEMSEARCH_TEST_PGHOST", "127.0.0.1") : pg_host_; }
  std::string PgPort() const { return pg_port_.empty() ? Env("SEMSEARCH_TEST_PGPORT", "5432") : pg_port_; }
  static std::string PgUser() { return Env("SEMSEARCH_TEST_PGUSER", "postgres"); }
  static std::string Escape(const std::string& sql) {
    std::string out;
    for (char c : sql) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
      out += c;
    }
    return out;
  }
  bool StartService(bool wait) {
    service_ = std::make_unique<ChildProcess>(std::vector<std::string>{BuildDir() + "/semsearch"}, service_env_,
                                              (dir_ / "service.log").string());
    if (!wait) return true;
    return WaitForHttp(*service_, service_port_, std::chrono::seconds(120));
  }
  bool RunPsql(const std::string& statement) const {
    std::string command = "psql -X -q -h " + PgHost() + " -p " + PgPort() + " -U " + PgUser() +
                          " -d postgres -v ON_ERROR_STOP=1 -c \"" + Escape(statement) + "\" >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  std::filesystem::path dir_;
  std::string database_;
  bool database_created_ = false;
  int service_port_ = 0;
  int models_port_ = 0;
  bool start_models_ = true;
  std::chrono::seconds models_hang_limit_{30};
  std::map<std::string, std::string> extra_env_;
  std::map<std::string, std::string> service_env_;
  std::string pg_host_, pg_port_;
  bool delay_gateway_ = false;
  int gateway_port_ = 0;
  int restarts_ = 0;
  std::unique_ptr<ChildProcess> gateway_, models_, service_;
};

}  // namespace semsearch::testing
