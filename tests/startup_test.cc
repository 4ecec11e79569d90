// Start-up behaviour of the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service_harness.h"

namespace semsearch::testing {
namespace {

namespace fs = std::filesystem;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("startup-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "home" / "alice" / "Documents");
    std::ofstream(dir_ / "home" / "alice" / "Documents" / "a.txt") << "alpha";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::map<std::string, std::string> Env(int port) {
    return {{"APP_PORT_KSTAPP", std::to_string(port)},
            {"APP_USER_HOME_DIR", (dir_ / "home").string() + "/"},
            {"APP_DEVSHELL_MARKER", (dir_ / "devshell").string()}};
  }
  std::string Binary() { return BuildDir() + "/semsearch"; }

  fs::path dir_;
};

TEST_F(StartupTest, ServesFilesAndWritesTheVersionLine) {
  int port = FreePort();
  ChildProcess service({Binary()}, Env(port), (dir_ / "out.log").string());
  ASSERT_TRUE(WaitForHttp(service, port, std::chrono::seconds(60))) << service.Output();
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/files/Documents/a.txt", {{"X-Zq-User-Id", "alice"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "alpha");
  EXPECT_NE(service.Output().find("// buildVersion: 0.2.19\n"), std::string::npos) << service.Output();
  EXPECT_NE(service.Output().find("\"/files/Documents/a.txt\""), std::string::npos);
}

TEST_F(StartupTest, ListenFailureExitsNonZero) {
  PortHolder taken;
  ChildProcess service({Binary()}, Env(taken.port()), (dir_ / "out.log").string());
  int status = service.WaitExit(std::chrono::seconds(60));
  EXPECT_NE(status, 0) << service.Output();
  EXPECT_NE(status, -1) << "still running: " << service.Output();
  EXPECT_NE(service.Output().find("listen failed"), std::string::npos) << service.Output();
}

}  // namespace
}  // namespace semsearch::testing
