/*
 * Runs real commands through the shared SystemProcessRunner and checks output capture, streaming,
 * argument passing, working directory, the time limit, cancellation and the not-found error. Each
 * test builds a ProcessOptions, calls Run once and inspects the ProcessResult, so the commands
 * used (sh, seq, echo, pwd, sleep) must be on PATH.
 */
#include "core/process.h"

#include <gtest/gtest.h>

#include <chrono>

namespace semsearch {
namespace {

using namespace std::chrono_literals;

TEST(ProcessTest, CapturesOutputAndStatus) {
  // Exit status 3 with both streams written shows that a nonzero exit is still an ok Result, only
  // with Succeeded() false.
  auto result = SystemProcessRunner::Instance().Run({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->out, "out\n");
  EXPECT_EQ(result->err, "err\n");
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_FALSE(result->Succeeded());
}

TEST(ProcessTest, StreamsStandardOutputWhenAsked) {
  std::string streamed;
  int calls = 0;
  ProcessOptions options;
  options.argv = {"sh", "-c", "seq 1 100000; echo err >&2"};
  options.on_stdout = [&](std::string_view chunk) {
    streamed.append(chunk);
    ++calls;
  };
  auto result = SystemProcessRunner::Instance().Run(options);
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->Succeeded());
  EXPECT_EQ(result->out, "");  // handed over, not captured
  EXPECT_EQ(result->err, "err\n");
  EXPECT_EQ(streamed.substr(0, 4), "1\n2\n");
  // 9 one-digit, 90 two-digit, 900 three-digit, 9000 four-digit and 90000 five-digit numbers plus
  // the six digits of 100000 give 488895 digits, and 100000 line feeds bring it to 588895.
  EXPECT_EQ(streamed.size(), 588895u);  // the digits of 1..100000 and their line feeds
  EXPECT_GE(calls, 1);
}

TEST(ProcessTest, ArgumentsAreNotInterpretedByAShell) {
  auto result = SystemProcessRunner::Instance().Run({.argv = {"echo", "$HOME; rm -rf /"}});
  ASSERT_TRUE(result.ok());
  // With no shell in between, the dollar sign and semicolon reach echo as one literal argument.
  EXPECT_EQ(result->out, "$HOME; rm -rf /\n");
}

TEST(ProcessTest, RunsInWorkingDirectory) {
  auto result = SystemProcessRunner::Instance().Run({.argv = {"pwd"}, .working_dir = "/tmp"});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->out, "/tmp\n");
}

TEST(ProcessTest, TimeLimitKillsTheChildAndItsChildren) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep outlives the shell's own sleep; ending far below 30 s shows both were
  // stopped, not only the direct child.
  auto result = SystemProcessRunner::Instance().Run(
      {.argv = {"sh", "-c", "sleep 30 & sleep 30"}, .timeout = 300ms});
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->timed_out);
  EXPECT_FALSE(result->Succeeded());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ProcessTest, CancelKillsTheChild) {
  auto start = std::chrono::steady_clock::now();
  // The predicate turns true about 200 ms after start and is polled while sleep runs.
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
