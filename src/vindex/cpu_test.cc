#include "vindex/cpu.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/log.h"
#include "core/temp_dir.h"

namespace semsearch::vindex {
namespace {

// A directory holding a fake `lscpu`, put alone on PATH for the test's duration.
class FakeLscpu {
 public:
  FakeLscpu() {
    const char* old = ::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  ~FakeLscpu() { ::setenv("PATH", old_path_.c_str(), 1); }
  // Installs a script with this body (after the #! line).
  void Write(const std::string& body) {
    std::string path = dir_.path() + "/lscpu";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

 private:
  TempDir dir_{"vindex_lscpu_"};
  std::string old_path_;
};

constexpr const char* k11GenOutput =
    "echo 'Architecture:            x86_64'\n"
    "echo 'Model name:              11th Gen Intel(R) Core(TM) i5-1135G7 @ 2.40GHz'";

struct Case {
  const char* name;
  const char* script;  // nullptr: no lscpu on PATH
  bool want;
  bool logs_error;
  const char* logged_output;  // text expected in the error line's "stdout" field
};

class CpuModelTest : public ::testing::TestWithParam<Case> {};

TEST_P(CpuModelTest, AnswersFromLscpu) {
  const Case& c = GetParam();
  FakeLscpu fake;
  if (c.script != nullptr) fake.Write(c.script);
  logging::Capture capture;
  CpuModel model;
  EXPECT_EQ(model.Is11Gen(), c.want);
  EXPECT_EQ(capture.Count("run lscpu error"), c.logs_error ? 1 : 0) << capture.Text();
  if (c.logged_output != nullptr) {
    EXPECT_NE(capture.Text().find(c.logged_output), std::string::npos) << capture.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CpuModelTest,
    ::testing::Values(
        Case{"gen11", k11GenOutput, true, false, nullptr},
        Case{"other", "echo 'Model name: AMD Ryzen 7 5800X 8-Core Processor'", false, false,
             nullptr},
        // The model string on standard error counts too: both streams are one text.
        Case{"gen11_on_stderr", "echo '11th Gen Intel(R) Core(TM) i5-1135G7' >&2", true, false,
             nullptr},
        // A different case is another CPU: the test is a plain substring match.
        Case{"case_differs", "echo '11TH GEN INTEL(R) CORE(TM) I5-1135G7'", false, false,
             nullptr},
        // A failing lscpu is another CPU even when its output names the model.
        Case{"fails", "echo '11th Gen Intel(R) Core(TM) i5-1135G7'; echo 'lscpu: broken' >&2; exit 3",
             false, true, "lscpu: broken"},
        Case{"missing", nullptr, false, true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CpuModel, KeepsTheFirstAnswer) {
  FakeLscpu fake;
  fake.Write(k11GenOutput);
  CpuModel model;
  EXPECT_TRUE(model.Is11Gen());
  fake.Write("echo 'Model name: something else'");
  EXPECT_TRUE(model.Is11Gen());

  // A false answer, from a failure, is kept as well.
  FakeLscpu failing;
  failing.Write("exit 1");
  CpuModel other;
  EXPECT_FALSE(other.Is11Gen());
  failing.Write(k11GenOutput);
  EXPECT_FALSE(other.Is11Gen());
}

}  // namespace
}  // namespace semsearch::vindex
