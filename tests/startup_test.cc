// Start-up behaviour of the real binary with the whole stack.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "stack.h"

namespace semsearch::testing {
namespace {

namespace fs = std::filesystem;

// Each test owns its own Stack, so it gets a fresh database and directory. SetUp writes alpha
// before the test calls Start; when the test cluster is not configured, the test is skipped.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Stack::Configured()) GTEST_SKIP() << "SEMSEARCH_TEST_PG* not set";
    fs::create_directories(stack_.home("alice") + "/Documents");
    std::ofstream(stack_.home("alice") + "/Documents/a.txt") << "alpha";
  }
  Stack stack_;
};

TEST_F(StartupTest, ServesFilesAndWritesTheVersionLine) {
  ASSERT_TRUE(stack_.Start()) << stack_.ServiceOutput();
  auto res = stack_.Client().Get("/files/Documents/a.txt", Stack::As("alice"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "alpha");
  // The header carries only the base name of the requested path.
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"a.txt\"");
  const std::string out = stack_.ServiceOutput();
  // The service output must contain the version line and the requested path in quotes.
  EXPECT_NE(out.find("// buildVersion: 0.2.19\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\"/files/Documents/a.txt\""), std::string::npos) << out;
}

TEST_F(StartupTest, ListenFailureExitsNonZero) {
  PortHolder taken;
  // A port that is taken, and port texts that name no port (never a random port instead).
  const std::string ports[] = {std::to_string(taken.port()), "not-a-port", "70000",
                               std::to_string(taken.port()) + "x"};
  for (const std::string& port : ports) {
    SCOPED_TRACE(port);
    Stack stack;
    stack.SetEnv("APP_PORT_KSTAPP", port);
    // wait=false because the service is expected to exit rather than answer. WaitExit returning -1
    // means it was still running after 120 s, and exit code 0 also fails the case.
    ASSERT_TRUE(stack.Start(/*wait=*/false));
    int status = stack.service().WaitExit(std::chrono::seconds(120));
    EXPECT_NE(status, -1) << "still running: " << stack.ServiceOutput();
    EXPECT_NE(status, 0) << stack.ServiceOutput();
    EXPECT_NE(stack.ServiceOutput().find("listen failed"), std::string::npos) << stack.ServiceOutput();
  }
}

TEST_F(StartupTest, UnusableDependenciesAbortWithStatus2) {
  struct Case {
    const char* name;
    const char* value;
    const char* message;
  };
  // One case points the database at port 1 and the other names a missing client certificate. Each
  // must exit with status 2 and name the failing dependency in its output.
  const Case cases[] = {
      {"DB_PORT", "1", "database"},
      {"APP_GATEWAY_CERT_PATH", "/nonexistent/app.crt", "gateway"},
  };
  for (const auto& c : cases) {
    Stack stack;
    stack.SetEnv(c.name, c.value);
    ASSERT_TRUE(stack.Start(/*wait=*/false));
    EXPECT_EQ(stack.service().WaitExit(std::chrono::seconds(120)), 2) << c.name << ": " << stack.ServiceOutput();
    EXPECT_NE(stack.ServiceOutput().find(c.message), std::string::npos) << stack.ServiceOutput();
  }
}

}  // namespace
}  // namespace semsearch::testing
