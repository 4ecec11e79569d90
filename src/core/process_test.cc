#include "core/process.h"

#include <gtest/gtest.h>

#include <chrono>

namespace semsearch {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, CapturesOutputAndStatus) {
  auto result = SystemProcessRunner::Instance().Run({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->out, "out\n");
  EXPECT_EQ(result->err, "err\n");
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_FALSE(result->Succeeded());
}

TEST(ProcessTest, ArgumentsAreNotInterpretedByAShell) {
  auto result = SystemProcessRunner::Instance().Run({.argv = {"echo", "$HOME; rm -rf /"}});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->out, "$HOME; rm -rf /\n");
}

TEST(ProcessTest, RunsInWorkingDirectory) {
  auto result = SystemProcessRunner::Instance().Run({.argv = {"pwd"}, .working_dir = "/tmp"});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->out, "/tmp\n");
}

TEST(ProcessTest, TimeLimitKillsTheChildAndItsChildren) {
  auto start = std::chrono::steady_clock::now();
  auto result = SystemProcessRunner::Instance().Run(
      {.argv = {"sh", "-c", "sleep 30 & sleep 30"}, .timeout = 300ms});
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->timed_out);
  EXPECT_FALSE(result->Succeeded());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ProcessTest, CancelKillsTheChild) {
  auto start = std::chrono::steady_clock::now();
  auto result = SystemProcessRunner::Instance().Run(
      {.argv = {"sleep", "30"}, .cancelled = [&] { return std::chrono::steady_clock::now() - start > 200ms; }});
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ProcessTest, MissingCommandIsNotFound) {
  auto result = SystemProcessRunner::Instance().Run({.argv = {"no-such-command-xyz"}});
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(ErrorKind::kNotFound));
}

}  // namespace
}  // namespace semsearch
